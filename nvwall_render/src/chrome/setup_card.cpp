/*
 * Decodes the built-in lockup PNG when the height it is needed at changes, and paints the setup
 * card around it. prepare_lockup keeps a scaled copy in the layer and draw_setup_card paints
 * whatever copy it finds there, so the first has to run before the second for the image to show.
 * Both take the size from lockup_height, and qr_place alone decides where the code goes. Text and
 * spinner sit at fractions of the screen height; the URL and body hang below the area that holds
 * the code or the spinner.
 */
#include "nvwall_render/src/chrome/setup_card.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

// Read cursor over the PNG bytes. offset moves only after a read has passed its bounds check, so
// it never exceeds data.size() and the subtraction there cannot wrap.
struct LockupReader {
    std::span<const unsigned char> data;
    std::size_t offset = 0;
};

cairo_status_t read_lockup_bytes(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<LockupReader*>(closure);
    if (length > r->data.size() - r->offset) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->offset, length);
    r->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

// Casting a double outside the int range is undefined, so the value is clamped first; NaN would
// pass through clamp and becomes 0.
int to_int(double v) {
    if (!(v == v)) return 0;
    return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// Halves go away from zero on both sides: -2.5 gives -3, where floor(v + 0.5) alone would give -2.
double round_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

int lockup_height(const SetupSpec& card, std::int32_t height) {
    // A headline leaves less room: on a 1080 pixel high screen the lockup is 81 pixels with one
    // and 119 (from 118.8) without.
    const double f = card.headline.empty() ? 0.11 : 0.075;
    return std::max(12, to_int(round_away(f * std::max(height, 1))));
}

void prepare_lockup(ChromeLayer& layer, const SetupSpec& card) {
    if (layer.lockup_failed) return;
    const int h = lockup_height(card, layer.height);
    // The height is enough to recognise a usable copy, because the width is always three times the
    // height.
    if (layer.lockup && cairo_image_surface_get_height(layer.lockup) == h) return;

    LockupReader reader{lockup_png(), 0};
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read_lockup_bytes, &reader);
    cairo_surface_t* scaled = nullptr;
    // cairo reports a failed decode through the surface's status, not a null pointer.
    bool ok = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
              cairo_surface_get_type(image) == CAIRO_SURFACE_TYPE_IMAGE && cairo_image_surface_get_width(image) > 0 &&
              cairo_image_surface_get_height(image) > 0;
    if (ok) {
        scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, to_int(3.0 * h), h);
        ok = cairo_surface_status(scaled) == CAIRO_STATUS_SUCCESS;
    }
    if (ok) {
        cairo_t* cr = cairo_create(scaled);
        // The scale has to be set before the source, which is fixed to the transform in force when
        // it is set. For h = 81 a 1440 x 480 image is scaled by 0.16875 both ways to 243 x 81.
        cairo_scale(cr, 3.0 * h / cairo_image_surface_get_width(image),
                    static_cast<double>(h) / cairo_image_surface_get_height(image));
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
        // Beyond the image the edge pixels repeat, so the filter does not blend transparency into
        // the border.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_paint(cr);
        ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
        cairo_surface_flush(scaled);
    }
    cairo_surface_destroy(image);
    // The old copy goes even when the new one failed, since it has the wrong height for this card.
    if (layer.lockup) cairo_surface_destroy(layer.lockup);
    layer.lockup = nullptr;
    if (!ok) {
        if (scaled) cairo_surface_destroy(scaled);
        layer.lockup_failed = true;
        log_line("chrome: the lockup did not decode; cards are drawn without it");
        return;
    }
    layer.lockup = scaled;
}

std::optional<QrPlace> qr_place(const SetupSpec& card, std::int32_t width, std::int32_t height) {
    const std::size_t n = card.modules.size();
    if (n == 0 || width <= 0 || height <= 0 || card.modules.front().empty()) return std::nullopt;
    const double H = height;
    // The 8 extra cells are a quiet zone of four modules on each side.
    const double cells = static_cast<double>(n) + 8;
    // With 25 rows on 1920 x 1080 there are 33 cells: 475.2 / 33 floors to 14, and since 33 * 15 =
    // 495 still fits in half the height, m becomes 15. That gives side 495, left 712 and top 324.
    double m = std::floor(0.44 * H / cells);
    if (cells * (m + 1) <= H / 2) m += 1;
    // On a very low screen one pixel per module wins over fitting, so the code may reach past the
    // edges.
    m = std::max(m, 1.0);
    QrPlace q;
    q.module = to_int(m);
    q.side = to_int(cells * m);
    q.left = to_int(std::floor((width - cells * m) / 2));
    q.top = to_int(std::floor(0.3 * H));
    return q;
}

