// The overlay's text: its copy of the document's labels, locale and notice, the text language of a locale, and
// laying out plain text with pango on cairo over a family list that falls back to fonts for Arabic, Devanagari,
// Thai and the CJK scripts, the latter in the regional form the locale asks for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cairo.h>
#include <pango/pango.h>

#include "nvwall_render/src/config.h"

namespace nvwall {

struct ChromeTexts {
    std::optional<std::string> reconnecting;
    std::optional<std::string> no_signal;
    std::optional<std::string> sign_in_refused;
    std::optional<std::string> scan_prompt;
    std::optional<std::string> clock;
    std::optional<std::string> locale;
    std::optional<std::string> notice;  // absent when blank

    bool operator==(const ChromeTexts&) const = default;
};

ChromeTexts chrome_texts(const Doc& doc);

struct LanguageFree {
    void operator()(PangoLanguage* l) const;
};
using Language = std::unique_ptr<PangoLanguage, LanguageFree>;

// de_DE.UTF-8 gives de-de; no locale, or nothing before the first '@' or '.', gives none.
Language language_for_locale(const std::optional<std::string>& locale);

// "SC", "TC", "HK", "JP" or "KR" for the language (none: "SC").
std::string cjk_region(PangoLanguage* language);

// The comma-separated family list asked for a family and a CJK region.
std::string family_list(std::string_view family, std::string_view region);

struct LayoutFree {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutFree>;

// A layout of the text as plain text (never markup), weight (index - 1) * 100, absolute size in user-space pixels.
Layout layout_text(cairo_t* cr, std::string_view text, std::string_view family, int weight_index, double size_px,
                   PangoLanguage* language);

// The layout's logical width in user-space units.
double logical_width(PangoLayout* layout);

// Draws the text centred on `cx` with its first baseline at `baseline`, white at `opacity`, over a shadow.
void show_layout(cairo_t* cr, std::string_view text, std::string_view family, PangoLanguage* language, double cx,
                 double baseline, double size_px, double opacity);

// Text trimmed of ASCII white space.
std::string_view trim_space(std::string_view s);

}  // namespace nvwall
