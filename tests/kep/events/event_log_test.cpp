// The event log on a real SQLite database: ids, the merge rules per field, paging with the cursor, and removal.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <tuple>

#include "events/event_log.h"
#include "state/hub_database.h"

namespace kep {
namespace {

using namespace std::chrono;

// A literal that does not parse makes value() throw, so a typo ends the test instead of yielding a
// wrong time.
UtcTime at(const char* text) { return parseDbTime(text).value(); }

HubEvent event(std::string camera, UtcTime time, std::string type = "motion", std::string source = "onvif") {
  HubEvent e;
  // The id has to be computed before camera is moved from on the next line. It depends on time and
  // camera alone, so events that differ only in type or source share an id and merge when
  // recorded.
  e.id = motionEventId(time, camera);
  e.cameraId = std::move(camera);
  e.time = time;
  e.type = std::move(type);
  e.source = std::move(source);
  return e;
}

// Each test gets a fresh in-memory database, and every change the log reports is collected in
// pushed.
class EventLogTest : public ::testing::Test {
 protected:
  EventLogTest() : db(HubDatabase::openFile(":memory:")), log(*db) {
    log.onChange = [this](const HubEvent& e) { pushed.push_back(e); };
  }
  // Declared before log on purpose of lifetime: members are built in this order and destroyed in
  // reverse, so the database exists for as long as the log that refers to it.
  std::unique_ptr<HubDatabase> db;
  EventLog log;
  std::vector<HubEvent> pushed;
};

TEST(MotionEventId, FnvOfTheKeyAndThe30SecondBucket) {
  // FNV-1a of "cam|0": computed by hand from the offset basis and prime.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The cast keeps a byte above 0x7f from being sign-extended, which would flip the upper bits of
  // the hash.
  for (char c : std::string("cam|0")) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(motionEventId(UtcTime{}, "cam"), expected);
  // 29,999 ms still falls in bucket 0, while 30,000 ms starts bucket 1 and so hashes "cam|1".
  EXPECT_EQ(motionEventId(UtcTime{} + milliseconds(29'999), "cam"), expected);
  EXPECT_NE(motionEventId(UtcTime{} + milliseconds(30'000), "cam"), expected);
  EXPECT_EQ(motionEventId(at("2026-01-01T12:00:00.100Z"), "cam").size(), 16u);
  // A character outside ASCII hashes as its UTF-16 unit, not as its UTF-8 bytes.
  std::uint64_t u = 0xcbf29ce484222325ULL;
  // The letter is the single unit 0x00e9 here but the two bytes c3 a9 in UTF-8, so hashing bytes
  // would give another id.
  for (std::uint16_t c : std::u16string(u"\u00e9|0")) u = (u ^ c) * 0x100000001b3ULL;
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(u));
  EXPECT_EQ(motionEventId(UtcTime{}, "\xc3\xa9"), expected);
}

TEST_F(EventLogTest, ASmarterTypeUpgradesMotionOnceAndTheFirstWriterKeepsTheSource) {
  // Both times lie between 12:00:00 and 12:00:30, so they share a bucket and the second record
  // merges into the first. The assertion below guards that premise.
  const UtcTime t0 = at("2026-03-01T12:00:10.000Z"), t1 = at("2026-03-01T12:00:20.000Z");
  ASSERT_EQ(motionEventId(t0, "cam"), motionEventId(t1, "cam"));
  log.record(event("cam", t0));
  HubEvent person = event("cam", t1, "person", "sidecar");
  person.labels = {"adult"};
  const HubEvent merged = log.record(person);
  EXPECT_EQ(merged.type, "person");
  EXPECT_EQ(merged.source, "onvif");
  EXPECT_EQ(merged.time, t0);
  EXPECT_EQ(merged.labels, std::vector<std::string>{"adult"});
  // Only plain motion is upgraded: once the type is "person", a later "vehicle" does not replace
  // it.
  EXPECT_EQ(log.record(event("cam", t1, "vehicle", "app")).type, "person");
  // The two arguments may be evaluated in either order. They are equal both ways because recording
  // plain motion again changes none of the stored fields.
  EXPECT_EQ(log.byId(merged.id), std::optional<HubEvent>(log.record(event("cam", t1))));
  // There were four record calls and four notifications, so a merge that alters nothing is
  // reported too.
  EXPECT_EQ(pushed.size(), 4u);
}

// Here the later, smarter event arrives first. The time moves back to the earlier one, while type
// and source stay with the row already stored.
TEST_F(EventLogTest, OppositeOrderKeepsTheEarlierTimeAndTheStoredSmarterType) {
  const UtcTime t0 = at("2026-03-01T12:00:10.000Z"), t1 = at("2026-03-01T12:00:20.000Z");
  log.record(event("cam", t1, "person", "sidecar"));
  const HubEvent merged = log.record(event("cam", t0));
  EXPECT_EQ(merged.type, "person");
  EXPECT_EQ(merged.source, "sidecar");
  EXPECT_EQ(merged.time, t0);
}

TEST_F(EventLogTest, CaptionsImagesAndBoxesAreFilledButNeverReplaced) {
  const UtcTime t = at("2026-03-01T12:00:10.000Z");
  HubEvent first = event("cam", t);
  // An empty caption counts as unset, so the note below can still fill it.
  first.caption = "";
  log.record(first);
  HubEvent note = event("cam", t, "motion", "app");
  note.caption = "the postman";
  note.imagePath = "cam/events/x.jpg";
  note.boxes = {MotionRegion{0.1, 0.1, 0.2, 0.2, 1}};
  EXPECT_EQ(log.record(note).caption, "the postman");
  HubEvent later = note;
  later.caption = "a cat";
  later.imagePath = "cam/events/y.jpg";
  later.boxes = {MotionRegion{0.5, 0.5, 0.1, 0.1, 1}};
  const HubEvent kept = log.record(later);
  EXPECT_EQ(kept.caption, "the postman");
  EXPECT_EQ(kept.imagePath, "cam/events/x.jpg");
  EXPECT_EQ(kept.boxes, note.boxes);
  // Pins the member order and the number format, such as a score of 1 written as 1.0. Empty labels
  // are left out altogether.
  EXPECT_EQ(kept.toJson().dump(), R"({"id":")" + kept.id +
                                      R"(","cameraId":"cam","time":"2026-03-01T12:00:10.000Z","type":"motion",)"
                                      R"("source":"onvif","imagePath":"cam/events/x.jpg","caption":"the postman",)"
                                      R"("boxes":[{"label":"motion","x":0.1,"y":0.1,"w":0.2,"h":0.2,"score":1.0}]})");
}

TEST_F(EventLogTest, PagesWithACursorKeepTheTotalAndOrderTiesById) {
  // Five events of one camera, two of them at one time (different cameras' keys give different ids).
  const UtcTime base = at("2026-03-01T12:00:00.000Z");
  log.record(event("cam", base + minutes(1)));
  log.record(event("cam", base + minutes(2)));
  log.record(event("a", base + minutes(3)));
  log.record(event("b", base + minutes(3)));
  log.record(event("cam", base + minutes(4)));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    // Five events at two a page make 2 + 2 + 1, newest first. The total counts the whole window on
    // every page, not what is left after the cursor.
    EventPage page = log.page(std::nullopt, base, base + hours(1), 2, cursor);
    EXPECT_EQ(page.total, 5);
    for (const auto& e : page.events) seen.push_back(e.id);
    cursor = page.nextCursor;
    ++pages;
  } while (cursor && pages < 10);
  // The loop's limit of ten keeps a cursor that does not advance from running forever; this line
  // then turns that into a failure.
  EXPECT_EQ(pages, 3);
  // The first page ends between the two events that share a time, so the cursor must carry the id
  // as well as the time, or one would be lost or repeated. Ids are hashes, hence max and min to
  // find the larger, which comes first.
  const std::string a = motionEventId(base + minutes(3), "a"), b = motionEventId(base + minutes(3), "b");
  const std::vector<std::string> expected = {motionEventId(base + minutes(4), "cam"), std::max(a, b), std::min(a, b),
                                             motionEventId(base + minutes(2), "cam"),
                                             motionEventId(base + minutes(1), "cam")};
  EXPECT_EQ(seen, expected);
  // The window: from included, to excluded; a camera filter; a cursor that is no cursor.
  EXPECT_EQ(log.page(std::nullopt, base + minutes(1), base + minutes(2), 10, std::nullopt).total, 1);
  EXPECT_EQ(log.page(std::string("cam"), base, base + hours(1), 10, std::nullopt).total, 3);
  // An empty string is a filter that matches no camera here, unlike nullopt, which means all
  // cameras.
  EXPECT_EQ(log.page(std::string(""), base, base + hours(1), 10, std::nullopt).total, 0);
  // Text with no time before the bar, or with no bar at all, is ignored and the first page is
  // returned.
  EXPECT_EQ(log.page(std::nullopt, base, base + hours(1), 10, std::string("|x")).events.size(), 5u);
  EXPECT_EQ(log.page(std::nullopt, base, base + hours(1), 10, std::string("nocursor")).events.size(), 5u);
}

TEST_F(EventLogTest, APageReadIntoAnEarlierOneReadsAsAFreshOne) {
  // A full event first, then plain ones: nothing of an event read before may stay in the one read over it.
  const UtcTime base = at("2026-03-01T12:00:00.000Z");
  HubEvent full = event("cam", base + minutes(5), "person", "sidecar");
  full.caption = "at the gate";
  full.imagePath = "events/cam/still.jpg";
  full.labels = {"adult", "child"};
  MotionRegion box;
  box.x = 0.1;
  box.y = 0.2;
  box.w = 0.3;
  box.h = 0.4;
  box.score = 1;
  full.boxes = {box};
  log.record(full);
  log.record(event("cam", base + minutes(3)));
  log.record(event("cam", base + minutes(2)));
  log.record(event("other", base + minutes(1)));
  // Kept across the loop so that every read after the first lands on top of older content.
  EventPage reused;
  // The pages hold 4, 2, 2, 0 and 1 events, so the list both shrinks and grows. In the third case
  // the cursor points at the full event and excludes it, which puts a plain event in the slot
  // where the full one was.
  for (const auto& [camera, limit, before] :
       std::vector<std::tuple<std::optional<std::string>, int, std::optional<std::string>>>{
           {std::nullopt, 10, std::nullopt},
           {std::nullopt, 2, std::nullopt},
           {std::string("cam"), 10, formatDbTime(base + minutes(5)) + "|" + full.id},
           {std::string("none"), 10, std::nullopt},
           {std::nullopt, 1, std::nullopt}}) {
    log.page(reused, camera, base, base + hours(1), limit, before);
    const EventPage fresh = log.page(camera, base, base + hours(1), limit, before);
    EXPECT_EQ(reused.events, fresh.events) << camera.value_or("all") << " " << limit;
    EXPECT_EQ(reused.total, fresh.total);
    EXPECT_EQ(reused.nextCursor, fresh.nextCursor);
  }
}

TEST_F(EventLogTest, DeletingACameraLeavesTheOthers) {
  const UtcTime t = at("2026-03-01T12:00:00.000Z");
  log.record(event("cam", t));
  log.record(event("cam", t + minutes(1)));
  log.record(event("other", t));
  // The return value is the number of rows removed.
  EXPECT_EQ(log.deleteForCamera("cam"), 2);
  EXPECT_EQ(log.page(std::nullopt, t, t + hours(1), 10, std::nullopt).total, 1);
}

TEST_F(EventLogTest, AStoredRowWithNullLabelsReadsBackWithout) {
  const UtcTime t = at("2026-03-01T12:00:00.000Z");
  // Written with SQL directly to get column values that record would not produce. Boxes that are
  // not JSON read as none, whereas broken labels make the read throw, as the next test shows.
  db->run(
      "INSERT INTO events (id, camera_id, time_utc, type, source, labels, boxes, updated_at) "
      "VALUES ('e1', 'cam', ?, 'motion', 'onvif', NULL, 'not json', ?)",
      formatDbTime(t), formatDbTime(t));
  const auto e = log.byId("e1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->labels.empty());
  EXPECT_TRUE(e->boxes.empty());
  EXPECT_FALSE(e->toJson().contains("labels"));
}

// Labels as the hub stores them read back as they were written, and a column spelt otherwise reads as the JSON
// library reads it or is refused.
TEST_F(EventLogTest, StoredLabelsReadBackWhateverTheirSpelling) {
  const UtcTime t = at("2026-03-01T12:00:00.000Z");
  const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> cases = {
      {R"([])", std::vector<std::string>{}},
      {R"(["person","car"])", std::vector<std::string>{"person", "car"}},
      {R"([ "person" , "car" ])", std::vector<std::string>{"person", "car"}},
      {R"(["a \"quoted\" one","back\\slash","tab\t","na\u00efve"])",
       std::vector<std::string>{"a \"quoted\" one", "back\\slash", "tab\t", "na\xc3\xafve"}},
      {R"(["car",])", std::nullopt},
      {R"(["car")", std::nullopt},
      {R"(["car",1])", std::nullopt},
  };
  int n = 0;
  for (const auto& [text, labels] : cases) {
    const std::string id = "e" + std::to_string(++n);
    db->run(
        "INSERT INTO events (id, camera_id, time_utc, type, source, labels, updated_at) "
        "VALUES (?, 'cam', ?, 'motion', 'onvif', ?, ?)",
        id, formatDbTime(t), text, formatDbTime(t));
    // The insert accepts the broken text, as the column is not checked on writing; the error comes
    // when the row is read.
    if (!labels) {
      EXPECT_THROW(log.byId(id), std::runtime_error) << text;
      continue;
    }
    const auto e = log.byId(id);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->labels, *labels) << text;
  }
  // What the hub writes of each list reads back the same.
  for (const auto& labels : {std::vector<std::string>{"adult", "with \"quotes\""}, std::vector<std::string>{"x"}}) {
    // n goes on from the cases above, so these cameras are cam8 and cam9. With the same time and
    // one camera name the two events would share an id and merge.
    HubEvent e = event("cam" + std::to_string(++n), t);
    e.labels = labels;
    log.record(e);
    EXPECT_EQ(log.byId(e.id)->labels, labels);
  }
}

}  // namespace
}  // namespace kep
