// Queries arrive from anyone on the LAN: the reader must never crash, hang or read out of bounds on them, and
// whatever it reads must be answerable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/mdns_advertiser.h"
#include "platform/mdns_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kep::ServiceAdvert advert = [] {
    kep::ServiceAdvert a;
    a.host = "box.local";
    a.port = 8443;
    a.addresses = {"192.168.1.20", "10.0.0.7"};
    a.txt = {{"hubId", "hub-1"}, {"ver", "0.12.6"}, {"fp", "ab:cd"}};
    return a;
  }();
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto message = kep::DnsMessage::parse(bytes)) {
    for (const auto& q : message->questions)
      if (q.name.size() > 253) __builtin_trap();  // a name longer than DNS allows got through
    (void)kep::encodeDnsResponse(kep::MdnsResponder::answers(message->questions, advert));
  }
  if (size >= 2) (void)kep::readDnsName(bytes, static_cast<std::size_t>(data[0]) % size);
  return 0;
}
