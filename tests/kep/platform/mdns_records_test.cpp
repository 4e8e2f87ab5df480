/*
 * Pins the mDNS wire format byte by byte, from names, TXT strings and records up to whole
 * responses, and then the reading of incoming packets. Small helpers build byte strings that are
 * joined with +, so a packet reads from left to right as header, name, type and class. The
 * encoding tests follow an advert through records() to the encoded bytes; the parsing tests feed
 * hand-made packets to DnsMessage::parse, or to readDnsName where the end offset matters. The
 * header helper yields 12 bytes, so the first name starts at offset 12, which is the target of the
 * pointers used here.
 */
#include "platform/mdns_records.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/hub_identity.h"

namespace kep {
namespace {

using ::testing::ElementsAre;

// Takes ints so that character literals, hex values and shifted flags can be mixed without casts;
// each is cut to its low eight bits.
DnsBytes bytes(std::initializer_list<int> values) {
  DnsBytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

DnsBytes operator+(DnsBytes a, const DnsBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bare characters, without a length byte or closing zero; callers add those themselves.
DnsBytes text(std::string_view s) { return DnsBytes(s.begin(), s.end()); }

// The labels of an encoded name, as texts.
std::vector<std::string> labelsOf(const DnsBytes& name) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Each label is a length byte followed by that many characters. For 3 b o x 0 the loop reads
  // "box", moves from 0 to 4 and stops at the zero. It doesn't follow pointers, so it suits
  // uncompressed names only.
  while (i < name.size() && name[i] != 0) {
    out.emplace_back(name.begin() + static_cast<long>(i) + 1, name.begin() + static_cast<long>(i) + 1 + name[i]);
    i += 1 + name[i];
  }
  EXPECT_EQ(i + 1, name.size()) << "the name ends with its zero byte";
  return out;
}

// A query header with `count` questions.
DnsBytes header(int count, int flags = 0) {
  // Id, flags and four counts of two bytes each. The question count goes into one low byte and the
  // other three counts stay zero.
  return bytes({0, 0, flags >> 8, flags & 0xFF, 0, count, 0, 0, 0, 0, 0, 0});
}

HubIdentity identity(std::string fingerprint = "ab:cd:ef") {
  HubIdentity id;
  id.hubId = "hub-1";
  id.fingerprint = std::move(fingerprint);
  return id;
}

TEST(MdnsNames, TheFullNameHasFourLabelsWithTheBlankInsideTheInstance) {
  ServiceAdvert advert;
  const auto encoded = encodeDnsName(advert.fullName());
  EXPECT_THAT(labelsOf(encoded), ElementsAre("Norvalight Hub", "_norvalight-hub", "_tcp", "local"));
  // Only full stops separate labels, so the blank is an ordinary byte and counts towards the 14.
  EXPECT_EQ(encoded[0], 14);
  EXPECT_EQ(encoded.size(), 1 + 14 + 1 + 15 + 1 + 4 + 1 + 5 + 1u);
}

TEST(MdnsNames, EmptyLabelsAreSkipped) {
  // An empty label would be written as a zero length, which ends a name on the wire and would cut
  // off whatever follows.
  for (std::string_view name : {"box.local.", "box..local", ".box.local", "box.local.."})
    EXPECT_EQ(encodeDnsName(name), encodeDnsName("box.local")) << name;
  EXPECT_EQ(encodeDnsName(""), bytes({0}));
}

TEST(MdnsNames, ALongLabelIsCutTo63BytesOnAUtf8Boundary) {
  // A length byte has only six bits for the length, as its top two mark a pointer, hence 63. The
  // cut must not leave half a character: with 61 letters before it, "é" fills bytes 61 and 62 and
  // just fits.
  struct Case {
    std::string label;
    std::string cut;
  } cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(200, 'a'), std::string(63, 'a')},
      // "é" is two bytes; at bytes 62 and 63 it would be split, so it goes whole.
      {std::string(62, 'a') + "\xC3\xA9" + "bb", std::string(62, 'a')},
      {std::string(61, 'a') + "\xC3\xA9" + "bb", std::string(61, 'a') + "\xC3\xA9"},
      // A four-byte sequence starting at byte 61.
      {std::string(61, 'a') + "\xF0\x9F\x93\xB7", std::string(61, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutDnsLabel(c.label), c.cut) << c.label.size();
    // The encoder has to apply the same cut by itself, so a long label handed straight to it can't
    // produce a bad length byte.
    EXPECT_THAT(labelsOf(encodeDnsName(c.label + ".local")), ElementsAre(c.cut, "local"));
  }
}

TEST(MdnsNames, ALongHostNameIsCutInTheAdvertSoRecordsAndWireAgree) {
  const std::string longName = std::string(70, 'h');
  const auto advert = hubServiceAdvert({"192.168.1.20"}, identity(), 8443, longName);
  EXPECT_EQ(advert.host, std::string(63, 'h') + ".local");
  const auto records = advert.records();
  // Index 3 is the first A record, after PTR, SRV and TXT.
  EXPECT_EQ(records[3].name, advert.host);
  // The SRV target is the same cut name.
  const DnsBytes target(records[1].rdata.begin() + 6, records[1].rdata.end());
  // SRV data starts with priority, weight and port, two bytes each, so the target name begins at
  // byte 6.
  EXPECT_EQ(target, encodeDnsName(advert.host));
  // A name that already ends in ".local" doesn't get the suffix twice.
  EXPECT_EQ(hubServiceAdvert({}, identity(), 1, "box.local").host, "box.local");
  EXPECT_EQ(hubServiceAdvert({}, identity(), 1, "box").host, "box.local");
}

TEST(MdnsRecords, TxtHoldsTheKeysInOrderAndLeavesOutAnEntryOver255Bytes) {
  const auto advert = hubServiceAdvert({}, identity("ab:cd"), 8443, "box");
  EXPECT_EQ(encodeTxt(advert.txt),
            bytes({11}) + text("hubId=hub-1") + bytes({10}) + text("ver=0.12.6") + bytes({8}) + text("fp=ab:cd"));
  // "fp=" and 253 characters make 256 bytes, one more than a length byte can state. The entry is
  // dropped whole, as a shortened fingerprint would be a wrong one, and the others stay.
  const auto tooLong = hubServiceAdvert({}, identity(std::string(253, 'f')), 8443, "box");
  EXPECT_EQ(encodeTxt(tooLong.txt), bytes({11}) + text("hubId=hub-1") + bytes({10}) + text("ver=0.12.6"));
  const auto fits = hubServiceAdvert({}, identity(std::string(252, 'f')), 8443, "box");
  // "fp=" and 252 characters are exactly 255. With their length bytes the three entries take 12,
  // 11 and 256 bytes.
  EXPECT_EQ(encodeTxt(fits.txt).size(), 12 + 11 + 256u);
  // Without entries the data is one empty string, since TXT data may not be empty.
  EXPECT_EQ(encodeTxt({}), bytes({0}));
}

TEST(MdnsRecords, TheAdvertGivesPtrSrvTxtThenOneAPerAddress) {
  // 0x20FB is 8443, written in hex so that the two port bytes expected in the SRV data can be seen
  // in it.
  const auto advert = hubServiceAdvert({"192.168.1.20", "10.8.0.2"}, identity(), 0x20FB, "box");
  const auto records = advert.records();
  ASSERT_EQ(records.size(), 5u);
  const std::string full = "Norvalight Hub._norvalight-hub._tcp.local";
  // The flush bit tells listeners to replace what they have cached under that name. The PTR record
  // goes without it because its name, the service type, is shared with other hosts that offer the
  // service.
  struct Want {
    std::string name;
    std::uint16_t type;
    std::uint32_t ttl;
    bool flush;
  } want[] = {{"_norvalight-hub._tcp.local", 12, 4500, false},
              {full, 33, 120, true},
              {full, 16, 4500, true},
              {"box.local", 1, 120, true},
              {"box.local", 1, 120, true}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, want[i].name) << i;
    EXPECT_EQ(records[i].type, want[i].type) << i;
    EXPECT_EQ(records[i].ttl, want[i].ttl) << i;
    EXPECT_EQ(records[i].cacheFlush, want[i].flush) << i;
  }
  EXPECT_EQ(records[0].rdata, encodeDnsName(full));
  // Priority 0, weight 0, then the port with its high byte first.
  EXPECT_EQ(records[1].rdata, bytes({0, 0, 0, 0, 0x20, 0xFB}) + encodeDnsName("box.local"));
  EXPECT_EQ(records[3].rdata, bytes({192, 168, 1, 20}));
  EXPECT_EQ(records[4].rdata, bytes({10, 8, 0, 2}));
}

TEST(MdnsRecords, OneRecordIsNameTypeClassTtlLengthAndData) {
  DnsRecord a{"box.local", 1, 0x01020304, bytes({10, 0, 0, 7}), true};
  // After the name come type 1, class 0x8001 (the flush bit on top of class 1), the four TTL bytes
  // with the highest first, and the data length 4. The TTL has four different bytes so that a
  // wrong order would show.
  EXPECT_EQ(a.encode(), encodeDnsName("box.local") + bytes({0, 1, 0x80, 0x01, 1, 2, 3, 4, 0, 4, 10, 0, 0, 7}));
  a.cacheFlush = false;
  EXPECT_EQ(a.encode()[13], 0x00);  // the class's top bit, after the 11-byte name and the type
}

TEST(MdnsRecords, AResponseHasEveryRecordAsAnAnswer) {
  const auto records = hubServiceAdvert({"192.168.1.20", "10.8.0.2"}, identity(), 8443, "box").records();
  const auto response = encodeDnsResponse(records);
  // 0x84 marks a response (0x80) that is authoritative (0x04). The question count is 0 and the
  // answer count in bytes 6 and 7 is 5.
  EXPECT_EQ(DnsBytes(response.begin(), response.begin() + 12), bytes({0, 0, 0x84, 0, 0, 0, 0, 5, 0, 0, 0, 0}));
  DnsBytes body;
  // The body is the plain concatenation of the records, so names are repeated in full and not
  // compressed.
  for (const auto& r : records) body = body + r.encode();
  EXPECT_EQ(DnsBytes(response.begin() + 12, response.end()), body);
}

TEST(MdnsParse, ReadsTheQuestionsOfAQuery) {
  // The first class is 0x8001: its top bit asks for a unicast reply, and it becomes the question's
  // flag instead of making the class unknown.
  const auto msg = DnsMessage::parse(header(2) + encodeDnsName("_norvalight-hub._tcp.local") +
                                     bytes({0, 12, 0x80, 0x01}) + encodeDnsName("box.local") + bytes({0, 1, 0, 1}));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->isQuery);
  EXPECT_THAT(msg->questions,
              ElementsAre(DnsQuestion{"_norvalight-hub._tcp.local", 12, true}, DnsQuestion{"box.local", 1, false}));
  EXPECT_EQ(msg->questions[0].toString(), "question(_norvalight-hub._tcp.local, 12)");
  // The top flag bit makes it a response. A header without questions is still a readable message.
  EXPECT_FALSE(DnsMessage::parse(header(0, 0x8400))->isQuery);
}

