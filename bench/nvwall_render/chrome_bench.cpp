// Cost of one overlay redraw with its upload, and of a call whose redraw key is unchanged, on a virtual
// 1920x1080 screen with 16 named tiles in mixed states; and the composition of four tiles and the overlay with
// the corner shader on the corner squares only against the shader over every pixel (llvmpipe; set
// LP_NUM_THREADS to compare runs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <GLES2/gl2.h>

#include "nvwall_render/src/chrome/chrome.h"
#include "nvwall_render/src/chrome/setup_card.h"
#include "nvwall_render/src/compositor/compositor.h"
#include "nvwall_render/src/display/display.h"

namespace nvwall {
namespace {

// The one scene the benchmarks share. Tiles and states are filled in step, so entry i of states
// belongs to entry i of tiles; add to both or to neither.
struct Wall {
    Card card;
    Screen screen;
    std::vector<TileSpec> tiles;
    std::vector<StateEntry> states;
    ChromeTexts texts;
};

// The function-local static runs the lambda once, on the first call. The object is never deleted,
// so the card and the screen stay open until the process ends. Each benchmark calls this before
// its first GL call, because GL needs a current context and nothing else here opens a screen.
Wall& wall() {
    static Wall* w = [] {
        // Set before the card and screen are opened, and the final 1 replaces a value already in
        // the environment, so the size stays equal to the 1920x1080 that layer_for uses.
        setenv("NVWALL_VIRTUAL_SCREENS", "HDMI-A-1:1920x1080", 1);
        auto card = open_card();
        if (!card) std::abort();
        // The card moves to its final place first; the screen is then opened from w->card, not
        // from the emptied local.
        auto* w = new Wall{std::move(*card), {}, {}, {}, {}};
        auto screen = open_screen(w->card, {}, {}, {});
        if (!screen) std::abort();
        w->screen = std::move(*screen);
        const char* links[] = {"ok", "reconnecting", "down", "signInRefused"};
        for (int i = 0; i < 16; ++i) {
            TileSpec t;
            t.name = "Camera " + std::to_string(i + 1);
            t.ip = "192.168.1." + std::to_string(20 + i);
            // Fractions of the screen on a 4 by 4 grid. The row i / 4 is an integer division on
            // purpose: i = 6 gives x = 0.5 and y = 0.25.
            t.x = (i % 4) / 4.0;
            t.y = (i / 4) / 4.0;
            t.w = t.h = 0.25;
            w->tiles.push_back(t);
            // The cycles of 4, 3 and 2 repeat together only after 12 tiles; i = 5 gives
            // "reconnecting", false, false.
            w->states.push_back(StateEntry{links[i % 4], i % 3 == 0, i % 2 == 0});
        }
        w->texts.notice = "Recording paused: the disk is full";
        return w;
    }();
    return *w;
}

// Each call creates a texture that the caller must give back with release_chrome_texture.
ChromeLayer layer_for() {
    ChromeLayer layer;
    layer.width = 1920;
    layer.height = 1080;
    layer.gap = 4;
    layer.radius = 10;
    layer.texture = create_chrome_texture(1920, 1080);
    return layer;
}

void redraw_and_upload(benchmark::State& state, bool card) {
    Wall& w = wall();
    ChromeLayer layer = layer_for();
    SetupSpec setup;
    setup.url = "https://norvalight.local:8443/#setup=token";
    setup.headline = "Set up this Hub";
    setup.modules.assign(29, std::string(29, '1'));
    ChromeInputs in{w.tiles, w.states, {}, 12.5, 0.8, card ? &setup : nullptr, &w.texts};
    for (auto _ : state) {
        layer.key.clear();  // forces the redraw a new second brings
        draw_chrome(layer, in);
        // Waits until GL has carried out the work, so that it falls inside the measured pass and
        // is not left queued.
        glFinish();
    }
    release_chrome_texture(layer);
}

void BM_RedrawAndUpload16Tiles(benchmark::State& state) { redraw_and_upload(state, false); }
void BM_RedrawAndUploadSetupCard(benchmark::State& state) { redraw_and_upload(state, true); }

void BM_UnchangedKey(benchmark::State& state) {
    Wall& w = wall();
    ChromeLayer layer = layer_for();
    ChromeInputs in{w.tiles, w.states, {}, 12.5, 0.8, nullptr, &w.texts};
    // Drawn once outside the timed loop, so that every timed call finds the key already set.
    draw_chrome(layer, in);
    for (auto _ : state) draw_chrome(layer, in);
    release_chrome_texture(layer);
}

void compose(benchmark::State& state, bool whole) {
    Wall& w = wall();
    static Compositor comp = *create_compositor();
    std::vector<GLuint> textures(4);
    glGenTextures(4, textures.data());
    std::vector<TileQuad> quads;
    for (int i = 0; i < 4; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // The default minifying filter needs mipmaps, and these textures have one level only, so
        // without this line they would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // A null pointer reserves the storage without filling it. 960x540 is half the screen each
        // way, as is each quad.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 960, 540, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        quads.push_back(TileQuad{(i % 2) * 0.5f, (i / 2) * 0.5f, 0.5f, 0.5f, textures[i]});
    }
    ChromeLayer layer = layer_for();
    ScreenLayers layers{4.0f, 10.0f, quads, layer.texture};
    for (auto _ : state) {
        // Both ways get the same arguments, so a difference in time comes from the composition
        // alone.
        if (whole) {
            compose_screen_whole(comp, w.screen, layers, true);
        } else {
            compose_screen(comp, w.screen, layers, true);
        }
        glFinish();
    }
    glDeleteTextures(4, textures.data());
    release_chrome_texture(layer);
}

void BM_ComposeCornersOnly(benchmark::State& state) { compose(state, false); }
void BM_ComposeShaderEverywhere(benchmark::State& state) { compose(state, true); }

BENCHMARK(BM_ComposeCornersOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeShaderEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawAndUpload16Tiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawAndUploadSetupCard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nvwall
