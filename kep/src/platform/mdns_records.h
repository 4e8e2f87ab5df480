#pragma once

// The bytes of the hub's DNS-SD announcement over multicast DNS: the service description, the four kinds of
// record made from it, the encoder of response messages, and the reader of the questions in incoming queries.
// Incoming datagrams come from anyone on the network, so the reader checks every length and pointer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kep {

struct HubIdentity;

using DnsBytes = std::vector<std::uint8_t>;

namespace dns_type {
constexpr std::uint16_t a = 1;
constexpr std::uint16_t ptr = 12;
constexpr std::uint16_t txt = 16;
constexpr std::uint16_t aaaa = 28;
constexpr std::uint16_t srv = 33;
constexpr std::uint16_t any = 255;
}  // namespace dns_type

// One resource record to send; `rdata` is already encoded.
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  DnsBytes rdata;
  bool cacheFlush = false;

  DnsBytes encode() const;
  bool operator==(const DnsRecord&) const = default;
};

struct ServiceAdvert {
  static constexpr std::string_view kInstance = "Norvalight Hub";
  static constexpr std::string_view kType = "_norvalight-hub._tcp.local";

  std::string instance{kInstance};
  std::string host;  // "<name>.local"
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // dotted IPv4, best first
  std::string type{kType};
  std::vector<std::pair<std::string, std::string>> txt;  // hubId, ver, fp, in that order

  std::string fullName() const { return instance + "." + type; }
  // PTR, SRV, TXT, then one A record per address in order.
  std::vector<DnsRecord> records() const;
};

// The hub's advert. `hostName` none: the machine's own name. Each label of the host is cut to what fits a DNS
// label, so the records' names are the names that go on the wire.
ServiceAdvert hubServiceAdvert(const std::vector<std::string>& addresses, const HubIdentity& identity,
                               std::uint16_t port, std::optional<std::string> hostName = std::nullopt);

// "box" -> "box.local"; a name already ending in ".local" stays as it is.
std::string localHostName(std::string name);

// A label longer than 63 bytes cut to 63 bytes, or fewer so that no UTF-8 sequence is split.
std::string cutDnsLabel(std::string_view label);

// Labels of the dotted name, empty ones skipped, each cut to 63 bytes; ends with the zero byte. Never compressed.
DnsBytes encodeDnsName(std::string_view name);

// The TXT record data: one length-prefixed "key=value" per entry (an entry over 255 bytes left out); a single
// zero byte when none is left.
DnsBytes encodeTxt(const std::vector<std::pair<std::string, std::string>>& entries);

// A response (flags 0x8400) with every record in the answer section.
DnsBytes encodeDnsResponse(const std::vector<DnsRecord>& records);

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  bool unicastResponse = false;

  std::string toString() const;  // "question(<name>, <type>)"
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsName {
  std::string name;     // the labels joined with "."
  std::size_t end = 0;  // just after the name where it was met (after its first pointer, if it has one)
};

// At most this many compression pointers are followed in one name.
constexpr int kMaxDnsPointers = 16;
// The longest name in wire form; a longer one (pointers can build one of any length from a short datagram) is
// refused.
constexpr std::size_t kMaxDnsNameBytes = 255;

// Reads one name from `offset`. Stops at the end of the message or after kMaxDnsPointers pointers, and gives
// what it read so far. None when a label runs past the end or is not UTF-8, a label's length byte is not a
// plain label length (over 63), a pointer points out of the message, or the name grows past kMaxDnsNameBytes.
std::optional<DnsName> readDnsName(std::span<const std::uint8_t> bytes, std::size_t offset);

struct DnsMessage {
  bool isQuery = false;
  std::vector<DnsQuestion> questions;

  // The header and the questions; the other sections are not read. None when the bytes are not such a message.
  static std::optional<DnsMessage> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace kep