void draw_setup_card(cairo_t* cr, ChromeLayer& layer, const SetupSpec& card, const ChromeTexts& texts, int phase) {
    const double W = layer.width, H = layer.height;
    cairo_set_source_rgb(cr, 0.03, 0.04, 0.09);
    cairo_rectangle(cr, 0, 0, W, H);
    cairo_fill(cr);
    Language lang = language_for_locale(texts.locale);

    const bool headline = !card.headline.empty();
    if (layer.lockup && cairo_surface_status(layer.lockup) == CAIRO_STATUS_SUCCESS) {
        const double h = lockup_height(card, layer.height);
        const double g = headline ? 0.085 : 0.135;
        const double x = std::floor((std::max(W, 1.0) - 3 * h) / 2);
        // The lockup's centre, not its top, lies at the fraction g of the height.
        const double y = round_away(std::max(H, 1.0) * g - h / 2);
        cairo_set_source_surface(cr, layer.lockup, x, y);
        cairo_paint(cr);

        // The wordmark in the lower right corner of the lockup's box, letter by letter.
        const double u = h / 40;
        static const char* wordmark_letters[] = {"H", "U", "B"};
        std::vector<Layout> letters;
        double total = 0;
        for (const char* l : wordmark_letters) {
            letters.push_back(layout_text(cr, l, "JetBrains Mono", 8, 8 * u, nullptr));
            total += logical_width(letters.back().get()) + 0.6 * u;
        }
        // total counts a gap of 0.6 u after the last letter too, so the word ends 5.6 u before the
        // box's right edge, 11.2 pixels for h = 80.
        double lx = x + 3 * h - 5 * u - total;
        cairo_set_source_rgb(cr, 0.498, 0.878, 0.627);
        for (const auto& letter : letters) {
            const double base = pango_layout_get_baseline(letter.get()) / static_cast<double>(PANGO_SCALE);
            cairo_move_to(cr, lx, y + 34.9 * u - base);
            pango_cairo_show_layout(cr, letter.get());
            lx += logical_width(letter.get()) + 0.6 * u;
        }
    }

    // A drawable code wins over busy; the spinner appears only when there is none.
    const auto qr = qr_place(card, layer.width, layer.height);
    double area_top, area_height;
    if (qr) {
        area_top = qr->top;
        area_height = qr->side;
    } else if (card.busy) {
        area_top = 0.31 * H;
        area_height = 0.26 * H;
    } else {
        area_top = 0.30 * H;
        area_height = 0.44 * H;
    }

    if (headline) show_layout(cr, card.headline, "Inter", lang.get(), W / 2, 0.19 * H, 0.052 * H, 1.0);
    std::string subtitle;
    // A subtitle that is present but empty suppresses the line, while a blank scan prompt falls
    // through to the built-in sentence.
    if (card.subtitle) {
        subtitle = *card.subtitle;
    } else if (texts.scan_prompt && !trim_space(*texts.scan_prompt).empty()) {
        subtitle = *texts.scan_prompt;
    } else {
        subtitle = "Point your phone's camera at the code to set it up";
    }
    if (!subtitle.empty()) show_layout(cr, subtitle, "Inter", lang.get(), W / 2, 0.25 * H, 0.024 * H, 0.8);

    if (qr) {
        const double m = qr->module, S = qr->side, x = qr->left, y = qr->top;
        cairo_set_source_rgb(cr, 1, 1, 1);
        // The rounding stays within the quiet zone: at most two of its four modules.
        const double r = std::max(0.0, std::min(2 * m, S / 2));
        // Text drawn earlier can leave a current point, which the first arc would otherwise join
        // with a line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + S - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + S - r, y + S - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + S - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        cairo_fill(cr);
        const cairo_antialias_t before = cairo_get_antialias(cr);
        // Modules lie on whole pixels; without antialiasing they keep hard edges and neighbours
        // meet without seams.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (std::size_t i = 0; i < card.modules.size(); ++i) {
            const std::string& row = card.modules[i];
            const double top = y + (static_cast<double>(i) + 4) * m;
            if (top >= H) break;  // rows below the screen add nothing
            for (std::size_t j = 0; j < row.size(); ++j) {
                if (row[j] != '1') continue;
                const double left = x + (static_cast<double>(j) + 4) * m;
                if (left >= W) break;
                cairo_rectangle(cr, left, top, m, m);
            }
        }
        cairo_fill(cr);
        cairo_set_antialias(cr, before);
    } else if (card.busy) {
        const double cx = W / 2, cy = area_top + area_height / 2, r = 0.075 * H;
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_width(cr, 0.16 * r);
        for (int k = 0; k < 12; ++k) {
            const double angle = 2 * M_PI * k / 12 - M_PI / 2;
            // The spoke at phase is opaque and those behind it fade: phase 0 and k = 3 give 9
            // steps and alpha 0.3625. The second modulo lifts negative remainders into 0 to 11.
            const double alpha = 1 - 0.85 * (((phase - k) % 12 + 12) % 12) / 12.0;
            cairo_set_source_rgba(cr, 0.51, 0.67, 1.0, alpha);
            cairo_move_to(cr, cx + 0.55 * r * std::cos(angle), cy + 0.55 * r * std::sin(angle));
            cairo_line_to(cr, cx + r * std::cos(angle), cy + r * std::sin(angle));
            cairo_stroke(cr);
        }
    }

    // In the 1080 pixel example the area ends at 819, so the URL's baseline is at 878.4 and the
    // body's at 921.6.
    show_layout(cr, card.url, "JetBrains Mono", lang.get(), W / 2, area_top + area_height + 0.055 * H, 0.022 * H, 0.9);
    if (!card.body.empty()) {
        show_layout(cr, card.body, "Inter", lang.get(), W / 2, area_top + area_height + 0.095 * H, 0.02 * H, 0.6);
    }
}

}  // namespace nvwall