TEST(MdnsParse, APointerBackToTheFirstNameReadsTheSameName) {
  // The second question is a pointer to offset 12, where the first name starts.
  const auto msg =
      DnsMessage::parse(header(2) + encodeDnsName("box.local") + bytes({0, 1, 0, 1}) + bytes({0xC0, 12, 0, 28, 0, 1}));
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->questions.size(), 2u);
  EXPECT_EQ(msg->questions[1], (DnsQuestion{"box.local", 28, false}));
  // A name that ends in a pointer: its labels, then the pointed-at ones; its end is just after the pointer.
  const auto packet = header(1) + encodeDnsName("local") + bytes({3, 'b', 'o', 'x', 0xC0, 12});
  // The header takes bytes 0 to 11 and "local" 12 to 18, so the second name starts at 19. Its
  // label fills 19 to 22 and the pointer 23 and 24, which puts the end at 25, not where the
  // pointed-at name ends.
  const auto name = readDnsName(packet, 19);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "box.local");
  EXPECT_EQ(name->end, 25u);
}

TEST(MdnsParse, APointerLoopStopsAfter16JumpsWithTheLabelsReadSoFar) {
  const auto selfLoop = header(1) + bytes({0xC0, 12, 0, 1, 0, 1});
  const auto name = readDnsName(selfLoop, 12);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "");
  // The end is fixed by the first pointer, at 12 and 13, however many jumps follow. That is why
  // the type can still be read from byte 14 below.
  EXPECT_EQ(name->end, 14u);
  ASSERT_TRUE(DnsMessage::parse(selfLoop));
  EXPECT_EQ(DnsMessage::parse(selfLoop)->questions[0].type, 1);
  // A label and a pointer back to it: read once per jump, 17 times in all.
  const auto labelLoop = header(1) + bytes({1, 'a', 0xC0, 12, 0, 1, 0, 1});
  const auto looped = readDnsName(labelLoop, 12);
  ASSERT_TRUE(looped);
  std::string want = "a";
  // One read before the first jump and one after each of the 16 jumps.
  for (int i = 0; i < kMaxDnsPointers; ++i) want += ".a";
  EXPECT_EQ(looped->name, want);
  EXPECT_EQ(looped->end, 16u);
}

