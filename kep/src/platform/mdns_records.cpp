/*
 * Turns the hub's advert into DNS bytes and reads the questions out of datagrams that arrive. On
 * the way out, hubServiceAdvert fills an advert, records() encodes the data of its records, and
 * encodeDnsResponse puts a header in front of them. On the way in, DnsMessage::parse walks the
 * questions and readDnsName follows each name, compressed or not. Both directions share the
 * 63-byte label limit and big-endian integers, and nothing is kept between calls.
 */
#include "platform/mdns_records.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "identity/hub_identity.h"

namespace kep {
namespace {

constexpr std::string_view kHubVersion = "0.12.6";
// Six bits of length: the top two bits of a length byte are taken by the pointer mark that
// readDnsName tests.
constexpr std::size_t kMaxLabel = 63;
// In seconds. SRV and A, which depend on the host's name or address, get this short life; PTR and
// TXT get the 75 minutes of kLongTtl.
constexpr std::uint32_t kShortTtl = 120;
constexpr std::uint32_t kLongTtl = 4500;

void put16(DnsBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(DnsBytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void append(DnsBytes& out, const DnsBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// No bounds check: the caller must know that at + 1 is inside. parse makes sure of it before each
// call.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n bytes after this one. i is below the size here, so the subtraction
    // cannot wrap, and the loop below may index up to i + n.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs n continuation bytes; a lower one is an overlong form. C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string machineName() {
  char name[256] = {};
  // The last byte stays zero, since gethostname need not terminate a name it had to truncate.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A dot always separates; there is no escape for one inside a label. "my..box." gives "my" and
// "box".
std::vector<std::string> splitLabels(std::string_view name) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > start) labels.push_back(cutDnsLabel(name.substr(start, dot - start)));
    start = dot + 1;
  }
  return labels;
}

}  // namespace

std::string cutDnsLabel(std::string_view label) {
  if (label.size() <= kMaxLabel) return std::string(label);
  // label[63] exists because the label is longer than that. With 62 ASCII bytes and then a
  // two-byte letter, label[63] is the letter's second byte, so the cut moves to 62 and the letter
  // goes as a whole.
  std::size_t cut = kMaxLabel;
  // Back off over continuation bytes so the cut falls before the first byte of a sequence.
  while (cut > 0 && (static_cast<std::uint8_t>(label[cut]) & 0xC0) == 0x80) --cut;
  return std::string(label.substr(0, cut));
}

std::string localHostName(std::string name) {
  if (name.ends_with(".local")) return name;
  return name + ".local";
}

// "box.local" becomes 3 "box" 5 "local" 0, eleven bytes. splitLabels has cut each label, so its
// length cannot be mistaken for a pointer.
DnsBytes encodeDnsName(std::string_view name) {
  DnsBytes out;
  for (const auto& label : splitLabels(name)) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

DnsBytes encodeTxt(const std::vector<std::pair<std::string, std::string>>& entries) {
  DnsBytes out;
  for (const auto& [key, value] : entries) {
    const std::string entry = key + "=" + value;
    if (entry.size() > 255) continue;
    out.push_back(static_cast<std::uint8_t>(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  if (out.empty()) out.push_back(0);
  return out;
}

DnsBytes DnsRecord::encode() const {
  DnsBytes out = encodeDnsName(name);
  put16(out, type);
  // Class IN, with the top bit as the mDNS cache-flush mark: receivers replace what they hold
  // under this name and type instead of adding to it.
  put16(out, cacheFlush ? 0x8001 : 0x0001);
  put32(out, ttl);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  append(out, rdata);
  return out;
}

std::vector<DnsRecord> ServiceAdvert::records() const {
  const std::string full = fullName();
  std::vector<DnsRecord> out;
  // The only record without cache flush: other machines may offer the same service type, and a
  // flush would push their PTR records out of caches.
  out.push_back({type, dns_type::ptr, kLongTtl, encodeDnsName(full), false});

  DnsBytes srv;
  put16(srv, 0);  // priority
  put16(srv, 0);  // weight
  put16(srv, port);
  append(srv, encodeDnsName(host));
  out.push_back({full, dns_type::srv, kShortTtl, std::move(srv), true});

  out.push_back({full, dns_type::txt, kLongTtl, encodeTxt(txt), true});

  for (const auto& address : addresses) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;  // lanAddresses gives only dotted quads
    // s_addr is already in network order, so its bytes in memory are the record data on any
    // machine.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&parsed.s_addr);
    DnsBytes a(b, b + 4);
    out.push_back({host, dns_type::a, kShortTtl, std::move(a), true});
  }
  return out;
}

ServiceAdvert hubServiceAdvert(const std::vector<std::string>& addresses, const HubIdentity& identity,
                               std::uint16_t port, std::optional<std::string> hostName) {
  ServiceAdvert advert;
  std::string host;
  for (const auto& label : splitLabels(localHostName(hostName ? *hostName : machineName()))) {
    if (!host.empty()) host += '.';
    host += label;
  }
  advert.host = host;
  advert.port = port;
  advert.addresses = addresses;
  advert.txt = {{"hubId", identity.hubId}, {"ver", std::string(kHubVersion)}, {"fp", identity.fingerprint}};
  return advert;
}

DnsBytes encodeDnsResponse(const std::vector<DnsRecord>& records) {
  DnsBytes out;
  put16(out, 0);       // id
  put16(out, 0x8400);  // response, authoritative answer
  put16(out, 0);       // questions
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);  // authority
  put16(out, 0);  // additional
  for (const auto& r : records) append(out, r.encode());
  return out;
}

std::string DnsQuestion::toString() const { return "question(" + name + ", " + std::to_string(type) + ")"; }

std::optional<DnsName> readDnsName(std::span<const std::uint8_t> bytes, std::size_t offset) {
  DnsName result;
  // Set at the first pointer only: the message goes on right after that pointer, wherever the
  // jumps lead.
  std::optional<std::size_t> endAfterPointer;
  int pointers = 0;
  std::size_t wireLength = 1;  // the closing zero byte
  while (offset < bytes.size()) {
    const std::uint8_t len = bytes[offset];
    if (len == 0) {
      ++offset;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      // A pointer cut off by the end of the message, or a 17th one, ends the name with what was
      // read. The limit also stops pointers that form a loop.
      if (offset + 1 >= bytes.size() || pointers == kMaxDnsPointers) break;
      ++pointers;
      if (!endAfterPointer) endAfterPointer = offset + 2;
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, just after
      // the header.
      offset = static_cast<std::size_t>(len & 0x3F) << 8 | bytes[offset + 1];
      if (offset >= bytes.size()) return std::nullopt;  // a pointer out of the message points at nothing
      continue;
    }
    // 0x40 and 0x80 mark label types that mDNS never uses; a label is at most 63 bytes.
    if (len > kMaxLabel) return std::nullopt;
    if (len > bytes.size() - offset - 1) return std::nullopt;  // a label that runs past the end
    const auto label = bytes.subspan(offset + 1, len);
    if (!validUtf8(label)) return std::nullopt;
    // Counted as if uncompressed, a length byte plus the label, so labels reached through pointers
    // count too.
    wireLength += 1 + len;
    if (wireLength > kMaxDnsNameBytes) return std::nullopt;
    if (!result.name.empty()) result.name += '.';
    result.name.append(label.begin(), label.end());
    offset += 1 + len;
  }
  result.end = endAfterPointer.value_or(offset);
  return result;
}

std::optional<DnsMessage> DnsMessage::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  DnsMessage message;
  message.isQuery = (bytes[2] & 0x80) == 0;
  const std::uint16_t count = get16(bytes, 4);
  std::size_t offset = 12;
  // The count is only the sender's claim. An accepted question uses at least five bytes, so too
  // high a count ends in a refusal once the bytes run out.
  for (std::uint16_t i = 0; i < count; ++i) {
    auto name = readDnsName(bytes, offset);
    if (!name) return std::nullopt;
    // readDnsName also returns a name when the message simply ran out, so the four bytes of type
    // and class are required here.
    if (name->end > bytes.size() || bytes.size() - name->end < 4) return std::nullopt;
    const std::uint16_t type = get16(bytes, name->end);
    const std::uint16_t klass = get16(bytes, name->end + 2);
    // In a question the top bit of the class asks for a unicast reply; the rest of the class is
    // not looked at.
    message.questions.push_back({std::move(name->name), type, (klass & 0x8000) != 0});
    offset = name->end + 4;
  }
  return message;
}

}  // namespace kep
