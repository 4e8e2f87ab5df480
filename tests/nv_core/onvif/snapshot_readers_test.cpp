/*
 * Covers how a snapshot address is obtained and judged, and how event messages are addressed. An
 * answer yields a URI through a lenient or a typed reader, the URI is moved onto the host that was
 * reached, and the bytes fetched are accepted by signature and length. The last test wraps a plain
 * envelope with addressing headers and parses it again to inspect them.
 */
#include "nv_core/onvif/event_channel.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/snapshot_service.h"

#include <gtest/gtest.h>

#include <set>

namespace nv {
namespace {

// Hands over the document node itself rather than its root element. The result is a string of its
// own, so it outlives doc.
std::optional<std::string> uriOf(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  return SnapshotSoap::readSnapshotUri(doc);
}

TEST(SnapshotSoap, BodyAndLenientUri) {
  // The token comes from the camera and may hold any character, so it is escaped in the request.
  EXPECT_EQ(SnapshotSoap::getSnapshotUri("a<b"),
            "<GetSnapshotUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>a&lt;b</ProfileToken>"
            "</GetSnapshotUri>");
  // An rtsp address cannot be fetched as a picture over HTTP and counts as none.
  EXPECT_EQ(uriOf("<r><MediaUri><Uri>rtsp://h/x</Uri><InvalidAfterConnect>false</InvalidAfterConnect></MediaUri></r>"),
            std::nullopt);
  EXPECT_EQ(uriOf("<r><MediaUri><tt:Uri xmlns:tt=\"x\"> http://h/s.jpg </tt:Uri></MediaUri></r>"), "http://h/s.jpg");
  EXPECT_EQ(uriOf("<r><trt:Uri xmlns:trt=\"x\">http://h/a</trt:Uri></r>"), "http://h/a");
  // The element name is matched with its case here, though any prefix is accepted.
  EXPECT_EQ(uriOf("<r><uri>http://h/a</uri></r>"), std::nullopt);
  // An address with the wrong scheme does not end the search; the next Uri is found one level
  // deeper.
  EXPECT_EQ(uriOf("<r><Uri>ftp://h/a</Uri><x><Uri>http://h/b</Uri></x></r>"), "http://h/b");
}

TEST(SnapshotSoap, TypedReaderIsStrict) {
  // Only InvalidAfterConnect varies, so a refusal can be traced to that value.
  const auto answer = [](const std::string& afterConnect) {
    return parseSoapAnswer(
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body><trt:GetSnapshotUriResponse><trt:MediaUri>"
        "<tt:Uri>http://h/s.jpg</tt:Uri><tt:InvalidAfterConnect>" +
        afterConnect +
        "</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
        "</trt:MediaUri></trt:GetSnapshotUriResponse></s:Body></s:Envelope>");
  };
  EXPECT_EQ(readTypedSnapshotUri(answer("false"), false), "http://h/s.jpg");
  // "no" is not an XML boolean, and the whole answer is refused although its Uri is usable.
  EXPECT_THROW(readTypedSnapshotUri(answer("no"), false), OnvifTypeError);
  // The same well-formed answer is refused when the flag is true, so the caller's flag must match
  // the service that answered.
  EXPECT_THROW(readTypedSnapshotUri(answer("false"), true), OnvifTypeError);
}

TEST(SnapshotSoap, StillImages) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte in the string. These 5 bytes are too few despite the JPEG
  // start; a sixth makes it pass.
  EXPECT_FALSE(isStillImage("\xFF\xD8\xFF\xE0\x00"s));
  EXPECT_TRUE(isStillImage("\xFF\xD8\xFF\xE0\x00\x10"s));
  const std::string png = "\x89PNG\r\n\x1A\n"s;
  // The PNG signature has 8 bytes, so 7 more make 15, which is refused, and 8 more make 16, which
  // is enough.
  EXPECT_FALSE(isStillImage(png + std::string(7, 'x')));
  EXPECT_TRUE(isStillImage(png + std::string(8, 'x')));
  EXPECT_FALSE(isStillImage("<html>" + std::string(20, 'x')));
}

TEST(SnapshotSoap, TheUrlMovesOntoTheReachedHost) {
  EXPECT_EQ(onReachedHost("http://127.0.0.9:8899/snap.jpg?x=1", "127.0.0.5:8899"),
            "http://127.0.0.5:8899/snap.jpg?x=1");
  // The port comes from the reached host as well: none given there means none in the result.
  EXPECT_EQ(onReachedHost("http://evil.example/a.jpg", "10.0.0.2"), "http://10.0.0.2/a.jpg");
  EXPECT_EQ(onReachedHost("not a url", "10.0.0.2"), "not a url");
}

TEST(EventChannel, MessageIdsAndAddressing) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = newMessageId();
    // 9 characters of "urn:uuid:" and 36 of UUID make 45. ASSERT guards the fixed positions read
    // below.
    ASSERT_EQ(id.size(), 45u) << id;
    EXPECT_EQ(id.substr(0, 9), "urn:uuid:");
    // Position 14 of a UUID holds the version, 4 for a random one, and position 19 the variant,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[9 + 14], '4');
    EXPECT_NE(std::string("89ab").find(id[9 + 19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[9 + k], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  const auto env = addressedEnvelope(plainSoapEnvelope("<x/>"), "urn:act", "urn:uuid:1", "http://h/onvif/media");
  const auto answer = parseSoapAnswer(env);
  const auto header = xml::child(answer.envelope, "header");
  // plainSoapEnvelope writes no header, so this one was added by addressedEnvelope.
  ASSERT_TRUE(header);
  std::vector<std::string> names;
  for (auto c : header.children()) names.push_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a:Action", "a:MessageID", "a:To", "a:ReplyTo"}));
  EXPECT_STREQ(header.child("a:ReplyTo").child("a:Address").child_value(), kWsAddressingAnonymous);
  // The a: prefix must be declared on the envelope; pugixml would not complain about an undeclared
  // one, hence the explicit check.
  EXPECT_STREQ(answer.envelope.attribute("xmlns:a").value(), kWsAddressing);
  EXPECT_THROW(addressedEnvelope("junk", "a", "b", "c"), std::exception);
}

}  // namespace
}  // namespace nv
