#include "nvwall_render/src/chrome/chrome.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <locale.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "nvwall_render/src/chrome/setup_card.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

struct Rgb {
    double r, g, b;
};
constexpr Rgb amber{0.94, 0.70, 0.32};
constexpr Rgb slate{0.68, 0.72, 0.78};
constexpr Rgb red{0.86, 0.15, 0.15};
constexpr Rgb green{0.28, 0.82, 0.54};
constexpr Rgb blue{0.51, 0.67, 1.0};

void set_colour(cairo_t* cr, const Rgb& c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::max(0.0, std::min({r, w / 2, h / 2}));
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A capsule with semicircular ends.
void capsule(cairo_t* cr, double x, double y, double w, double h) { rounded_rect(cr, x, y, w, h, h / 2); }

const std::string* usable_label(const std::optional<std::string>& label) {
    if (label && !trim_space(*label).empty()) return &*label;
    return nullptr;
}

std::string badge_text(const std::string& link, const ChromeTexts& texts) {
    if (link.empty() || link == "ok") return {};
    auto pick = [](const std::optional<std::string>& label, const char* fallback) {
        const std::string* l = usable_label(label);
        return l ? *l : std::string(fallback);
    };
    if (link == "reconnecting") return pick(texts.reconnecting, "RECONNECTING");
    if (link == "signInRefused") return pick(texts.sign_in_refused, "SIGN-IN REFUSED");
    return pick(texts.no_signal, "NO SIGNAL");
}

std::optional<Rgb> state_colour(const StateEntry* s) {
    if (!s) return std::nullopt;
    if (s->link == "reconnecting") return amber;
    if (s->link == "signInRefused" || s->link == "down") return slate;
    if (s->motion) return red;
    return std::nullopt;
}

void camera_icon(cairo_t* cr, double ox, double oy) {
    cairo_save(cr);
    cairo_translate(cr, ox, oy);
    cairo_scale(cr, 0.6, 0.6);
    rounded_rect(cr, 0, 0, 14, 12, 2.5);
    cairo_move_to(cr, 15, 4.5);
    cairo_line_to(cr, 22, 1);
    cairo_line_to(cr, 22, 11);
    cairo_line_to(cr, 15, 7.5);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_restore(cr);
}

// Draws a layout with its first baseline at (x, baseline).
void show_at_baseline(cairo_t* cr, PangoLayout* layout, double x, double baseline) {
    cairo_move_to(cr, x, baseline - pango_layout_get_baseline(layout) / static_cast<double>(PANGO_SCALE));
    pango_cairo_show_layout(cr, layout);
}

void draw_tile(cairo_t* cr, const ChromeLayer& layer, const TileSpec& tile, const StateEntry* state,
               const std::string* debug, const ChromeTexts& texts, PangoLanguage* lang, double lw, double lh) {
    const double X = tile.x * lw, Y = tile.y * lh, W = tile.w * lw, H = tile.h * lh;
    const double gap = layer.gap / layer.ui_scale, radius = layer.radius / layer.ui_scale;
    const auto colour = state_colour(state);
    if (colour) {
        const double w = std::max(W - 2 * gap - 3, 1.0), h = std::max(H - 2 * gap - 3, 1.0);
        cairo_set_line_width(cr, 3);
        rounded_rect(cr, X + gap + 1.5, Y + gap + 1.5, w, h, std::max(0.0, std::min({radius, w / 2, h / 2})));
        set_colour(cr, *colour);
        cairo_stroke(cr);
    }
    if (state && state->recording) {
        const double p = std::max(0.35 * radius, 5.0) + 3 + gap;
        const double ox = X + W - p - 13.2, oy = Y + p;
        cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
        camera_icon(cr, ox + 1, oy + 1);
        set_colour(cr, red);
        camera_icon(cr, ox, oy);
    }

    // Name card: address, separator, name on one baseline, centred in the cell.
    const std::string ip(trim_space(tile.ip)), name(trim_space(tile.name));
    struct Piece {
        Layout layout;
        double opacity;
    };
    std::vector<Piece> pieces;
    if (!ip.empty()) pieces.push_back({layout_text(cr, ip, "JetBrains Mono", 6, 15, lang), 0.85});
    if (!ip.empty() && !name.empty()) pieces.push_back({layout_text(cr, " \u25E6 ", "Inter", 6, 15, lang), 0.8});
    if (!name.empty()) pieces.push_back({layout_text(cr, name, "Inter", 6, 15, lang), 0.8});
    const double B = Y + H - gap - 8;
    if (!pieces.empty()) {
        double total = 0;
        for (const auto& p : pieces) total += logical_width(p.layout.get());
        double x = X + (W - total) / 2;
        for (const auto& p : pieces) {
            cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
            show_at_baseline(cr, p.layout.get(), x + 1, B + 1);
            cairo_set_source_rgba(cr, 1, 1, 1, p.opacity);
            show_at_baseline(cr, p.layout.get(), x, B);
            x += logical_width(p.layout.get());
        }
    }
    if (debug && !debug->empty()) show_layout(cr, *debug, "JetBrains Mono", nullptr, X + W / 2, B - 20, 12, 0.75);

    const std::string text = badge_text(state ? state->link : std::string(), texts);
    if (!text.empty()) {
        Layout layout = layout_text(cr, text, "Inter", 6, 16, lang);
        PangoRectangle ink;
        pango_layout_get_extents(layout.get(), &ink, nullptr);
        const double ix = ink.x / double(PANGO_SCALE), iy = ink.y / double(PANGO_SCALE);
        const double iw = ink.width / double(PANGO_SCALE), ih = ink.height / double(PANGO_SCALE);
        const double cx = X + W / 2, cy = Y + H / 2;
        const double bw = iw + 34, bh = ih + 22;
        const Rgb badge = colour.value_or(slate);
        rounded_rect(cr, cx - bw / 2, cy - bh / 2, bw, bh, 9);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.72);
        cairo_fill_preserve(cr);
        cairo_set_line_width(cr, 1.5);
        set_colour(cr, badge);
        cairo_stroke(cr);
        set_colour(cr, badge);
        cairo_move_to(cr, cx - iw / 2 - ix, cy - ih / 2 - iy);
        pango_cairo_show_layout(cr, layout.get());
    }
}

