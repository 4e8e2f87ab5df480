/*
 * Turns strings and a locale into pango layouts and draws them on cairo. show_layout goes through
 * layout_text, which repairs the bytes, picks the font list from the language's CJK region and
 * reuses one pango context per thread. A Language from language_for_locale is only borrowed by
 * these calls, so the caller keeps it alive while they run. Layouts are handed out as owning
 * pointers.
 */
#include "nvwall_render/src/chrome/text.h"

#include <pango/pangocairo.h>

#include <algorithm>

namespace nvwall {
namespace {

// One pango context per thread, made from the first cairo context a text is laid out on.
struct ThreadContext {
    PangoContext* context = nullptr;
    ~ThreadContext() {
        if (context) g_object_unref(context);
    }
};
thread_local ThreadContext thread_context;

// Compares bytes directly, so the result depends neither on the C locale nor on the sign of char,
// and UTF-8 bytes above 127 never match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text as valid UTF-8: pango takes nothing else.
std::string valid_text(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    // Bytes that do not form valid UTF-8 come back as U+FFFD in a new string, which has to be
    // released with g_free.
    char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

}  // namespace

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

ChromeTexts chrome_texts(const Doc& doc) {
    ChromeTexts t;
    t.reconnecting = doc.labels.reconnecting;
    t.no_signal = doc.labels.no_signal;
    t.sign_in_refused = doc.labels.sign_in_refused;
    t.scan_prompt = doc.labels.scan_prompt;
    t.clock = doc.labels.clock;
    t.locale = doc.locale;
    // Only the test uses the trimmed text; a notice that is not blank is kept with its surrounding
    // spaces.
    if (doc.notice && !trim_space(*doc.notice).empty()) t.notice = doc.notice;
    return t;
}

void LanguageFree::operator()(PangoLanguage* l) const { g_boxed_free(PANGO_TYPE_LANGUAGE, l); }

Language language_for_locale(const std::optional<std::string>& locale) {
    if (!locale) return nullptr;
    std::string_view s = trim_space(*locale);
    // A missing separator gives npos, so min picks the earlier one present, or the whole string:
    // sr_RS@latin leaves sr_RS.
    s = s.substr(0, std::min(s.find('@'), s.find('.')));
    if (s.empty()) return nullptr;
    std::string tag(s);
    std::replace(tag.begin(), tag.end(), '_', '-');
    PangoLanguage* parsed = pango_language_from_string(valid_text(tag).c_str());
    if (!parsed) return nullptr;
    // pango keeps ownership of the language it parsed; the boxed copy is what LanguageFree may
    // free.
    return Language(static_cast<PangoLanguage*>(g_boxed_copy(PANGO_TYPE_LANGUAGE, parsed)));
}

std::string cjk_region(PangoLanguage* language) {
    if (!language) return "SC";
    std::string_view tag = pango_language_to_string(language);
    // pango stores tags in lower case with hyphens, so these lower-case prefixes suffice.
    // zh-hant-hk matches zh-hant and gives TC, not HK.
    if (tag.starts_with("ja")) return "JP";
    if (tag.starts_with("ko")) return "KR";
    if (tag.starts_with("zh-hk")) return "HK";
    if (tag.starts_with("zh-tw") || tag.starts_with("zh-mo") || tag.starts_with("zh-hant")) return "TC";
    return "SC";
}

// Order is preference: pango takes each glyph from the first family that has it, and the region
// only changes the CJK entry.
std::string family_list(std::string_view family, std::string_view region) {
    std::string r(region);
    if (family == "JetBrains Mono") {
        return "JetBrains Mono,Noto Sans Mono,Noto Sans Arabic,Noto Sans Devanagari,Noto Sans Thai,Noto Sans Mono "
               "CJK " +
               r + ",monospace";
    }
    return std::string(family) + ",Noto Sans,Noto Sans Arabic,Noto Sans Devanagari,Noto Sans Thai,Noto Sans CJK " + r +
           ",sans-serif";
}

Layout layout_text(cairo_t* cr, std::string_view text, std::string_view family, int weight_index, double size_px,
                   PangoLanguage* language) {
    if (!thread_context.context) thread_context.context = pango_cairo_create_context(cr);
    PangoContext* context = thread_context.context;
    // The context outlives the cairo context it was made from, so the current transform and font
    // options are copied in before each layout.
    pango_cairo_update_context(cr, context);
    Layout layout(pango_layout_new(context));

    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family_list(family, cjk_region(language)).c_str());
    // Index 6 gives weight 500 and index 8 gives 700.
    pango_font_description_set_weight(font, static_cast<PangoWeight>((weight_index - 1) * 100));
    // An absolute size is in device units rather than points, so the font resolution does not
    // scale it.
    pango_font_description_set_absolute_size(font, size_px * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);

    const std::string s = valid_text(text);
    pango_layout_set_text(layout.get(), s.data(), static_cast<int>(s.size()));

    // Contextual alternates off over Latin runs (addresses, names), kept for the scripts that need them.
    PangoAttrList* attrs = pango_attr_list_new();
    const char* begin = s.c_str();
    const char* end = begin + s.size();
    const char* run = nullptr;
    auto close_run = [&](const char* at) {
        if (!run) return;
        PangoAttribute* a = pango_attr_font_features_new("calt 0");
        // Attribute ranges are byte offsets into s, end exclusive. For "AB門C" the runs are 0 to 2
        // and 5 to 6, as the middle character takes three bytes.
        a->start_index = static_cast<guint>(run - begin);
        a->end_index = static_cast<guint>(at - begin);
        // The list takes ownership of the attribute.
        pango_attr_list_insert(attrs, a);
        run = nullptr;
    };
    // Stepping by character relies on s being valid UTF-8, which valid_text has ensured.
    for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
        if (g_utf8_get_char(p) < 0x370) {
            if (!run) run = p;
        } else {
            close_run(p);
        }
    }
    // A run that reaches the end of the text has no later character to close it.
    close_run(end);
    if (language) pango_attr_list_insert(attrs, pango_attr_language_new(language));
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
    return layout;
}

// The logical width includes the advance of spaces, unlike the ink extents.
double logical_width(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return logical.width / static_cast<double>(PANGO_SCALE);
}

void show_layout(cairo_t* cr, std::string_view text, std::string_view family, PangoLanguage* language, double cx,
                 double baseline, double size_px, double opacity) {
    Layout layout = layout_text(cr, text, family, 6, size_px, language);
    const double left = cx - logical_width(layout.get()) / 2.0;
    const double first_baseline = pango_layout_get_baseline(layout.get()) / static_cast<double>(PANGO_SCALE);
    // The shadow is drawn first, one unit right and down, so the white text covers it. Its
    // strength is fixed and does not follow opacity.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_move_to(cr, left + 1, baseline + 1 - first_baseline);
    pango_cairo_show_layout(cr, layout.get());
    cairo_set_source_rgba(cr, 1, 1, 1, opacity);
    cairo_move_to(cr, left, baseline - first_baseline);
    pango_cairo_show_layout(cr, layout.get());
}

}  // namespace nvwall
