// The full-screen setup card: the lockup with the word "HUB", headline, subtitle, the QR code drawn from the
// card's module rows (or a busy spinner), the URL and a small body text, in device pixels of the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <cairo.h>

#include "nvwall_render/src/chrome/chrome.h"

namespace nvwall {

// The lockup image built into the program: a 1440 x 480 PNG.
std::span<const unsigned char> lockup_png();

// Makes the layer's lockup at the height the card needs, unless it has that height or failed before.
void prepare_lockup(ChromeLayer& layer, const SetupSpec& card);

// Draws the card over everything on an unscaled context.
void draw_setup_card(cairo_t* cr, ChromeLayer& layer, const SetupSpec& card, const ChromeTexts& texts, int phase);

// Where the QR code goes on a screen; none without rows, with an empty first row or a zero-sized screen.
struct QrPlace {
    int module = 0;  // m, pixels
    int side = 0;    // S = (n + 8) * m
    int left = 0, top = 0;
};
std::optional<QrPlace> qr_place(const SetupSpec& card, std::int32_t width, std::int32_t height);

// The wanted lockup height for a screen height.
int lockup_height(const SetupSpec& card, std::int32_t height);

}  // namespace nvwall