void draw_clock(cairo_t* cr, const ChromeTexts& texts, const LocalNow& now, PangoLanguage* lang, double lw) {
    Layout layout = layout_text(cr, clock_text(texts, now.tm), "Inter", 6, 16, lang);
    const double tw = logical_width(layout.get());
    const double centre = lw / 2;
    capsule(cr, centre - (tw + 30) / 2, 18, tw + 30, 30);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    show_at_baseline(cr, layout.get(), centre - tw / 2, 38.76);
}

void draw_network(cairo_t* cr, double rx, double tx, double lw) {
    Layout rx_text = layout_text(cr, rate_text(rx), "JetBrains Mono", 6, 14, nullptr);
    Layout tx_text = layout_text(cr, rate_text(tx), "JetBrains Mono", 6, 14, nullptr);
    const double w_rx = logical_width(rx_text.get()), w_tx = logical_width(tx_text.get());
    const double T = 106 + w_rx + w_tx, x0 = lw / 2 - T / 2;
    capsule(cr, x0, 56, T, 28);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);

    const double deg = M_PI / 180;
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    for (double r : {9.0, 5.5}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x0 + 23, 75, r, 220 * deg, 320 * deg);
        cairo_stroke(cr);
    }
    cairo_arc(cr, x0 + 23, 74, 1.6, 0, 2 * M_PI);
    cairo_fill(cr);

    double c = x0 + 47;
    cairo_move_to(cr, c - 5, 66);
    cairo_line_to(cr, c + 5, 66);
    cairo_line_to(cr, c, 76);
    cairo_close_path(cr);
    set_colour(cr, green);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
    show_at_baseline(cr, rx_text.get(), x0 + 57, 75);

    c = x0 + 79 + w_rx;
    cairo_move_to(cr, c - 5, 74);
    cairo_line_to(cr, c + 5, 74);
    cairo_line_to(cr, c, 64);
    cairo_close_path(cr);
    set_colour(cr, blue);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
    show_at_baseline(cr, tx_text.get(), x0 + 89 + w_rx, 75);
}

