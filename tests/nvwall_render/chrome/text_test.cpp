// Text layout on a cairo image surface: languages, regions, family lists, fallbacks for every script the
// overlay shows, and contextual alternates switched off over Latin runs only.
#include "nvwall_render/src/chrome/text.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>

namespace nvwall {
namespace {

// Gives each test its own cairo context, because layout_text takes one. The tests read only the
// finished PangoLayout and never the pixels, so the 64x64 surface need not be large enough for the
// text.
class Text : public testing::Test {
protected:
    void SetUp() override {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
        cr_ = cairo_create(surface_);
    }
    // cairo_create takes its own reference on the surface, so destroying the context alone would
    // not free it; the reference from SetUp has to be dropped as well.
    void TearDown() override {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // The family of the font pango chose for the run that holds byte `index` of the text.
    std::string family_at(PangoLayout* layout, int index) {
        // Walks the runs until one covers the byte. Offsets in a PangoItem are bytes, not
        // characters, and the range is half-open, so a byte on a boundary belongs to the later
        // run. If no run holds the index the result is an empty string, which matches no expected
        // family.
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        std::string family;
        do {
            // Pango hands out a null run at the end of each line, hence the check before the item
            // is read.
            PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
            if (run && run->item->offset <= index && index < run->item->offset + run->item->length) {
                PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
                // The name belongs to the description, so it is copied into the std::string before
                // the description is freed.
                family = pango_font_description_get_family(d);
                pango_font_description_free(d);
            }
        } while (pango_layout_iter_next_run(it));
        pango_layout_iter_free(it);
        return family;
    }
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// The encoding after "." and the modifier after "@" do not reach the language: "  sr_RS@latin "
// becomes "sr-rs", while "@latin" and ".UTF-8" leave nothing and give no language.
TEST(TextLanguage, FromLocales) {
    struct Case {
        std::optional<std::string> locale;
        const char* language;  // nullptr: none
        const char* region;
    } cases[] = {{"de_DE.UTF-8", "de-de", "SC"}, {"zh_TW.UTF-8", "zh-tw", "TC"}, {"ja_JP", "ja-jp", "JP"},
                 {"zh_CN", "zh-cn", "SC"},       {"ko_KR", "ko-kr", "KR"},       {"zh_HK", "zh-hk", "HK"},
                 {"zh-Hant", "zh-hant", "TC"},   {"zh_MO", "zh-mo", "TC"},       {std::nullopt, nullptr, "SC"},
                 {"@latin", nullptr, "SC"},      {".UTF-8", nullptr, "SC"},      {"  sr_RS@latin ", "sr-rs", "SC"}};
    for (const auto& c : cases) {
        Language l = language_for_locale(c.locale);
        if (c.language) {
            ASSERT_TRUE(l) << c.language;
            EXPECT_STREQ(pango_language_to_string(l.get()), c.language);
        } else {
            EXPECT_FALSE(l) << c.locale.value_or("(none)");
        }
        // Also runs with a null language, where the region must fall back to SC, as it does for
        // German and Serbian.
        EXPECT_EQ(cjk_region(l.get()), c.region) << c.locale.value_or("(none)");
    }
}

// The order is the fallback order, so the whole string is compared. The mono list swaps the Latin,
// CJK and generic families for fixed-width ones but keeps the same Arabic, Devanagari and Thai
// families.
TEST(TextLanguage, FamilyLists) {
    EXPECT_EQ(family_list("Inter", "SC"),
              "Inter,Noto Sans,Noto Sans Arabic,Noto Sans Devanagari,Noto Sans Thai,Noto Sans CJK SC,sans-serif");
    EXPECT_EQ(family_list("JetBrains Mono", "JP"),
              "JetBrains Mono,Noto Sans Mono,Noto Sans Arabic,Noto Sans Devanagari,Noto Sans Thai,"
              "Noto Sans Mono CJK JP,monospace");
}

TEST_F(Text, EveryScriptOfTheOverlayHasGlyphs) {
    const char* names[] = {"Porch 10.0.0.5", "بوابة الحديقة", "मुख्य दरवाज़ा", "ประตูหน้าบ้าน",
                           "前门摄像头",     "玄関のカメラ",  "현관 카메라"};
    for (const char* family : {"Inter", "JetBrains Mono"}) {
        for (const char* name : names) {
            Layout layout = layout_text(cr_, name, family, 6, 15, nullptr);
            // An unknown glyph is one that no font in the list or on the system could supply, so
            // this depends on the fonts installed where the test runs.
            EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout.get()), 0) << family << ": " << name;
        }
    }
}

TEST_F(Text, TheLocaleChoosesTheRegionalCjkForm) {
    const std::string text = "Gate 門";
    // A byte offset, as family_at expects: "Gate " takes 5 bytes, so the character starts at 5. It
    // is the same code point for each locale; only the font chosen for it may differ.
    const int han = static_cast<int>(text.find("門"));
    struct Case {
        const char* locale;
        const char* family;
    } cases[] = {{"ja_JP", "Noto Sans CJK JP"},
                 {"zh_TW.UTF-8", "Noto Sans CJK TC"},
                 {"ko_KR", "Noto Sans CJK KR"},
                 {"zh_CN", "Noto Sans CJK SC"}};
    for (const auto& c : cases) {
        Language lang = language_for_locale(std::string(c.locale));
        Layout layout = layout_text(cr_, text, "Inter", 6, 15, lang.get());
        EXPECT_EQ(family_at(layout.get(), han), c.family) << c.locale;
    }
    // The temporary Language lives until the end of this full expression, so the raw pointer stays
    // valid during the call.
    Layout mono = layout_text(cr_, text, "JetBrains Mono", 6, 15, language_for_locale(std::string("ja_JP")).get());
    EXPECT_EQ(family_at(mono.get(), han), "Noto Sans Mono CJK JP");
}

TEST_F(Text, ContextualAlternatesOffOverLatinRunsOnly) {
    const std::string text = "Porch 玄関 cam";
    Layout layout = layout_text(cr_, text, "Inter", 6, 15, nullptr);
    std::vector<std::pair<guint, guint>> runs;
    // The layout keeps ownership of the attribute list; only the iterator is destroyed below.
    PangoAttrIterator* it = pango_attr_list_get_iterator(pango_layout_get_attributes(layout.get()));
    do {
        if (PangoAttribute* a = pango_attr_iterator_get(it, PANGO_ATTR_FONT_FEATURES)) {
            EXPECT_STREQ(reinterpret_cast<PangoAttrFontFeatures*>(a)->features, "calt 0");
            runs.emplace_back(a->start_index, a->end_index);
        }
    } while (pango_attr_iterator_next(it));
    pango_attr_iterator_destroy(it);
    const guint han = static_cast<guint>(text.find("玄"));
    const guint after = static_cast<guint>(text.find(" cam"));
    // "Porch " is bytes 0 to 6, the two Han characters take three bytes each, and " cam" runs from
    // 12 to 16. The expected ranges are therefore {0, 6} and {12, 16}, with the space after the
    // Han text counted as Latin.
    EXPECT_EQ(runs, (std::vector<std::pair<guint, guint>>{{0, han}, {after, static_cast<guint>(text.size())}}));
}

TEST_F(Text, LabelsAndNamesAreNeverMarkup) {
    Layout layout = layout_text(cr_, "<b>Gate</b> &amp;", "Inter", 6, 15, nullptr);
    EXPECT_STREQ(pango_layout_get_text(layout.get()), "<b>Gate</b> &amp;");
    // The byte 0xff never occurs in valid UTF-8. Only the validity of the resulting text is
    // required, not what replaces the byte.
    Layout broken = layout_text(cr_, std::string("Gate\xff", 5), "Inter", 6, 15, nullptr);
    EXPECT_TRUE(g_utf8_validate(pango_layout_get_text(broken.get()), -1, nullptr));
}

// An empty label is a set value and must stay distinct from an absent one, whereas a notice of
// nothing but white space counts as absent. A notice with other text keeps its outer spaces.
TEST(ChromeTextsOfDocument, CopiesLabelsAndDropsABlankNotice) {
    Doc doc;
    doc.labels.reconnecting = "";
    doc.labels.clock = "%H:%M";
    doc.locale = "de_DE";
    doc.notice = " \n ";
    ChromeTexts t = chrome_texts(doc);
    EXPECT_EQ(t.reconnecting, std::optional<std::string>(""));
    EXPECT_EQ(t.clock, std::optional<std::string>("%H:%M"));
    EXPECT_EQ(t.locale, std::optional<std::string>("de_DE"));
    EXPECT_FALSE(t.notice);
    doc.notice = "  disk full ";
    EXPECT_EQ(chrome_texts(doc).notice, std::optional<std::string>("  disk full "));
}

}  // namespace
}  // namespace nvwall