TEST(MdnsParse, RefusesWhatCannotBeRead) {
  // 64 bytes with its length. Read 17 times through the pointer loop below it would come to 1088
  // bytes, far over the limit of 255.
  const DnsBytes longLabel = bytes({63}) + text(std::string(63, 'x'));
  // One unreadable question refuses the whole message, even when the first was fine. 0x41 has the
  // top bits 01, neither a plain length nor a pointer; 0xC3 0xFF points to offset 1023; 0xC0 0xAF
  // is a two-byte form of "/", which UTF-8 forbids.
  struct Case {
    const char* what;
    DnsBytes packet;
  } cases[] = {
      {"five bytes", bytes({0, 0, 0, 0, 0})},
      {"a header alone that claims a question", header(1)},
      {"a question without its class", header(1) + encodeDnsName("box.local") + bytes({0, 1, 0})},
      {"a second question missing", header(2) + encodeDnsName("box.local") + bytes({0, 1, 0, 1})},
      {"a label longer than the rest", header(1) + bytes({9, 'b', 'o', 'x'})},
      {"a label that is not UTF-8", header(1) + bytes({2, 0xC3, 0x28, 0, 0, 1, 0, 1})},
      {"an overlong UTF-8 form", header(1) + bytes({2, 0xC0, 0xAF, 0, 0, 1, 0, 1})},
      {"an extended label type", header(1) + bytes({0x41, 'a', 0, 0, 1, 0, 1})},
      {"a pointer cut in half", header(1) + bytes({0xC0})},
      {"a pointer past the end", header(1) + bytes({0xC3, 0xFF, 0, 1, 0, 1})},
      // Pointers can spin a short datagram into a name far longer than DNS allows.
      {"a pointer loop over a long label", header(1) + longLabel + bytes({0xC0, 12, 0, 1, 0, 1})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DnsMessage::parse(c.packet)) << c.what;
  // The longest legal name is read.
  DnsBytes longest;
  for (int i = 0; i < 3; ++i) longest = longest + longLabel;
  longest = longest + bytes({61}) + text(std::string(61, 'y')) + bytes({0});
  // Three labels of 64 bytes, one of 62 and the closing zero: 192 + 62 + 1 = 255.
  ASSERT_EQ(longest.size(), kMaxDnsNameBytes);
  ASSERT_TRUE(DnsMessage::parse(header(1) + longest + bytes({0, 1, 0, 1})));
  // Byte 192 is the length of the fourth label, after three times 64. Raising it to 62 and adding
  // one letter before the zero keeps the name well formed at 256 bytes, so only the length limit
  // can refuse it.
  longest[192] = 62;
  longest.insert(longest.end() - 1, 'y');
  EXPECT_FALSE(DnsMessage::parse(header(1) + longest + bytes({0, 1, 0, 1})));
}

TEST(MdnsParse, AUtf8LabelIsKept) {
  // The length 5 counts bytes, not characters: three letters and the two bytes of "é".
  const auto msg = DnsMessage::parse(header(1) + bytes({5, 'c', 'a', 'f', 0xC3, 0xA9, 0, 0, 1, 0, 1}));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->questions[0].name, "caf\xC3\xA9");
}

}  // namespace
}  // namespace kep
