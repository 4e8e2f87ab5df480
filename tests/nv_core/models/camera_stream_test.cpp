/*
 * Checks how the streams of a camera get roles and numbers, how a stream is read from and written
 * to JSON, and how its display name is made. assignStreamRoles takes a list and returns it in the
 * same order with roles filled in by picture size, separately for each source token. The JSON
 * tests separate fields that fall back quietly from those that throw. The remaining tests cover
 * labels, copies, equality and hashing.
 */
#include "nv_core/models/camera_stream.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;

CameraStream sized(std::optional<int> w, std::optional<int> h, std::optional<std::string> token = std::nullopt) {
  CameraStream s;
  s.url = "rtsp://cam/" + std::to_string(w.value_or(0));
  s.width = w;
  s.height = h;
  s.sourceToken = std::move(token);
  return s;
}

// What one output stream must carry. An empty member means the field must be unset, not that it is
// ignored.
struct Expect {
  std::optional<StreamRole> role;
  std::optional<int> streamNumber;
  std::optional<int> lensNumber;
};

struct RolesCase {
  const char* what;
  std::vector<CameraStream> in;
  std::vector<Expect> out;
};

TEST(AssignStreamRoles, FollowsSizesAndSourceTokens) {
  // Within a group the largest area is main, the last is sub, and those between are extra,
  // numbered from 2. A stream without size ranks behind the sized ones and gets no role there:
  // with 1920x1080, 640x360 and an unsized one, the 640x360 is in the middle and becomes extra 2.
  // Lens numbers appear when there are two tokens, and each token then has its own main and sub.
  const std::vector<RolesCase> cases = {
      {"a stream without size keeps the last place, so the middle one is extra",
       {sized(1920, 1080), sized(640, 360), sized(std::nullopt, std::nullopt)},
       {{StreamRole::main, {}, {}}, {StreamRole::extra, 2, {}}, {{}, {}, {}}}},
      {"smaller first: sub then main, list order unchanged",
       {sized(640, 360), sized(1920, 1080)},
       {{StreamRole::sub, {}, {}}, {StreamRole::main, {}, {}}}},
      {"two tokens give lens numbers",
       {sized(1920, 1080, "A"), sized(640, 360, "A"), sized(2560, 1440, "B"), sized(640, 480, "B")},
       {{StreamRole::main, {}, 1}, {StreamRole::sub, {}, 1}, {StreamRole::main, {}, 2}, {StreamRole::sub, {}, 2}}},
      {"one token imposes no lens number",
       {sized(1920, 1080, "A"), sized(640, 360, "A")},
       {{StreamRole::main, {}, {}}, {StreamRole::sub, {}, {}}}},
      {"a token but no size still becomes main",
       {sized(std::nullopt, std::nullopt, "A")},
       {{StreamRole::main, {}, {}}}},
      {"zero size counts as no size", {sized(0, 1080), sized(640, 360)}, {{{}, {}, {}}, {StreamRole::main, {}, {}}}},
      {"equal areas keep input order",
       {sized(1280, 720), sized(1280, 720), sized(1280, 720)},
       {{StreamRole::main, {}, {}}, {StreamRole::extra, 2, {}}, {StreamRole::sub, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = assignStreamRoles(c.in);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      // The URL shows that the result keeps the input order even where the ranking differs from
      // it.
      EXPECT_EQ(out[i].url, c.in[i].url);
      EXPECT_EQ(out[i].role, c.out[i].role);
      EXPECT_EQ(out[i].streamNumber, c.out[i].streamNumber);
      EXPECT_EQ(out[i].lensNumber, c.out[i].lensNumber);
    }
  }
}

TEST(AssignStreamRoles, KeepsAListThatHasAnyRoleAndKeepsOwnLensNumbers) {
  auto a = sized(1920, 1080);
  a.role = StreamRole::main;
  auto b = sized(3840, 2160);
  b.role = StreamRole::main;
  // One role anywhere leaves the whole list untouched: both mains stay, and the third stream
  // remains without a role.
  const std::vector<CameraStream> stored{a, b, sized(640, 360)};
  EXPECT_EQ(assignStreamRoles(stored), stored);

  auto lensed = sized(1920, 1080, "A");
  // A lens number that is already set survives, although a single token would not produce one.
  lensed.lensNumber = 3;
  lensed.name = "kept";
  const auto out = assignStreamRoles({lensed});
  EXPECT_EQ(out[0].lensNumber, 3);
  EXPECT_EQ(out[0].name, "kept");
}

TEST(CameraStream, JsonRoundTripWritesKeysInOrderAndOnlyWhenSet) {
  const Json doc = Json::parse(
      R"({"name":"Main","url":"rtsp://a/1","role":"extra","streamNumber":2,"lensNumber":1,"sourceToken":"vs1","width":1920,"height":1080})");
  const auto s = CameraStream::fromJson(doc);
  EXPECT_EQ(s.toJson().dump(), doc.dump());
  // A null URL reads as empty text. Name and URL are written even when empty, while the other keys
  // appear when they have a value.
  EXPECT_EQ(CameraStream::fromJson(Json::parse(R"({"url":null})")).toJson().dump(), R"({"name":"","url":""})");
}

TEST(CameraStream, NumbersAreCutTowardZeroAndWrongTypesFail) {
  // Fractions are cut toward zero, giving 2 and -3. A number too large for int is held at the
  // largest int, since converting it directly would be undefined behaviour. A role of the wrong
  // type is dropped without an error.
  const auto s = CameraStream::fromJson(Json::parse(R"({"streamNumber":2.9,"width":-3.7,"height":1e300,"role":5})"));
  EXPECT_EQ(s.streamNumber, 2);
  EXPECT_EQ(s.width, -3);
  EXPECT_EQ(s.height, std::numeric_limits<int>::max());
  EXPECT_FALSE(s.role.has_value());
  // Role names are matched with their case, so "Main" is not a role.
  EXPECT_FALSE(CameraStream::fromJson(Json::parse(R"({"role":"Main"})")).role.has_value());

  for (const char* bad : {R"({"name":1})", R"({"url":[]})", R"({"sourceToken":true})", R"({"width":"1920"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CameraStream::fromJson(Json::parse(bad)), JsonTypeError);
  }
}

TEST(CameraStream, DisplayNamesAndLabelling) {
  const CoreStrings l;
  // An extra stream without a number is shown as number 1, and a lens number puts the lens in
  // front of the role.
  EXPECT_EQ(streamDisplayName(l, std::nullopt, StreamRole::extra, std::nullopt), "Stream 1");
  EXPECT_EQ(streamDisplayName(l, std::nullopt, StreamRole::extra, 4), "Stream 4");
  EXPECT_EQ(streamDisplayName(l, 2, StreamRole::sub, std::nullopt), "Lens 2 Sub");
  EXPECT_EQ(streamDisplayName(l, std::nullopt, StreamRole::manual, std::nullopt), "Manual");

  const auto s = CameraStream::labelled(l, StreamRole::main, "rtsp://x/1", {.lensNumber = 1, .sourceToken = "t"});
  EXPECT_EQ(s.name, "Lens 1 Main");
  EXPECT_EQ(s.sourceToken, "t");
  EXPECT_EQ(s.role, StreamRole::main);

  // Fields not named in the change keep their values, so the name stays "Lens 1 Main" although the
  // URL is new.
  const auto copy = s.copyWith({.url = "rtsp://y/2", .width = 640});
  EXPECT_EQ(copy.url, "rtsp://y/2");
  EXPECT_EQ(copy.width, 640);
  EXPECT_EQ(copy.name, s.name);
  EXPECT_EQ(copy.lensNumber, 1);
}

TEST(CameraStream, EqualityAndHashCoverEveryField) {
  CameraStream a = sized(1920, 1080, "A");
  CameraStream b = a;
  EXPECT_EQ(a, b);
  // Equal streams must hash alike for hashed containers to find them. The differing hashes further
  // down are expected for this pair of tokens, not promised for every unequal pair.
  EXPECT_EQ(std::hash<CameraStream>{}(a), std::hash<CameraStream>{}(b));
  b.sourceToken = "B";
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<CameraStream>{}(a), std::hash<CameraStream>{}(b));
  EXPECT_EQ(toString(StreamRole::sub), "StreamRole.sub");
}

}  // namespace
}  // namespace nv
