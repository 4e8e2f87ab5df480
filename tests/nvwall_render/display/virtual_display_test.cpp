// The display API on the virtual card: screens, presenting, flips through the event descriptor, the
// display self-test, and PPM files of the read-back frame.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/display/snapshot.h"

namespace nvwall {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing image shows up in the size
// check.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path temp_dir() {
    std::string templ = (fs::temp_directory_path() / "nvwall-display-XXXXXX").string();
    // mkdtemp writes the generated name over the X's, so it needs the string's own writable
    // buffer. The returned path is a copy and outlives it.
    return mkdtemp(templ.data());
}

// The description is a list of name:WIDTHxHEIGHT entries, where "off" in place of the size makes a
// connector without a screen and a trailing ":stuck" one whose flips never complete. open_card
// takes it from the environment, so it is set first.
Card open_virtual(const char* screens) {
    setenv("NVWALL_VIRTUAL_SCREENS", screens, 1);
    auto card = open_card();
    // The ASSERT macros need a function that returns void, so the failure is recorded this way
    // here.
    if (!card) ADD_FAILURE() << card.error;
    return std::move(*card);
}

TEST(VirtualDisplay, TwoScreensPresentAndFlipThroughTheEventDescriptor) {
    Card card = open_virtual("HDMI-A-1:320x200,HDMI-A-2:off,DP-1:64x48");
    // GL is not loaded with the card; the first open_screen does that and fills in the texture
    // limit checked below.
    ASSERT_TRUE(card.gl_loaded == false);
    auto first = open_screen(card, ScreenRequest{"dp-1", {}, true}, {}, {});
    ASSERT_TRUE(first) << first.error;
    EXPECT_EQ(first->name, "DP-1");
    EXPECT_EQ(first->width, 64u);
    EXPECT_TRUE(card.gl_loaded);
    EXPECT_GE(card.max_texture_size, 2048);

    // Names and CRTCs in use are handed over by the caller on each call; this is how the second
    // screen gets another connector and another CRTC.
    const std::string names[] = {first->name};
    const std::uint32_t crtcs[] = {first->crtc};
    auto second = open_screen(card, ScreenRequest{}, names, crtcs);
    ASSERT_TRUE(second) << second.error;
    EXPECT_EQ(second->name, "HDMI-A-1");
    EXPECT_NE(second->crtc, first->crtc);
    // An "off" connector exists but is not connected, so a binding request for it fails with that
    // message and not with an unknown name.
    auto asleep = open_screen(card, ScreenRequest{"HDMI-A-2", {}, true}, names, crtcs);
    EXPECT_EQ(asleep.error, "HDMI-A-2 is not connected");

    Screen* both[] = {&*first, &*second};
    // The first present sets the CRTC: no flip to wait for.
    for (Screen* s : both) {
        ASSERT_EQ(make_current(card, *s), std::nullopt);
        ASSERT_EQ(present(card, *s), std::nullopt);
        EXPECT_TRUE(s->crtc_set);
        EXPECT_TRUE(s->front);
        EXPECT_FALSE(s->pending);
    }
    // Later presents flip; the completions arrive on the event descriptor.
    for (Screen* s : both) ASSERT_EQ(present(card, *s), std::nullopt);
    // Both flips are now under way at once, and the single wait below has to complete the two of
    // them.
    EXPECT_TRUE(first->pending && second->pending);
    // The descriptor becomes readable when a flip completes, so a caller can poll it along with
    // other descriptors.
    pollfd p{event_fd(card), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    // Both ids are read before the wait, because a completed flip moves the pending buffer to the
    // front and leaves pending empty.
    const std::uint32_t old_front = first->front->fb_id;
    const std::uint32_t new_front = first->pending->fb_id;
    wait_for_flips(card, both);
    for (Screen* s : both) {
        EXPECT_FALSE(s->pending);
        EXPECT_FALSE(s->failure);
    }
    // The buffers must differ, or the next check would also pass if no flip had happened.
    EXPECT_NE(old_front, new_front);
    EXPECT_EQ(first->front->fb_id, new_front);
    // Nothing pending: the wait returns at once, and the descriptor is drained.
    EXPECT_LT(wait_for_flips(card, both), 100u);
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    // The screen is moved in, so it must not be used afterwards. Once both are off, the card no
    // longer points to a surface.
    switch_off(card, std::move(*first));
    switch_off(card, std::move(*second));
    EXPECT_EQ(card.current_surface, nullptr);
}

// The wait runs in real time, so this test takes about ten seconds.
TEST(VirtualDisplay, FlipThatNeverComesFailsTheScreenAfterTenSeconds) {
    Card card = open_virtual("HDMI-A-1:32x32:stuck,HDMI-A-2:32x32");
    auto stuck = open_screen(card, ScreenRequest{"HDMI-A-1", {}, true}, {}, {});
    ASSERT_TRUE(stuck) << stuck.error;
    const std::string names[] = {stuck->name};
    const std::uint32_t crtcs[] = {stuck->crtc};
    auto fine = open_screen(card, ScreenRequest{"HDMI-A-2", {}, true}, names, crtcs);
    ASSERT_TRUE(fine) << fine.error;
    Screen* both[] = {&*stuck, &*fine};
    // The first round sets the CRTCs and leaves nothing pending; the second starts the flips that
    // the wait is about.
    for (int frame = 0; frame < 2; ++frame) {
        for (Screen* s : both) ASSERT_EQ(present(card, *s), std::nullopt);
    }
    // The result is the time waited in milliseconds. One stuck screen holds the call up to the
    // limit, but the other's flip is still completed within it.
    const std::uint64_t waited = wait_for_flips(card, both);
    EXPECT_GE(waited, 10000u);
    EXPECT_LT(waited, 11000u);
    // The failure is recorded on the screen itself, so a caller has to look at each screen after
    // the wait.
    EXPECT_EQ(stuck->failure, "no page flip on HDMI-A-1 for 10s");
    EXPECT_TRUE(stuck->pending);  // stays until the screen is switched off
    EXPECT_EQ(fine->failure, std::nullopt);
    EXPECT_FALSE(fine->pending);
    switch_off(card, std::move(*stuck));
    switch_off(card, std::move(*fine));
}

TEST(VirtualDisplay, BadDescriptionIsAnError) {
    setenv("NVWALL_VIRTUAL_SCREENS", "HDMI-A-1:1920by1080", 1);
    auto card = open_card();
    ASSERT_FALSE(card);
    // The error must quote the faulty entry, so that a user can find it in a longer description.
    EXPECT_NE(card.error.find("HDMI-A-1:1920by1080"), std::string::npos) << card.error;
}

TEST(VirtualDisplay, SelfTestPaintsNinetyFrames) {
    setenv("NVWALL_VIRTUAL_SCREENS", "HDMI-A-1:64x36", 1);
    // The self-test reports on stderr, which is captured so that its lines can be checked; the
    // capture ends before the first expectation.
    testing::internal::CaptureStderr();
    const int status = selftest_display();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("display open: 64x36\n"), std::string::npos) << err;
    EXPECT_NE(err.find("painted 90 frames\n"), std::string::npos) << err;
}

