#include "nvwall_render/src/redact.h"

#include <gtest/gtest.h>

namespace nvwall {
namespace {

TEST(Redact, HidesUserInfoOfEveryUrl) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"tile a: rtsp://admin:secret@10.0.0.5:554/live", "tile a: rtsp://<redacted>@10.0.0.5:554/live"},
        {"rtsp://u:p@a/x and http://v:q@b?c=1", "rtsp://<redacted>@a/x and http://<redacted>@b?c=1"},
        {"rtsp://us@er:p@ss@host/x", "rtsp://<redacted>@host/x"},
        {"rtsp://127.0.0.1:8554/cam", "rtsp://127.0.0.1:8554/cam"},
        {"no url here: a@b", "no url here: a@b"},
        {"://odd", "://odd"},
        {"bad\nline\x1b", "bad?line?"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nvwall