void draw_notice(cairo_t* cr, const std::string& notice, PangoLanguage* lang, double lw) {
    Layout layout = layout_text(cr, notice, "Inter", 6, 15, lang);
    pango_layout_set_width(layout.get(), static_cast<int>(std::max(0.3 * lw, 200.0) * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    const double bw = logical.width + 46, bh = logical.height + 18;
    const double x0 = lw - 24 - bw;
    rounded_rect(cr, x0, 18, bw, bh, std::max(0.0, std::min({bw / 2, 15.5, bh / 2})));
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_fill(cr);
    cairo_arc(cr, x0 + 18, 36.3, 4, 0, 2 * M_PI);
    set_colour(cr, amber);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
    cairo_move_to(cr, x0 + 32, 27);
    pango_cairo_show_layout(cr, layout.get());
}

void upload(ChromeLayer& layer) {
    cairo_surface_t* s = layer.surface;
    unsigned char* data = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS ? cairo_image_surface_get_data(s) : nullptr;
    bool usable = cairo_surface_get_reference_count(s) <= 1 && data != nullptr;
    if (usable) {
        cairo_t* probe = cairo_create(s);
        usable = cairo_status(probe) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(probe);
    }
    if (!usable) {
        log_line("chrome: could not borrow surface data");
        return;
    }
    const int stride = cairo_image_surface_get_stride(s);
    if (std::getenv("NVWALL_DEBUG_CHROME")) {
        const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(layer.height);
        const std::size_t zero = static_cast<std::size_t>(std::count(data, data + size, 0));
        log_line("chrome: redrew layer, " + std::to_string(size - zero) + " non-zero bytes");
    }
    glBindTexture(GL_TEXTURE_2D, layer.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, layer.width, layer.height, GL_BGRA_EXT, GL_UNSIGNED_BYTE, data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace

ChromeLayer::ChromeLayer(ChromeLayer&& o) noexcept { *this = std::move(o); }

ChromeLayer& ChromeLayer::operator=(ChromeLayer&& o) noexcept {
    if (this == &o) return *this;
    if (surface) cairo_surface_destroy(surface);
    if (lockup) cairo_surface_destroy(lockup);
    key = std::move(o.key);
    surface = std::exchange(o.surface, nullptr);
    gap = o.gap;
    radius = o.radius;
    ui_scale = o.ui_scale;
    lockup = std::exchange(o.lockup, nullptr);
    texture = std::exchange(o.texture, 0);
    width = o.width;
    height = o.height;
    lockup_failed = o.lockup_failed;
    return *this;
}

ChromeLayer::~ChromeLayer() {
    if (surface) cairo_surface_destroy(surface);
    if (lockup) cairo_surface_destroy(lockup);
}

std::uint32_t create_chrome_texture(std::int32_t width, std::int32_t height) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // GLES takes BGRA data only into a texture of the same format (EXT_texture_format_BGRA8888).
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return tex;
}

void release_chrome_texture(ChromeLayer& layer) {
    if (layer.texture == 0) return;
    GLuint tex = layer.texture;
    glDeleteTextures(1, &tex);
    layer.texture = 0;
}

LocalNow local_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalNow now;
    now.seconds = ts.tv_sec;
    tzset();  // the hub may change the zone while we run
    localtime_r(&now.seconds, &now.tm);
    now.local_ms = (static_cast<std::int64_t>(ts.tv_sec) + now.tm.tm_gmtoff) * 1000 + ts.tv_nsec / 1'000'000;
    return now;
}

int spinner_phase(const LocalNow& now) {
    std::int64_t steps = now.local_ms >= 0 ? now.local_ms / 100 : (now.local_ms - 99) / 100;
    return static_cast<int>(((steps % 12) + 12) % 12);
}

std::string redraw_key(const ChromeInputs& in, const LocalNow& now) {
    std::string key;
    if (in.setup && in.setup->busy) key += std::to_string(spinner_phase(now));
    key += ':';
    if (in.setup) key += in.setup->url;
    key += ':';
    for (std::size_t i = 0; i < in.debug_lines.size(); ++i) {
        if (i) key += '|';
        key += in.debug_lines[i];
    }
    key += ':';
    char hms[16];
    std::strftime(hms, sizeof hms, "%H%M%S", &now.tm);
    key += hms;
    key += ':';
    for (const auto& s : in.states) {
        key += s.link;
        key += s.motion ? '1' : '0';
    }
    return key;
}

std::string locale_key(std::string_view locale) {
    std::string s(trim_space(locale));
    std::replace(s.begin(), s.end(), '-', '_');
    std::string modifier;
    if (auto at = s.find('@'); at != std::string::npos) {
        modifier = s.substr(at + 1);
        s.resize(at);
        s = s.substr(0, s.find('.'));
        return s + "@" + modifier;
    }
    return s.substr(0, s.find('.'));
}

namespace {

// A strftime pattern: every '%' is followed by optional flags, width, E or O, and a known conversion.
bool valid_pattern(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') continue;
        ++i;
        while (i < p.size() && std::strchr("_-0^#", p[i])) ++i;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
        if (i < p.size() && (p[i] == 'E' || p[i] == 'O')) ++i;
        if (i >= p.size() || !std::strchr("aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+%", p[i])) return false;
    }
    return true;
}

std::optional<std::string> localized_clock(const std::string& pattern, const std::string& key, const std::tm& local) {
    if (key.empty() || !valid_pattern(pattern)) return std::nullopt;
    // The UTF-8 form first, so that the day and month names come out as UTF-8.
    std::string utf8 = key;
    if (auto at = key.find('@'); at != std::string::npos) {
        utf8 = key.substr(0, at) + ".UTF-8" + key.substr(at);
    } else {
        utf8 += ".UTF-8";
    }
    locale_t loc = newlocale(LC_TIME_MASK, utf8.c_str(), static_cast<locale_t>(0));
    if (!loc) loc = newlocale(LC_TIME_MASK, key.c_str(), static_cast<locale_t>(0));
    if (!loc) return std::nullopt;
    std::string out(256 + pattern.size() * 16, '\0');
    std::size_t n = strftime_l(out.data(), out.size(), pattern.c_str(), &local, loc);
    freelocale(loc);
    if (n == 0 && !pattern.empty()) return std::nullopt;
    out.resize(n);
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
    return out;
}

}  // namespace

std::string english_clock(const std::tm& t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    const int second_of_day = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    std::snprintf(buf, sizeof buf, "%s, %s %02d  \u00B7  %d:%02d:%02d %s", days[((t.tm_wday % 7) + 7) % 7],
                  months[((t.tm_mon % 12) + 12) % 12], t.tm_mday, hour12, t.tm_min, t.tm_sec,
                  second_of_day < 43200 ? "AM" : "PM");
    return buf;
}

std::string clock_text(const ChromeTexts& texts, const std::tm& local) {
    if (const std::string* label = usable_label(texts.clock); label && texts.locale) {
        if (auto text = localized_clock(*label, locale_key(*texts.locale), local)) return *text;
    }
    return english_clock(local);
}

std::string rate_text(double mbps) {
    char buf[64];
    if (mbps >= 1) {
        std::snprintf(buf, sizeof buf, "%.1f Mbps", mbps);
    } else {
        std::snprintf(buf, sizeof buf, "%lld kbps", static_cast<long long>(std::round(std::max(mbps, 0.0) * 1000)));
    }
    return buf;
}

void draw_chrome(ChromeLayer& layer, const ChromeInputs& in) {
    static const ChromeTexts no_texts;
    const ChromeTexts& texts = in.texts ? *in.texts : no_texts;
    const LocalNow now = local_now();
    std::string key = redraw_key(in, now);
    if (key == layer.key) return;
    layer.key = std::move(key);

    if (in.setup) prepare_lockup(layer, *in.setup);
    if (!layer.surface) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, layer.width, layer.height);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(s);
            return;
        }
        layer.surface = s;
    }
    cairo_t* cr = cairo_create(layer.surface);
    if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) {
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        Language lang = language_for_locale(texts.locale);
        const double scale = layer.ui_scale > 0 ? layer.ui_scale : 1.0;
        const double lw = layer.width / scale, lh = layer.height / scale;
        cairo_save(cr);
        cairo_scale(cr, scale, scale);
        for (std::size_t i = 0; i < in.tiles.size(); ++i) {
            const StateEntry* state = i < in.states.size() ? &in.states[i] : nullptr;
            const std::string* debug = i < in.debug_lines.size() ? &in.debug_lines[i] : nullptr;
            draw_tile(cr, layer, in.tiles[i], state, debug, texts, lang.get(), lw, lh);
        }
        draw_clock(cr, texts, now, lang.get(), lw);
        draw_network(cr, in.rx_mbps, in.tx_mbps, lw);
        if (texts.notice) draw_notice(cr, *texts.notice, lang.get(), lw);
        cairo_restore(cr);
        if (in.setup) draw_setup_card(cr, layer, *in.setup, texts, spinner_phase(now));
    }
    cairo_destroy(cr);
    cairo_surface_flush(layer.surface);
    upload(layer);
}

}  // namespace nvwall
