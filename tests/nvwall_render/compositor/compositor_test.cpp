// Composes frames on the virtual display from solid-colour textures and checks the pixels read back.
#include "nvwall_render/src/compositor/compositor.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>

#include "nvwall_render/src/display/snapshot.h"

namespace nvwall {
namespace {

using Rgb = std::array<int, 3>;
const Rgb background = {7, 11, 22};  // 0.027, 0.043, 0.086 in 8 bits
const Rgb red = {255, 0, 0};
const Rgb blue = {0, 0, 255};

// One virtual 200x100 screen (and a wide one for slivers) and the compositor, shared by the tests (llvmpipe is slow to
// start).
class Compose : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before the card is opened, so that the virtual screens already have these names and
        // sizes. The pixel coordinates in the tests depend on 200x100 and 2000x16.
        setenv("NVWALL_VIRTUAL_SCREENS", "HDMI-A-1:200x100,HDMI-A-2:2000x16", 1);
        auto card = open_card();
        ASSERT_TRUE(card) << card.error;
        card_ = new Card(std::move(*card));
        // The empty request yields the 200x100 screen; the wide one is opened by name in the
        // sliver test.
        auto screen = open_screen(*card_, {}, {}, {});
        ASSERT_TRUE(screen) << screen.error;
        screen_ = new Screen(std::move(*screen));
        auto comp = create_compositor();
        ASSERT_TRUE(comp) << comp.error;
        compositor_ = *comp;
    }

    // Builds a 16x16 texture of one colour. The values are uploaded as given, so a caller that
    // wants translucency must premultiply them. Texture calls need a current GL context, and the
    // tests call this before compose() makes the screen current, so they count on one being
    // current already.
    static std::uint32_t solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        std::vector<std::uint8_t> px;
        for (int i = 0; i < 16 * 16; ++i) px.insert(px.end(), {r, g, b, a});
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        // The default minifying filter expects mipmaps. With only level 0 uploaded the texture
        // would be incomplete and would not sample its colour.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return tex;
    }

    // Composes and reads back; pixel (x, y) counts from the top left.
    void compose(const ScreenLayers& layers, bool chrome = true) {
        // Makes the shared screen current before drawing and reading back, since a test may have
        // left another screen current.
        ASSERT_EQ(make_current(*card_, *screen_), std::nullopt);
        compose_screen(compositor_, *screen_, layers, chrome);
        frame_ = read_frame_rgb(screen_->framebuffer, screen_->width, screen_->height);
    }
    Rgb at(int x, int y) const {
        // Three bytes per pixel with no padding between rows: (50, 98) on the 200 px wide screen
        // starts at (98 * 200 + 50) * 3 = 58950.
        const std::size_t i = (static_cast<std::size_t>(y) * screen_->width + static_cast<std::size_t>(x)) * 3;
        return {frame_[i], frame_[i + 1], frame_[i + 2]};
    }
    // Allows a difference of 2 per channel, which absorbs rounding in blending and in the
    // conversion to 8 bits.
    static bool near(const Rgb& a, const Rgb& b) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > 2) return false;
        }
        return true;
    }

    // Static because gtest builds a new fixture object for each test, while the card, screen and
    // compositor are set up once for the suite. The read-back frame is per test.
    static inline Card* card_ = nullptr;
    static inline Screen* screen_ = nullptr;
    static inline Compositor compositor_{};
    std::vector<std::uint8_t> frame_;
};

// A macro rather than a function, so that a failure is reported at the line of the test. A colour
// written with braces needs its own parentheses, because the preprocessor would split it at the
// commas.
#define EXPECT_PIXEL(x, y, colour)                                                                              \
    do {                                                                                                        \
        const Rgb got = at(x, y);                                                                               \
        EXPECT_TRUE(near(got, colour)) << "(" << (x) << "," << (y) << ") is " << got[0] << " " << got[1] << " " \
                                       << got[2];                                                               \
    } while (0)