TEST(Snapshot, CaptureOfTheDefaultScreenIsAnExactPpm) {
    // Earlier tests in the same process leave the variable set. Without it the card has a default
    // screen of 1920x1080.
    unsetenv("NVWALL_VIRTUAL_SCREENS");
    auto card = open_card();
    ASSERT_TRUE(card) << card.error;
    auto screen = open_screen(*card, {}, {}, {});
    ASSERT_TRUE(screen) << screen.error;
    ASSERT_EQ(screen->width, 1920u);
    ASSERT_EQ(screen->height, 1080u);

    // Top row red, everything below blue (GL's rows count from the bottom).
    glBindFramebuffer(GL_FRAMEBUFFER, screen->framebuffer);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // A clear respects the scissor box, so only GL row 1079, the top one, turns red.
    glScissor(0, 1079, 1920, 1);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The scissor state belongs to the context and would limit later clears too.
    glDisable(GL_SCISSOR_TEST);

    const fs::path dir = temp_dir();
    const fs::path file = dir / "wall.ppm";
    // An empty result means success; a failure comes back as text.
    ASSERT_EQ(write_ppm(file.string(), screen->framebuffer, screen->width, screen->height), std::nullopt);
    const std::string bytes = read_file(file);
    const std::string header = "P6\n1920 1080\n255\n";
    // A header of 17 bytes and three bytes per pixel: 17 + 6220800 = 6220817.
    ASSERT_EQ(bytes.size(), header.size() + 1920u * 1080u * 3u);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    // Red here proves that the rows were turned over, because GL hands out the blue bottom row
    // first.
    EXPECT_EQ(bytes.substr(header.size(), 3), std::string("\xff\x00\x00", 3));             // top left
    // One row is 1920 * 3 = 5760 bytes, so this is the first pixel of the second row. It guards
    // against a red area of more than one row.
    EXPECT_EQ(bytes.substr(header.size() + 1920 * 3, 3), std::string("\x00\x00\xff", 3));  // second row
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\x00\x00\xff", 3));             // bottom right

    // A folder that does not exist: the caller is told, and no file appears.
    const fs::path missing = dir / "no-such-folder" / "wall.ppm";
    auto failed = write_ppm(missing.string(), screen->framebuffer, screen->width, screen->height);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("No such file or directory (os error 2)"), std::string::npos) << *failed;
    // The missing parent folder must not have been created on the way either, since the file could
    // then exist.
    EXPECT_FALSE(fs::exists(missing));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace nvwall
