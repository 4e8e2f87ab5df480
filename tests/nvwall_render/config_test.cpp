/*
 * Feeds JSON texts to the wall document parser and checks whether they are accepted and what
 * values come out. parse_doc gives either a document or nothing, and the screen functions then
 * work on a parsed document, so the tests assert the parse before they look inside. A strict field
 * of the wrong type refuses the whole document, while a lenient one (labels, locale, notice,
 * screens) merely counts as absent. The tests share no state and can run in any order; only the
 * last one writes a file, which it removes again.
 */
#include "nvwall_render/src/config.h"

#include <gtest/gtest.h>

namespace nvwall {
namespace {

TEST(WallDocument, ValidityTable) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Null is accepted for engine, output and setup but not for tiles or wake. The engine must be
    // written as a plain unsigned integer: 5.0 and 1e3 are refused, and 18446744073709551615, the
    // largest 64-bit value, passes. A repeated key refuses the document at top level, in a tile,
    // in the setup and in a state entry, but not inside labels or a screens element.
    const Case cases[] = {
        {R"({})", true},
        {R"([])", true},
        {R"(  {"tiles":[{"url":"rtsp://a"}]}  )", true},
        {R"({"tiles":null})", false},
        {R"({"tiles":[{"url":"rtsp://a","x":"0"}]})", false},
        {R"({"tiles":[{"name":"no url"}]})", false},
        {R"({"wake":null})", false},
        {R"({"engine":-1})", false},
        {R"({"engine":5.0})", false},
        {R"({"engine":1e3})", false},
        {R"({"engine":null})", true},
        {R"({"engine":18446744073709551615})", true},
        {R"({"output":null,"setup":null})", true},
        {R"({"output":3})", false},
        {R"({"state":{"c":{"link":1}}})", false},
        {R"({"state":[]})", false},
        {R"({"setup":{"modules":[1]}})", false},
        {R"({"labels":5,"locale":7,"notice":false,"screens":"x"})", true},
        {R"({"unknown":{"anything":[1,2]}})", true},
        {R"({"tiles":[],"tiles":[]})", false},
        {R"({"tiles":[{"url":"a","url":"b"}]})", false},
        {R"({"setup":{"body":"a","body":"b"}})", false},
        {R"({"state":{"c":{"motion":true,"motion":false}}})", false},
        {R"({"labels":{"clock":"a","clock":"b"}})", true},
        {R"({"screens":[{"output":"A","output":"B","tiles":[{"url":"u"}]}]})", true},
        {R"({} x)", false},
        {R"("text")", false},
        {R"(5)", false},
        {"", false},
        {"{\"notice\":\"\xff\"}", false},
        {R"([null,[["u"]]])", false},  // a tile array shorter than four values has no url
        {R"([null,[["","","","u"]]])", true},
        {R"([null,[],{},null,null,false,null,null,null,null,"extra"])", false},
        {"\xEF\xBB\xBF{}", false},                                            // a byte-order mark is not white space
        {R"({"\u0000dup":true,"tiles":[{"url":"u","\u0000dup":1}]})", true},  // an unknown key like any other
        {R"({"notice":"[[[[{{{{"})", true},                                   // brackets inside texts do not nest
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_doc(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(WallDocument, DeepNestingIsRefusedNotRecursedInto) {
    // Puts the brackets under "screens", whose content is lenient, and closes them all, so that
    // depth alone can cause a refusal.
    auto nested = [](std::size_t depth) {
        return R"({"screens":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(parse_doc(nested(63)).has_value());  // with the top-level object: 64 levels
    EXPECT_FALSE(parse_doc(nested(64)).has_value());
    EXPECT_FALSE(parse_doc(nested(100000)).has_value());
    // Here the nesting follows a complete document, so it must be refused as trailing text without
    // being descended into.
    EXPECT_FALSE(parse_doc(R"({"notice":"x"})" + std::string(100000, '{')).has_value());
}

TEST(WallDocument, CameraIdsAreTakenAsWritten) {
    auto d = parse_doc(R"({"state":{"\u0000dup":{"link":"down"},"c":{"link":"ok"}}})");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->state.size(), 2u);
    // The explicit length is needed because the id begins with a zero byte; built from the bare
    // literal, the string would be empty.
    EXPECT_EQ(d->state.at(std::string("\0dup", 4)).link, "down");
}

// A tile with only a url fills the whole area: origin 0, size 1 by 1, stretched. A label of the
// wrong type is dropped alone, so clock is absent while noSignal beside it survives.
TEST(WallDocument, DefaultsAndLenientKeys) {
    auto d = parse_doc(R"({"tiles":[{"url":"rtsp://x"}],"labels":{"clock":3,"noSignal":"kein Signal"},
        "locale":5,"notice":"   ","engine":7,"state":{"c1":{"link":"down"},"c1":{"link":"ok"}}})");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->tiles.size(), 1u);
    const auto& t = d->tiles[0];
    EXPECT_EQ(t.camera_id, "");
    EXPECT_EQ(t.x, 0.0);
    EXPECT_EQ(t.y, 0.0);
    EXPECT_EQ(t.w, 1.0);
    EXPECT_EQ(t.h, 1.0);
    EXPECT_EQ(t.fit, "stretch");
    EXPECT_FALSE(d->labels.clock);
    EXPECT_EQ(d->labels.no_signal, "kein Signal");
    EXPECT_FALSE(d->locale);
    EXPECT_FALSE(d->notice);
    EXPECT_EQ(d->engine, 7u);
    EXPECT_EQ(d->state.at("c1").link, "ok");  // a repeated camera id keeps its last entry

    auto spaced = parse_doc(R"({"notice":"  hello "})");
    ASSERT_TRUE(spaced);
    // White space only decides whether a notice is blank; the text itself is not trimmed.
    EXPECT_EQ(spaced->notice, "  hello ");
}

// The positions in a tile array are camera id, name, address, url, x, y, w, h and fit. The url is
// the fourth, which is why a shorter array is refused. Distinct values in most positions make a
// swap of two fields show up.
TEST(WallDocument, ArrayFormReadsFieldsInOrder) {
    auto d = parse_doc(R"([null,[["cam","Front","10.0.0.2","rtsp://f",0.5,0.25,0.5,0.75,"fill"]]])");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->tiles.size(), 1u);
    EXPECT_EQ(d->tiles[0], (TileSpec{"cam", "Front", "10.0.0.2", "rtsp://f", 0.5, 0.25, 0.5, 0.75, "fill"}));
}

TEST(WallDocument, ScreenEntriesKeptAndLeftOut) {
    auto d = parse_doc(R"({
        "tiles":[{"url":"top"}],
        "screens":[
            {"output":"HDMI-A-1","tiles":[{"url":"a"}]},
            7,
            {"output":"hdmi-a-1","tiles":[{"url":"b"}]},
            {"output":" HDMI-A-1","tiles":[{"url":"c"}]},
            {"output":"   ","tiles":[{"url":"d"}]},
            {"output":"DP-1","wake":true},
            {"output":"DP-2","tiles":[],"setup":{"headline":"Set up"}},
            {"output":"DP-3","tiles":[{"name":"no url"}]},
            {"tiles":[{"url":"e"}]},
            {"output":"DP-4","tiles":[{"url":"f","url":"g"}]}
        ]})");
    ASSERT_TRUE(d);
    auto kept = screen_entries(*d);
    std::vector<std::string> outputs;
    for (const auto& p : kept) outputs.push_back(*p.output);
    // Of the ten elements four stay. Names are compared without regard to case, so "hdmi-a-1" is a
    // duplicate, but a leading space makes a different name. DP-2 has no tiles and stays because
    // of its setup.
    EXPECT_EQ(outputs, (std::vector<std::string>{"HDMI-A-1", " HDMI-A-1", "DP-2", "DP-4"}));
    EXPECT_EQ(kept[3].tiles.at(0).url, "g");  // inside a screens element the last value counts
    // Left out are the number 7, the duplicate, the blank output, DP-1 with neither tiles nor
    // setup, DP-3 whose tile has no url, and the entry without an output.
    EXPECT_EQ(screens_left_out(*d), 6u);
    EXPECT_TRUE(has_screen_entries(*d));
    // One plan for each kept entry; the top-level tiles add none as long as a screens entry is
    // usable.
    EXPECT_EQ(screen_plans(*d).size(), 4u);
}

// With no usable entry left, the top-level output, wake and tiles form the single plan. The
// rejected entries are still counted, so a caller can tell this from a document that lists no
// screens.
TEST(WallDocument, AllEntriesLeftOutFallsBackToTopLevel) {
    auto d = parse_doc(R"({"output":"DP-1","wake":true,"tiles":[{"url":"top"}],"screens":[1,{"output":""}]})");
    ASSERT_TRUE(d);
    EXPECT_FALSE(has_screen_entries(*d));
    auto plans = screen_plans(*d);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].output, "DP-1");
    EXPECT_TRUE(plans[0].wake);
    EXPECT_EQ(plans[0].tiles.at(0).url, "top");
    EXPECT_EQ(screens_left_out(*d), 2u);

    auto object_screens = parse_doc(R"({"screens":{"output":"x"}})");
    ASSERT_TRUE(object_screens);
    // An object is not a list of entries, so nothing is counted as left out.
    EXPECT_EQ(screens_left_out(*object_screens), 0u);
}

TEST(WallDocument, NumbersBeyondTheDoubleRangeCountOnlyWhereTheyAreRead) {
    // The largest double is about 1.8e308, a number of 309 digits, so 400 nines are out of range
    // without any exponent.
    const std::string big(400, '9');  // an integer no double holds
    struct Case {
        std::string text;
        bool valid;
    };
    // The same 1e999 is ignored under an unknown key, treated as absent in a lenient field, and
    // refuses the document in a strict one. The text must still be a well-formed number: 1e999e5
    // fails even under an unknown key.
    const Case cases[] = {
        {R"({"unknown":1e999,"tiles":[{"url":"u"}]})", true},
        {R"({"unknown":{"deep":[-1E+400, 2]}})", true},
        {R"({"unknown":)" + big + "}", true},
        {R"({"tiles":[{"url":"u","extra":1e999}]})", true},
        {R"({"notice":1e999,"locale":1e999,"labels":1e999,"screens":1e999})", true},  // lenient: absent
        {R"({"unknown":1e-999})", true},  // too small is 0, not out of range
        {R"({"tiles":[{"url":"u","x":1e999}]})", false},
        {R"({"engine":1e999})", false},
        {R"({"engine":)" + big + "}", false},
        {R"({"output":1e999})", false},
        {R"({"state":1e999})", false},
        {R"({"state":{"c":1e999}})", false},
        {R"({"setup":1e999})", false},
        {R"({"setup":{"modules":[1e999]}})", false},
        {R"({"tiles":1e999})", false},
        {R"({"wake":1e999})", false},
        {R"({"unknown":1e999e5})", false},  // not a number at all
        {R"({"unknown":1e999} x)", false},
        {R"({"state":{"c":{"\u0000overflow":0}},"unknown":1e999})", true},  // the document's own odd key
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_doc(c.text).has_value(), c.valid) << c.text;
    }
    auto d = parse_doc(R"({"notice":"1e999","junk":[1e999],"labels":{"noSignal":"x","clock":1e999},
        "tiles":[{"url":"u","x":0.5}],"screens":[{"output":"A","tiles":[{"url":"a","w":1e999}]},
        {"output":"B","tiles":[{"url":"b"}],"zoom":-1e999}]})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notice, "1e999");  // numbers inside texts are text
    EXPECT_EQ(d->labels.no_signal, "x");
    EXPECT_FALSE(d->labels.clock);
    EXPECT_EQ(d->tiles.at(0).x, 0.5);
    auto kept = screen_entries(*d);
    // An unreadable number in a screens element costs only that element, whereas in a top-level
    // tile it refuses the whole document. The zoom of entry B is an unknown key and does no harm.
    ASSERT_EQ(kept.size(), 1u);  // the entry whose tile width is out of range is left out
    EXPECT_EQ(kept[0].output, "B");
}

// Overlong texts are shortened and the document stays valid. Each kind of text has its own limit,
// counted in bytes; the ASCII inputs must end up exactly at it.
TEST(WallDocument, DrawnTextsAreCutAtACharacterBoundary) {
    const std::string long_name(1024 * 1024, 'n');
    // "é" is two bytes: 199 single bytes and then one "é" would end at 201.
    const std::string accented = std::string(max_name_bytes - 1, 'a') + "\u00e9tail";
    auto d = parse_doc(R"({"notice":")" + std::string(1024 * 1024, 'w') + R"(","tiles":[{"url":"u","name":")" +
                       long_name + R"(","ip":")" + std::string(5000, '1') + R"("},{"url":"v","name":")" + accented +
                       R"("}],"labels":{"noSignal":")" + std::string(5000, 'x') + R"("},"setup":{"body":")" +
                       std::string(5000, 'b') + R"(","subtitle":")" + std::string(5000, 's') + R"("}})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notice->size(), max_notice_bytes);
    EXPECT_EQ(d->tiles[0].name, std::string(max_name_bytes, 'n'));
    EXPECT_EQ(d->tiles[0].ip.size(), max_address_bytes);
    // The limit of 200 falls between the two bytes of the accented letter, so the cut moves back
    // to 199 instead of leaving half a character, which would be invalid UTF-8.
    EXPECT_EQ(d->tiles[1].name, std::string(max_name_bytes - 1, 'a'));
    EXPECT_EQ(d->labels.no_signal->size(), max_label_bytes);
    EXPECT_EQ(d->setup->body.size(), max_card_bytes);
    EXPECT_EQ(d->setup->subtitle->size(), max_card_bytes);
    // What fits stays as written.
    auto short_doc =
        parse_doc(R"({"notice":" Fire drill at 3 ","tiles":[{"url":"u","name":"Porch \u00e9","ip":"10.0.0.2"}]})");
    ASSERT_TRUE(short_doc);
    EXPECT_EQ(short_doc->notice, " Fire drill at 3 ");
    EXPECT_EQ(short_doc->tiles[0].name, "Porch \u00e9");
}

TEST(WallDocument, TilesPlayOnlyNetworkStreams) {
    for (const char* url : {"rtsp://127.0.0.1:8554/cam", "RTSP://cam/x", "rtsps://cam:322/x", "http://h/x.m3u8",
                            "https://h/live", "Https://h"}) {
        EXPECT_TRUE(playable_url(url)) << url;
    }
    for (const char* url : {"/var/lib/nvhub/keys/identity.key", "file:///etc/shadow", "av://lavfi:testsrc",
                            "edl://%4%/dev/zero", "memory://x", "rtmp://h/x", "udp://239.0.0.1:5000", "http:/x",
                            "http://", "xhttp://h", " http://h", "", "rtsp:"}) {
        EXPECT_FALSE(playable_url(url)) << url;
    }
}

TEST(WallDocument, MissingOrOversizedFileGivesNothing) {
    EXPECT_FALSE(read_doc("/nonexistent/wall.json"));
    std::string path = ::testing::TempDir() + "wall_big.json";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // The file is an empty object padded with spaces, which is valid JSON. At two bytes over
        // the limit, its size is the only reason to refuse it.
        std::string pad(max_doc_bytes, ' ');
        std::fputs("{", f);
        std::fwrite(pad.data(), 1, pad.size(), f);
        std::fputs("}", f);
        // Closing flushes the buffered bytes; read_doc must see the file at its full size.
        std::fclose(f);
    }
    EXPECT_FALSE(read_doc(path));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace nvwall