TEST_F(Compose, TwoTilesWithGapAndRoundedCorners) {
    const TileQuad tiles[] = {{0.0f, 0.0f, 0.5f, 1.0f, solid(255, 0, 0)}, {0.5f, 0.0f, 0.5f, 1.0f, solid(0, 0, 255)}};
    compose(ScreenLayers{4.0f, 10.0f, tiles, 0});
    // The left tile covers 4..96 x 4..96, the right one 104..196.
    EXPECT_PIXEL(50, 50, red);
    EXPECT_PIXEL(150, 50, blue);
    EXPECT_PIXEL(100, 50, background);  // between the tiles: 2 gaps
    EXPECT_PIXEL(1, 50, background);    // screen edge keeps one gap
    EXPECT_PIXEL(50, 98, background);
    // The arc of radius 10 is centred on (14, 14). The middle of pixel (4, 4) lies 9.5 px away on
    // both axes, about 13.4 px in all, and so falls outside. Pixel (195, 95) mirrors this at the
    // opposite corner of the right tile.
    EXPECT_PIXEL(4, 4, background);  // outside the rounded corner
    EXPECT_PIXEL(195, 95, background);
    EXPECT_PIXEL(4, 50, red);  // straight edge, away from the corners
    EXPECT_PIXEL(50, 4, red);
    EXPECT_PIXEL(14, 14, red);  // inside the arc
}

// With no gap and no radius the tiles must meet at x = 100 without a background column or an
// overlap, and fill the outermost pixels of the screen.
TEST_F(Compose, NoGapNoRadiusCoversExactly) {
    const TileQuad tiles[] = {{0.0f, 0.0f, 0.5f, 1.0f, solid(255, 0, 0)}, {0.5f, 0.0f, 0.5f, 1.0f, solid(0, 0, 255)}};
    compose(ScreenLayers{0.0f, 0.0f, tiles, 0});
    EXPECT_PIXEL(0, 0, red);
    EXPECT_PIXEL(99, 99, red);
    EXPECT_PIXEL(100, 0, blue);
    EXPECT_PIXEL(199, 99, blue);
}

// Taking a gap of 4 from both sides of a 2 px tile would leave -6 px. The tile keeps its width
// instead and only its left edge moves in by the gap.
TEST_F(Compose, TileNarrowerThanTwoGapsStaysAsASliver) {
    // On the 2000 px wide screen a sliver of 0.001 is 2 px: x = 0.5 + 4/2000 gives columns 1004 and 1005.
    const std::string names[] = {screen_->name};
    const std::uint32_t crtcs[] = {screen_->crtc};
    auto wide = open_screen(*card_, ScreenRequest{"HDMI-A-2", {}, true}, names, crtcs);
    ASSERT_TRUE(wide) << wide.error;
    // compose() is tied to the shared screen, so this test makes the wide one current itself
    // before it draws and reads back.
    ASSERT_EQ(make_current(*card_, *wide), std::nullopt);
    const TileQuad tiles[] = {{0.5f, 0.0f, 0.001f, 1.0f, solid(255, 0, 0)}};
    compose_screen(compositor_, *wide, ScreenLayers{4.0f, 0.0f, tiles, 0}, true);
    const auto rgb = read_frame_rgb(wide->framebuffer, wide->width, wide->height);
    // Samples row 8, halfway down the 16 rows; the fixed 2000 must match the width given in the
    // suite setup.
    auto pixel = [&](std::size_t x) {
        return Rgb{rgb[(8 * 2000 + x) * 3], rgb[(8 * 2000 + x) * 3 + 1], rgb[(8 * 2000 + x) * 3 + 2]};
    };
    EXPECT_TRUE(near(pixel(1004), red));
    EXPECT_TRUE(near(pixel(1001), background));
    EXPECT_TRUE(near(pixel(1007), background));
    switch_off(*card_, std::move(*wide));
}

