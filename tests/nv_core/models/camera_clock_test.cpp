/*
 * Checks how a camera's clock offset is sorted into states, how readings and clock fixes pass
 * through JSON, and how ISO time text is parsed and printed. An offset or a JSON document goes in,
 * and the tests compare the resulting state, text or instant with fixed values. The reading tests
 * lean on the time parser, since kAt and the checkedAt texts pass through it. One test changes the
 * process-wide TZ setting and puts it back at its end.
 */
#include "nv_core/models/camera_clock.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Shared instant for the expected values below. It is dereferenced during static initialisation,
// so this text has to parse before a test can run.
const UtcTime kAt = *parseIsoTime("2024-05-01T10:00:00Z");

TEST(CameraClock, StateFromOffset) {
  struct Case {
    std::chrono::microseconds offset;
    CameraClockState state;
  };
  // An offset under 30 s either way is in step, and exactly 30 s is off. Beyond that, an offset
  // within 30 s of a whole number of hours is a zone mismatch: 3 h 20 s is 20 s from 3 h, while 3
  // h 1 min is 60 s away and so off. The hour count has a limit: 26 h 29 s still matches but 27 h
  // is off. A half-hour shift is not a zone match.
  const Case cases[] = {
      {29'900ms, CameraClockState::inStep},
      {30s, CameraClockState::off},
      {-29'999'999us, CameraClockState::inStep},  // cut to whole milliseconds first
      {3h + 20s, CameraClockState::zoneMismatch},
      {3h + 1min, CameraClockState::off},
      {27h, CameraClockState::off},
      {30min, CameraClockState::off},
      {-1h, CameraClockState::zoneMismatch},
      {26h + 29s, CameraClockState::zoneMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(CameraClock::stateForOffset(c.offset), c.state);
  }
}

TEST(CameraClock, JsonOfMeasuredReadings) {
  EXPECT_EQ(CameraClock::measured(kAt, -1h, "Manual").toJson().dump(),
            R"({"state":"zoneMismatch","offsetSeconds":-3600,"zoneHours":-1,)"
            R"("checkedAt":"2024-05-01T10:00:00.000Z","timeType":"Manual"})");
  EXPECT_EQ(CameraClock::measured(kAt, 10800s).toJson()["zoneHours"], 3);
  // Seconds are cut toward zero, so -1500 ms gives -1 and not -2.
  EXPECT_EQ(CameraClock::measured(kAt, -1500ms).toJson()["offsetSeconds"], -1);
  EXPECT_EQ(CameraClock::measured(kAt, -95s).toString(), "off (-95s)");
  EXPECT_EQ(CameraClock::measured(kAt, -1h).toString(), "zoneMismatch (-1h)");
}

TEST(CameraClock, ReadingDerivesTheStateAgain) {
  struct Case {
    const char* doc;
    CameraClockState state;
    std::optional<CameraClockUnknown> reason;
  };
  // The stored state word does not decide the result. An offset of 120 s makes "inStep" read as
  // off, and "off" with no offset becomes unknown with the reason refused. A stored "unknown" with
  // a reason stays unknown even beside an offset of 5 s.
  const Case cases[] = {
      {R"({"state":"inStep","offsetSeconds":120,"checkedAt":"2024-05-01T10:00:00Z"})", CameraClockState::off, {}},
      {R"({"state":"off","checkedAt":"2024-05-01T10:00:00Z"})", CameraClockState::unknown, CameraClockUnknown::refused},
      {R"({"state":"unknown","reason":"timedOut","offsetSeconds":5,"checkedAt":"2024-05-01T10:00:00Z"})",
       CameraClockState::unknown, CameraClockUnknown::timedOut},
      {R"({"state":"off","offsetSeconds":3600.9,"checkedAt":"2024-05-01T10:00:00Z"})",
       CameraClockState::zoneMismatch,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto clock = CameraClock::fromJson(Json::parse(c.doc));
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->state, c.state);
    EXPECT_EQ(clock->reason, c.reason);
    EXPECT_EQ(clock->checkedAt, kAt);
  }
  // A reading needs a checkedAt text that parses. When it is missing, unreadable or a number, or
  // the document is no object, the result is empty and nothing is thrown.
  for (const char* none :
       {R"({"state":"inStep","offsetSeconds":1})", R"({"checkedAt":"soon"})", "[]", R"({"checkedAt":1714557600})"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(CameraClock::fromJson(Json::parse(none)));
  }
  // A detail of the wrong type is treated more strictly than a bad time: it throws instead of
  // giving an empty result.
  EXPECT_THROW(CameraClock::fromJson(Json::parse(R"({"state":"unknown","detail":3,"checkedAt":"2024-05-01"})")),
               JsonTypeError);
}

TEST(CameraClock, FullRoundTripWithFix) {
  const char* doc =
      R"({"state":"unknown","reason":"noUtcTime","detail":"no UTC","checkedAt":"2024-05-01T10:00:00.000Z",)"
      R"("fix":{"result":"refused","reason":"didNotTake","detail":"fault","at":"2024-05-01T09:59:00.250Z",)"
      R"("beforeSeconds":95,"by":"device","zone":"CET-1CEST,M3.5.0,M10.5.0/3","typeBefore":"NTP"}})";
  // The times carry milliseconds because the writer prints them, and ordered_json keeps the key
  // order, so comparing the two dumps also checks the order of keys, including those inside the
  // fix.
  const auto clock = CameraClock::fromJson(Json::parse(doc));
  ASSERT_TRUE(clock && clock->fix);
  EXPECT_EQ(clock->toJson().dump(), Json::parse(doc).dump());
  EXPECT_EQ(clock->fix->toString(), "ClockFix(refused didNotTake, before 95s, by device)");
  EXPECT_EQ(clock->toString(), "unknown (noUtcTime)");
}

TEST(ClockFix, UnreadableFixesAreNone) {
  // An unknown result word, an unreadable time or a beforeSeconds given as text each make the
  // whole fix empty.
  for (const char* none : {R"({"result":"fine","at":"2024-05-01T10:00:00Z","beforeSeconds":1})",
                           R"({"result":"corrected","at":"later","beforeSeconds":1})",
                           R"({"result":"corrected","at":"2024-05-01T10:00:00Z","beforeSeconds":"1"})"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(ClockFix::fromJson(Json::parse(none)));
  }
  // 12:00 at +02:00 is 10:00 UTC, which is kAt. The -1.5 seconds are cut toward zero to -1, and
  // the unknown setter name falls back to hub.
  const auto f = ClockFix::fromJson(Json::parse(R"({"result":"corrected","at":"2024-05-01T12:00:00+02:00",)"
                                                R"("beforeSeconds":-1.5,"by":"robot"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at, kAt);
  EXPECT_EQ(f->before, -1s);
  EXPECT_EQ(f->by, ClockSetter::hub);
}

TEST(CameraClock, KeepFixAndSameReading) {
  ClockFix corrected{.result = ClockFixResult::corrected, .at = kAt, .before = 95s};
  ClockFix refused{.result = ClockFixResult::refused, .reason = ClockFixReason::fault, .at = kAt};
  const auto fresh = CameraClock::measured(kAt, 2s);
  // keepFix takes the older reading as its argument. A corrected fix is carried over to the fresh
  // reading, a refused one is dropped, and a fix the fresh reading already has wins over the older
  // one.
  EXPECT_FALSE(fresh.keepFix(fresh.withFix(refused)).fix);
  EXPECT_EQ(fresh.keepFix(fresh.withFix(corrected)).fix, corrected);
  EXPECT_EQ(fresh.withFix(refused).keepFix(fresh.withFix(corrected)).fix, refused);
  EXPECT_FALSE(fresh.keepFix(std::nullopt).fix);

  // Two in-step readings count as the same although offset and check time differ. Once the clock
  // is off, one second of difference (41 against 40) makes a new reading, as does a different fix
  // or a different unknown reason.
  EXPECT_TRUE(CameraClock::measured(kAt, 5s).sameReading(CameraClock::measured(kAt + 1h, 2s)));
  EXPECT_FALSE(CameraClock::measured(kAt, 41s).sameReading(CameraClock::measured(kAt, 40s)));
  EXPECT_FALSE(fresh.sameReading(std::nullopt));
  EXPECT_FALSE(fresh.withFix(corrected).sameReading(fresh));
  EXPECT_FALSE(CameraClock::unknownReading(CameraClockUnknown::refused, kAt)
                   .sameReading(CameraClock::unknownReading(CameraClockUnknown::timedOut, kAt)));
}

TEST(IsoTime, ParsesTheDocumentFormsAndRejectsOthers) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: not a time
  };
  // Digits past microseconds are cut, so .1234567 becomes .123456, and the printer uses three
  // decimals when they are enough. An offset of -01:30 is added back: 10:00 becomes 11:30 UTC. 29
  // February passes in 2024 but not in 2023, and hour 24 or text after the Z is rejected.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01T10:00:00.1234567Z", "2024-05-01T10:00:00.123456Z"},
      {"2024-05-01 10:00Z", "2024-05-01T10:00:00.000Z"},
      {"20240501T100000Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00-01:30", "2024-05-01T11:30:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:00:00Zjunk", nullptr},
      {"2024-5-1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseIsoTime(c.text);
    if (!c.utc) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(formatIsoUtc(*t), c.utc);
    }
  }
}

TEST(IsoTime, TextWithoutZoneIsTheHostsLocalTime) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may stop being valid once setenv replaces
  // the variable.
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The zone rule gives UTC+2 in July, so 12:00 local is 10:00 UTC. The January stamp below falls
  // under UTC+1 and gives 11:00.
  EXPECT_EQ(formatIsoUtc(*parseIsoTime("2024-07-01T12:00:00")), "2024-07-01T10:00:00.000Z");
  const auto stamp = IsoStamp::parse("2024-01-01T12:00:00.000");
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(stamp->isUtc());
  EXPECT_EQ(formatIsoUtc(stamp->instant()), "2024-01-01T11:00:00.000Z");
  EXPECT_EQ(stamp->toText(), "2024-01-01T12:00:00.000");
  const auto now = IsoStamp::localNow();
  EXPECT_FALSE(now.isUtc());
  EXPECT_EQ(IsoStamp::parse(now.toText()), now);
  EXPECT_LT(abs(now.instant() - std::chrono::system_clock::now()), 5s);
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed and not set to empty text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library read the restored variable, so later tests in this process do not keep the
  // zone set above.
  tzset();
}

}  // namespace
}  // namespace nv
