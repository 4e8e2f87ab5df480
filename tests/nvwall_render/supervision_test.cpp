#include "nvwall_render/src/supervision.h"

#include <gtest/gtest.h>

#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

using namespace std::chrono_literals;

struct Lines {
    std::vector<std::string> lines;
    Lines() {
        set_log_sink([this](const std::string& l) { lines.push_back(l); });
    }
    ~Lines() { set_log_sink({}); }
};

TEST(ReopenQueue, FifoNoDuplicatesAndSpacedLoads) {
    ReopenQueue q;
    q.queue_tile(3);
    q.queue_tile(1);
    q.queue_tile(3);
    EXPECT_EQ(q.size(), 2u);
    auto t0 = Clock::now();
    EXPECT_EQ(q.take_due(t0), 3u);
    EXPECT_EQ(q.take_due(t0 + 399ms), std::nullopt);
    EXPECT_EQ(q.take_due(t0 + 400ms), 1u);
    EXPECT_EQ(q.take_due(t0 + 2s), std::nullopt);
}

TEST(CountFrame, FramesWithinHalfASecondOfALoadDoNotCount) {
    auto t0 = Clock::now();
    auto b = TileBook::fresh(t0);
    b.watchdog_reopens = 2;
    count_frame(b, t0 + 300ms);
    EXPECT_EQ(b.frames, 0u);
    EXPECT_EQ(b.watchdog_reopens, 2u);
    count_frame(b, t0 + 500ms);
    EXPECT_EQ(b.frames, 1u);
    EXPECT_EQ(b.watchdog_reopens, 0u);
    EXPECT_EQ(b.last_frame, t0 + 500ms);
}

TEST(ShownLinks, AgeOfLastFrameTable) {
    auto t0 = Clock::now();
    struct Case {
        const char* link;
        std::chrono::milliseconds age;
        const char* shown;
    };
    const Case cases[] = {
        {"", 9999ms, ""},    {"", 10s, "reconnecting"}, {"ok", 44999ms, "reconnecting"},
        {"ok", 45s, "down"}, {"down", 1s, "down"},      {"signInRefused", 60s, "signInRefused"},
    };
    for (const auto& c : cases) {
        StateEntry info{c.link, true, false};
        auto book = TileBook::fresh(t0);
        auto shown = shown_links(std::span(&info, 1), std::span(&book, 1), true, t0 + c.age);
        EXPECT_EQ(shown[0].link, c.shown) << c.link << " " << c.age.count();
        EXPECT_TRUE(shown[0].motion);
    }
    StateEntry info{"", false, false};
    auto book = TileBook::fresh(t0);
    EXPECT_EQ(shown_links(std::span(&info, 1), std::span(&book, 1), false, t0 + 60s)[0].link, "");
}

TEST(WatchFrames, FirstReopenAfter15sThenEvery30s) {
    Lines log;
    ReopenQueue q;
    auto t0 = Clock::now();
    auto book = TileBook::fresh(t0);
    std::vector<WatchedTile> tiles{{"Porch", 7, book}};
    watch_frames(tiles, q, t0 + 14s);
    EXPECT_TRUE(q.empty());
    watch_frames(tiles, q, t0 + 15s);
    EXPECT_TRUE(q.contains(7));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "wall: Porch has had no frames for 15s, reopening it");
    watch_frames(tiles, q, t0 + 16s);  // already queued
    EXPECT_EQ(log.lines.size(), 1u);
    ASSERT_TRUE(q.take_due(t0 + 16s));
    book.last_load = t0 + 16s;
    watch_frames(tiles, q, t0 + 45s);
    EXPECT_TRUE(q.empty());
    watch_frames(tiles, q, t0 + 46s);
    EXPECT_TRUE(q.contains(7));
    EXPECT_EQ(book.watchdog_reopens, 2u);
}

TEST(CheckLatency, BehindSpeedUpAndBack) {
    Lines log;
    TileBook b;
    using A = LatencyAction;
    struct Step {
        std::optional<double> buffered;
        A action;
    };
    const Step steps[] = {
        {9.0, A::none}, {9.0, A::reopen},       {9.0, A::none},     {3.0, A::speed_up}, {3.0, A::none},
        {1.2, A::none}, {1.1, A::speed_normal}, {8.0, A::speed_up}, {8.0, A::none},     {std::nullopt, A::none},
    };
    for (const auto& s : steps) EXPECT_EQ(check_tile_latency(b, s.buffered, "Gate"), s.action);
    TileBook fresh;
    EXPECT_EQ(check_tile_latency(fresh, 2.5, "Gate"), A::none);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "wall: Gate is 9.0s behind, reopening at the live edge");
}

TEST(EngineWatch, FirstValueOnlyArms) {
    EngineWatch w;
    EXPECT_FALSE(w.restarted(5));
    EXPECT_FALSE(w.restarted(std::nullopt));
    EXPECT_FALSE(w.restarted(5));
    EXPECT_TRUE(w.restarted(6));
    EXPECT_FALSE(w.restarted(6));
}

TEST(IsLocalUrl, Table) {
    struct Case {
        const char* url;
        bool local;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:8554/cam", true},
        {"rtsp://user:pa@ss@127.0.0.1/cam", true},
        {"rtsp://[::1]:8554/cam", true},
        {"rtsp://localhost/cam", true},
        {"rtsp://LOCALHOST/cam", false},
        {"rtsp://localhost.example.com/cam", false},
        {"rtsp://10.0.0.2/cam", false},
        {"rtsp://127./x", true},
        {"rtsp://127/x", false},
        {"127.0.0.1/cam", false},
        {"rtsp://evil.com/?127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace nvwall