TEST_F(Compose, ChromeBlendsOverTheTilesAndIsNeverRounded) {
    const TileQuad tiles[] = {{0.0f, 0.0f, 1.0f, 1.0f, solid(255, 0, 0)}};
    // Premultiplied half-transparent blue over the whole screen.
    const std::uint32_t chrome = solid(0, 0, 128, 128);
    compose(ScreenLayers{0.0f, 10.0f, tiles, chrome});
    // Premultiplied blending adds the chrome to the tile scaled by 1 - 128/255: red becomes 255 *
    // 127/255 = 127 and blue is 128. At the corner the background shows through in the same way:
    // 22 * 127/255 + 128 gives 139.
    EXPECT_PIXEL(100, 50, (Rgb{127, 0, 128}));
    EXPECT_PIXEL(0, 0, (Rgb{3, 5, 139}));  // tile corner rounded away; chrome corner not
    // The same layers with chrome switched off must show the bare tile, although the chrome
    // texture is still set.
    compose(ScreenLayers{0.0f, 10.0f, tiles, chrome}, false);
    EXPECT_PIXEL(100, 50, red);
}

// A texture of varied colours, so that any difference in sampling between the two paths shows.
std::uint32_t noise_texture(std::uint32_t seed, bool translucent) {
    std::vector<std::uint8_t> px;
    std::uint32_t x = seed;
    for (int i = 0; i < 64 * 64; ++i) {
        // The unsigned multiplication wraps at 32 bits by definition, so a seed gives the same
        // texture on each run.
        x = x * 1664525u + 1013904223u;
        const std::uint8_t a = translucent ? static_cast<std::uint8_t>(x >> 24) : 255;
        // The colours come from the three low bytes and alpha from the top one. Multiplying by
        // alpha keeps the texture premultiplied: a channel of 200 at alpha 128 becomes 100. Opaque
        // textures keep their values, since a is 255.
        for (int c = 0; c < 3; ++c) px.push_back(static_cast<std::uint8_t>(((x >> (8 * c)) & 0xff) * a / 255));
        px.push_back(a);
    }
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return tex;
}

TEST_F(Compose, CornerShaderOnlyOnTheCornersGivesTheSamePixels) {
    const std::uint32_t a = noise_texture(1, false), b = noise_texture(2, true), chrome = noise_texture(3, true);
    // The cases cover fractional edges, a translucent tile over another, a radius below one pixel,
    // a negative gap and no radius. With gap 4 and radius 30 the left tile is 0.3 * 200 - 8 = 52
    // px wide, less than the 60 px its two corners need.
    struct Case {
        float gap, radius;
        std::vector<TileQuad> tiles;
    } cases[] = {
        {4.0f, 10.0f, {{0.0f, 0.0f, 0.5f, 1.0f, a}, {0.5f, 0.0f, 0.5f, 1.0f, b}}},
        {2.7f, 7.3f, {{0.013f, 0.021f, 0.611f, 0.777f, a}, {0.33f, 0.41f, 0.5f, 0.55f, b}}},
        {0.0f, 0.5f, {{0.1f, 0.1f, 0.8f, 0.8f, b}}},
        {4.0f, 30.0f, {{0.0f, 0.0f, 0.3f, 0.6f, a}, {0.3f, 0.0f, 0.7f, 1.0f, b}}},  // corners meet: whole quad
        {-2.0f, 10.0f, {{0.2f, 0.2f, 0.45f, 0.5f, a}}},
        {4.0f, 0.0f, {{0.0f, 0.0f, 1.0f, 1.0f, a}}},
    };
    for (const auto& c : cases) {
        ScreenLayers layers{c.gap, c.radius, c.tiles, chrome};
        ASSERT_EQ(make_current(*card_, *screen_), std::nullopt);
        compose_screen_whole(compositor_, *screen_, layers, true);
        // Copied out before the second pass, which draws into the same framebuffer.
        const auto whole = read_frame_rgb(screen_->framebuffer, screen_->width, screen_->height);
        compose_screen(compositor_, *screen_, layers, true);
        const auto split = read_frame_rgb(screen_->framebuffer, screen_->width, screen_->height);
        ASSERT_EQ(whole.size(), split.size());
        std::size_t differing = 0;
        // Counts differing bytes, not pixels, and without the tolerance of near(): both paths must
        // agree exactly.
        for (std::size_t i = 0; i < whole.size(); ++i) differing += whole[i] != split[i] ? 1 : 0;
        EXPECT_EQ(differing, 0u) << "gap " << c.gap << " radius " << c.radius;
    }
}

}  // namespace
}  // namespace nvwall
