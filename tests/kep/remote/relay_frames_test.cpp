#include <gtest/gtest.h>

#include "nv_core/hub/relay_session.h"
#include "remote/relay_filters.h"
#include "remote/relay_frames.h"

namespace {

using Kind = kep::PlainJsonObject::Kind;

// The members the reader gives, as the JSON library would hold them.
nlohmann::json asLibraryReadsIt(const kep::PlainJsonObject& o) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& m : o.members()) {
    switch (m.kind) {
      case Kind::string: j[std::string(m.key)] = std::string(m.text); break;
      case Kind::integer: j[std::string(m.key)] = nlohmann::json::parse(m.text); break;
      case Kind::literal: j[std::string(m.key)] = nlohmann::json::parse(m.text); break;
      case Kind::object: {
        nlohmann::json inner = nlohmann::json::object();
        for (const auto& [k, v] : o.inner(m)) inner[std::string(k)] = std::string(v);
        j[std::string(m.key)] = inner;
        break;
      }
    }
  }
  return j;
}

// Whatever the reader reads, it reads as the library does; what it leaves, the library reads (or refuses).
TEST(PlainJsonObject, ReadsWhatTheLibraryReadsOrLeavesItToIt) {
  const std::string base64 = "AQAAAAAAAAAAAAAB" + std::string(40, 'x') + "+/==";
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {R"({"c":"c1","f":"{\"e\":\")" + base64 + R"(\"}"})", true},
      {R"( { "c" : "c12" , "f" : "{\"e\": \")" + base64 + "\\\"}\" }\n", true},
      {R"({"c":"c1","close":true})", true},
      {R"({"t":"req","id":17,"method":"GET","path":"/api/v1/cameras?x=1","headers":{"Authorization":"Bearer t"},)"
       R"("kdf":2})",
       true},
      {R"({"t":"req","id":"r-1","headers":{},"body":null,"n":-42,"z":0,"f":false})", true},
      {R"({})", true},
      {R"({"a":"tab\tnew\nline \/ \\ \" \b\f\r"})", true},
      {R"({"a":"caf\u00e9"})", false},             // \u is the library's
      {"{\"a\":\"caf\xc3\xa9\"}", false},          // bytes past ASCII
      {"{\"a\":\"x\x01y\"}", false},               // a control character: the library refuses the text
      {"{\"a\":\"0123456789abcde\x7f\"}", false},  // DEL within a run of eight
      {"{\"a\":\"01234567\"\"}", false},           // not JSON
      {R"({"a":1.5})", false},                     // fractions and exponents are the library's
      {R"({"a":1e3})", false},
      {R"({"a":-0})", false},
      {R"({"a":007})", false},
      {R"({"a":1234567890123456789})", false},  // past 18 digits
      {R"({"a":[1]})", false},
      {R"({"a":{"b":1}})", false},      // an object of other than strings
      {R"({"a":"1","a":"2"})", false},  // a key twice: the library keeps the last
      {R"({"h":{"x":"1","x":"2"}})", false},
      {R"({"a":"1"} x)", false},
      {R"({"a":"1")", false},
      {R"(["a"])", false},
      {R"({"a":tru})", false},
  };
  kep::PlainJsonObject reader;
  for (const auto& c : cases) {
    const bool plain = reader.read(c.text);
    EXPECT_EQ(plain, c.plain) << c.text;
    if (!plain) continue;
    const auto library = nlohmann::json::parse(c.text, nullptr, false);
    ASSERT_FALSE(library.is_discarded()) << c.text;
    EXPECT_EQ(asLibraryReadsIt(reader), library) << c.text;
  }
}

// The plain run is read sixteen and eight bytes at a time: an end of the run at every place of both. Escapes are
// read plainly; a byte the reader leaves (a control character, DEL, a byte past ASCII) goes to the library; " "
// and "~" are the plain bytes at the edges.
TEST(PlainJsonObject, EndsARunAtEveryPlace) {
  kep::PlainJsonObject reader;
  for (std::size_t at = 0; at < 40; ++at)
    for (std::string_view end : {"\\\"", "\\\\", "\\n", "\x1f", "\x7f", "\xc3\xa9", "\x80", " ", "~"}) {
      std::string value(40, 'v');
      value.insert(at, end);
      const std::string text = "{\"a\":\"" + value + "\"}";
      const bool plain = reader.read(text);
      EXPECT_EQ(plain, end.starts_with('\\') || end == " " || end == "~") << text;
      if (!plain) continue;
      EXPECT_EQ(asLibraryReadsIt(reader), nlohmann::json::parse(text)) << text;
    }
}

TEST(AppFrame, ThePlainReadingAndTheLibrarysAgree) {
  const std::string texts[] = {
      R"({"t":"req","id":3,"method":"PUT","path":"/api/v1/system/remote",)"
      R"("headers":{"X-B":"2","authorization":"Bearer x","X-A":"1"},"body":"e30=","kdf":2})",
      R"({"t":"req","id":"a","method":"GET","path":"/p","headers":null,"body":null})",
      R"({"t":"req","id":true,"method":5,"path":"/p","headers":"x","body":7,"kdf":"2"})",
      R"({"t":"unsub","id":null})",
      R"({"id":-9})",
  };
  kep::PlainJsonObject reader;
  for (const auto& text : texts) {
    ASSERT_TRUE(reader.read(text)) << text;
    kep::AppFrame plain;
    ASSERT_TRUE(kep::appFrameOf(reader, plain));
    const kep::AppFrame library = kep::appFrameOf(nlohmann::json::parse(text));
    EXPECT_EQ(plain.t, library.t) << text;
    EXPECT_EQ(plain.id, library.id) << text;
    EXPECT_EQ(plain.method, library.method) << text;
    EXPECT_EQ(plain.path, library.path) << text;
    EXPECT_EQ(plain.headersShape, library.headersShape) << text;
    EXPECT_EQ(plain.headers, library.headers) << text;
    EXPECT_EQ(plain.bodyShape, library.bodyShape) << text;
    EXPECT_EQ(plain.body, library.body) << text;
    EXPECT_EQ(plain.kdf2, library.kdf2) << text;
  }
  // An id that is an object is the library's to read.
  ASSERT_TRUE(reader.read(R"({"t":"req","id":{"a":"1"}})"));
  kep::AppFrame frame;
  EXPECT_FALSE(kep::appFrameOf(reader, frame));
}

TEST(RelayFrameText, IsTheLibrarysTextByteForByte) {
  for (const std::string& text : {std::string("plain"), std::string("q\"uote\\s"), std::string("ctl\x01\n"),
                                  std::string("caf\xc3\xa9"), std::string("bad\xc3"), std::string()}) {
    std::string out = "x";
    kep::appendJsonString(out, text);
    EXPECT_EQ(
        out, "x" + nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  nv::RemoteSession one;
  one.key.fill(7);
  nv::RemoteSession two = one;
  const std::string answer = R"({"t":"res","id":1,"status":200,"headers":{},"body":"e30="})";
  const std::string frame = one.seal(answer);
  EXPECT_EQ(kep::sealedRelayFrameText("c\"7", two, answer),
            nlohmann::ordered_json({{"c", "c\"7"}, {"f", frame}}).dump());
  EXPECT_EQ(kep::relayFrameText("c7", frame), nlohmann::ordered_json({{"c", "c7"}, {"f", frame}}).dump());
}

}  // namespace
