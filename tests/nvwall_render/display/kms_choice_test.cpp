// The KMS decisions over recorded connector, encoder and node data.
#include "nvwall_render/src/display/kms_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace nvwall {
namespace {

// The offsets give a true 60 Hz timing for 1920x1080: totals of 2200 by 1125 at 148500 kHz. At
// other sizes clock and totals no longer agree with vrefresh, so the "@60" expected for 3840x2160
// further down can come from the vrefresh field but not from the timing.
ModeSpec mode(std::uint16_t w, std::uint16_t h, std::string name = "") {
    ModeSpec m;
    m.clock = 148500, m.hdisplay = w, m.hsync_start = w + 88, m.hsync_end = w + 132, m.htotal = w + 280;
    m.vdisplay = h, m.vsync_start = h + 4, m.vsync_end = h + 9, m.vtotal = h + 45, m.vrefresh = 60;
    m.name = name.empty() ? std::to_string(w) + "x" + std::to_string(h) : name;
    return m;
}

// The zero and the empty list at the end are the current encoder and the usable encoders. The
// output choice is tested without them; the CRTC tests build their own connector.
ConnectorInfo connected(std::uint32_t id, std::string name,
                        std::vector<ModeSpec> modes = {mode(1920, 1080), mode(1280, 720)}) {
    return ConnectorInfo{id, std::move(name), connection_connected, std::move(modes), 0, {}};
}
// A sleeping connector lists no modes, so a mode for it has to come from a screen memory.
ConnectorInfo asleep(std::uint32_t id, std::string name, std::uint32_t state = connection_disconnected) {
    return ConnectorInfo{id, std::move(name), state, {}, 0, {}};
}

struct OutputCase {
    const char* what;
    std::vector<ConnectorInfo> connectors;
    ScreenRequest request;
    // Names of connectors that other screens already drive.
    std::vector<std::string> driven;
    // Expected: the chosen connector's id with its mode width, or the error text.
    std::uint32_t connector = 0;
    std::uint16_t width = 0;
    bool from_memory = false;
    // A non-empty text marks a case that must fail; connector, width and from_memory are then not
    // compared.
    std::string error{};
    // Compared in every case, so leaving it empty demands that nothing is logged.
    std::vector<std::string> lines{};
};

// The default of 3840 is a width that no connector in these cases offers, so finding it in a
// result proves that the mode came from memory.
ScreenMemory memory(std::string output, ModeSpec m = mode(3840, 2160)) { return ScreenMemory{std::move(output), m}; }

// The last value of a request separates the two rule sets. With false a name is a wish: when
// HDMI-A-1 is asleep, DP-1 is taken instead. With true the name is binding, and a missing, driven,
// sleeping or modeless connector is an error, unless a memory of that same connector can wake it.
TEST(ChooseOutput, RecordedCards) {
    // The two connectors start with different widths, 1920 and 1280, so the width checks the mode
    // as well as the id.
    const std::vector<ConnectorInfo> two = {connected(31, "HDMI-A-1"), connected(32, "HDMI-A-2", {mode(1280, 1024)})};
    const std::vector<ConnectorInfo> one_asleep = {asleep(31, "HDMI-A-1"), connected(32, "DP-1", {mode(2560, 1440)})};
    // State 3 on the second connector is what makes the expected wake line end in "Unknown" and
    // not in "Disconnected".
    const std::vector<ConnectorInfo> none = {asleep(31, "HDMI-A-1"), asleep(32, "HDMI-A-2", 3)};
    const std::vector<ConnectorInfo> no_modes = {connected(31, "HDMI-A-1", {})};
    const std::vector<OutputCase> cases = {
        // Single-screen documents.
        {"single: first connected, its first mode (not the largest)",
         {connected(31, "VGA-1", {mode(1024, 768), mode(1920, 1080)}), connected(32, "HDMI-A-1")},
         {},
         {},
         31,
         1024},
        {"single: named output picked among candidates", two, {"hdmi-a-2", {}, false}, {}, 32, 1280},
        {"single: named output asleep, another is driven", one_asleep, {"HDMI-A-1", {}, false}, {}, 32, 2560},
        {"single: driven connectors are passed over", two, {}, {"HDMI-A-1"}, 32, 1280},
        {"single: nothing connected", none, {}, {}, 0, 0, false, "no connected output"},
        {"single: nothing connected, memory wakes it",
         none,
         {std::nullopt, memory("hdmi-a-2"), false},
         {},
         32,
         3840,
         true,
         "",
         {"wall: no screen reports itself; driving HDMI-A-2 at 3840x2160@60 from memory to wake it (the kernel says "
          "Unknown)"}},
        {"single: memory of a missing connector",
         none,
         {std::nullopt, memory("DP-9"), false},
         {},
         0,
         0,
         false,
         "no connected output",
         {"wall: asked to wake DP-9, and this card has no such connector"}},
        {"single: memory not used while something reports itself",
         one_asleep,
         {std::nullopt, memory("HDMI-A-1"), false},
         {},
         32,
         2560},
        // Multi-screen documents.
        {"multi: no output named", two, {std::nullopt, {}, true}, {}, 0, 0, false, "this screen names no output"},
        {"multi: name matched ignoring case", two, {"hdmi-a-1", {}, true}, {}, 31, 1920},
        {"multi: unknown connector", two, {"DP-3", {}, true}, {}, 0, 0, false, "this card has no connector named DP-3"},
        {"multi: already driven",
         two,
         {"hdmi-a-1", {}, true},
         {"HDMI-A-1"},
         0,
         0,
         false,
         "hdmi-a-1 is already driven by another screen"},
        {"multi: not connected", one_asleep, {"HDMI-A-1", {}, true}, {}, 0, 0, false, "HDMI-A-1 is not connected"},
        {"multi: connected without modes",
         no_modes,
         {"HDMI-A-1", {}, true},
         {},
         0,
         0,
         false,
         "HDMI-A-1 reports no modes"},
        {"multi: asleep with a matching memory",
         one_asleep,
         {"hdmi-a-1", memory("HDMI-A-1"), true},
         {},
         31,
         3840,
         true,
         "",
         {"wall: HDMI-A-1 does not report itself; driving HDMI-A-1 at 3840x2160@60 from memory to wake it (the kernel "
          "says Disconnected)"}},
        {"multi: memory of another connector is not used",
         one_asleep,
         {"HDMI-A-1", memory("DP-1"), true},
         {},
         0,
         0,
         false,
         "HDMI-A-1 is not connected"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        // The callback gathers the log lines of this one call; the vector is made anew for each
        // case.
        auto got = choose_output(c.connectors, c.request, c.driven, [&](const std::string& l) { lines.push_back(l); });
        // Checked before the branch on the error, because a failing case may log too: the memory
        // of DP-9 gives both a line and "no connected output".
        EXPECT_EQ(lines, c.lines);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error, c.error);
            // A failed result holds no choice, so the checks below must not read it.
            continue;
        }
        ASSERT_TRUE(got) << got.error;
        // The result is an index into the list that was passed in, not an id: in the first memory
        // case, index 1 stands for connector 32.
        EXPECT_EQ(c.connectors[got->index].id, c.connector);
        EXPECT_EQ(got->mode.hdisplay, c.width);
        EXPECT_EQ(got->from_memory, c.from_memory);
    }
}

// A name of 40 characters is cut to 31, which with the closing zero fills the 32 bytes that the
// kernel's mode structure has for it.
TEST(ChooseOutput, WakeModeKeepsEveryFieldAndCutsTheName) {
    ModeSpec remembered = mode(1920, 1080, std::string(40, 'm'));
    // Values other than zero, so that a field lost in the copy would show in the comparison.
    remembered.flags = 5, remembered.type = 0x48, remembered.hskew = 3, remembered.vscan = 1;
    ModeSpec woken = wake_mode(remembered);
    EXPECT_EQ(woken.name, std::string(31, 'm'));
    // With the long name put back, one comparison covers all the other fields.
    woken.name = remembered.name;
    EXPECT_EQ(woken, remembered);
}

struct CrtcCase {
    const char* what;
    ConnectorInfo connector;
    // CRTC ids already used by other screens.
    std::vector<std::uint32_t> driven;
    std::uint32_t crtc = 0;
    std::string error{};
};

// The third value of an encoder is a bit mask over positions in the card's CRTC list, not over
// ids: 0b110 has bits 1 and 2 set, which picks crtcs[1] and crtcs[2], that is 41 and 42.
TEST(ChooseCrtc, RecordedEncoders) {
    // Card with CRTCs 40, 41, 42; encoder 50 drives 41 and may use 41 and 42; encoder 51 may use 40; 52 unreadable.
    const std::vector<std::uint32_t> crtcs = {40, 41, 42};
    const std::map<std::uint32_t, EncoderInfo> encoders = {{50, {50, 41, 0b110}}, {51, {51, 0, 0b001}}};
    // Stands in for the kernel query. An id without an entry, such as 52, gives no value, as an
    // encoder that cannot be read would.
    auto read = [&](std::uint32_t id) -> std::optional<EncoderInfo> {
        auto it = encoders.find(id);
        return it == encoders.end() ? std::nullopt : std::optional(it->second);
    };
    // The first argument is the encoder the connector uses now, with 0 for none; the second lists
    // those it could use.
    auto conn = [](std::uint32_t current, std::vector<std::uint32_t> encs) {
        return ConnectorInfo{31, "HDMI-A-1", connection_connected, {}, current, std::move(encs)};
    };
    // The order of preference is the CRTC in use now, then the first free one that the encoders
    // allow, in encoder order. With 41 and 42 driven, encoder 50 has nothing left and encoder 51
    // supplies 40. If no encoder can be read, there is no mask to go by and the whole card list
    // counts.
    const std::vector<CrtcCase> cases = {
        {"current CRTC kept", conn(50, {50}), {}, 41},
        {"current driven elsewhere: first free usable", conn(50, {50}), {41}, 42},
        {"no current encoder: first usable in encoder order", conn(0, {51, 50}), {}, 40},
        {"usable CRTCs appear once, in encoder order", conn(0, {50, 51}), {41, 42}, 40},
        {"no encoders: any free CRTC of the card", conn(0, {}), {40}, 41},
        {"only unreadable encoders: any CRTC", conn(52, {52}), {}, 40},
        {"all taken",
         conn(50, {50}),
         {41, 42},
         0,
         "no crtc free for HDMI-A-1: every one it can use drives another screen"},
    };
    for (const CrtcCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = choose_crtc(c.connector, read, crtcs, c.driven);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error, c.error);
        } else {
            ASSERT_TRUE(got) << got.error;
            EXPECT_EQ(*got, c.crtc);
        }
    }
    // A card without CRTCs has its own short error, distinct from the one for CRTCs that are all
    // taken.
    auto none = choose_crtc(conn(0, {}), read, {}, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error, "no crtc");
}

// Sorting only orders the paths: card0 is given twice and must come out twice, so callers cannot
// rely on it to remove repeats.
TEST(CardNodes, ByPathSortsBeforeTheCardNodesAndDuplicatesStay) {
    std::vector<std::string> paths = {"/dev/dri/card1", "/dev/dri/card0", "/dev/dri/by-path/pci-0000:00:02.0-card",
                                      "/dev/dri/card0"};
    sort_paths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/dri/by-path/pci-0000:00:02.0-card", "/dev/dri/card0",
                                               "/dev/dri/card0", "/dev/dri/card1"}));
    // Component-wise: "dri/x" sorts before "dri-a" although '-' < '/' as bytes.
    std::vector<std::string> tricky = {"/dev/dri-a", "/dev/dri/x"};
    // The paths first differ in the component after "dev", where "dri" is a prefix of "dri-a" and
    // so comes first. A plain string comparison would set '-' against '/' and turn the order
    // round.
    sort_paths(tricky);
    EXPECT_EQ(tricky.front(), "/dev/dri/x");
}

// Major and minor both count: minor 3 lies in the range of the cards, yet with major 1 it is
// refused, and major 226 with minor 128 is refused as well.
TEST(CardNodes, PrimaryAndRenderNodes) {
    EXPECT_TRUE(is_primary_node(226, 0));
    EXPECT_TRUE(is_primary_node(226, 63));
    EXPECT_FALSE(is_primary_node(226, 128));
    EXPECT_FALSE(is_primary_node(1, 3));

    using Names = std::vector<std::string>;
    // The lowest number wins, not the first in the list: 129 comes earlier here and 128 is
    // returned. Names with another prefix are passed over.
    EXPECT_EQ(render_node_number(Names{"card0", "renderD129", "renderD128", "controlD64"}), 128u);
    // A single leading plus is accepted by the number parser.
    EXPECT_EQ(render_node_number(Names{"renderD+130"}), 130u);
    // Refused in turn: no digits, a sign without digits, a minus, a letter after the digits, and
    // 2^32, which is one more than 32 bits can hold.
    EXPECT_EQ(render_node_number(Names{"renderD", "renderD+", "renderD-1", "renderD12a", "renderD4294967296"}),
              std::nullopt);
    // The largest number that still fits.
    EXPECT_EQ(render_node_number(Names{"renderD4294967295"}), 4294967295u);
}

TEST(EglConfig, PrefersXrgb8888ThenTheFirst) {
    using V = std::vector<std::optional<std::int32_t>>;
    // The config list holds signed values while the format constant is unsigned, hence the cast.
    const std::int32_t xr24 = static_cast<std::int32_t>(format_xrgb8888);
    // Two entries match, at 2 and 3, and the first of them is returned. The empty entry at 1 is a
    // config without a known format; it keeps its place, so the result is an index into the full
    // list.
    EXPECT_EQ(pick_config(V{0x34325241, std::nullopt, xr24, xr24}), 2u);
    // Without a match the choice falls back to index 0; only an empty list gives no choice at all.
    EXPECT_EQ(pick_config(V{0x34325241, std::nullopt}), 0u);
    EXPECT_EQ(pick_config(V{}), std::nullopt);
    // The code is four characters with the first in the lowest byte. The shifts bind tighter than
    // the ors, so no brackets are needed.
    EXPECT_EQ(format_xrgb8888,
              static_cast<std::uint32_t>('X') | 'R' << 8 | '2' << 16 | static_cast<std::uint32_t>('4') << 24);
}

// A connector name is the text for its type, a hyphen and the number within that type. Type 21 is
// not in the table, and gives "Unknown" and not an error.
TEST(Names, ConnectorsStatesAndErrors) {
    EXPECT_EQ(connector_name(11, 1), "HDMI-A-1");
    EXPECT_EQ(connector_name(14, 2), "eDP-2");
    EXPECT_EQ(connector_name(20, 1), "USB-1");
    EXPECT_EQ(connector_name(21, 1), "Unknown-1");
    EXPECT_EQ(connection_text(1), "Connected");
    EXPECT_EQ(connection_text(2), "Disconnected");
    EXPECT_EQ(connection_text(3), "Unknown");
    // A zero in the first argument means that the event names no CRTC, and the second is used;
    // otherwise the first wins, even when the two differ.
    EXPECT_EQ(flip_event_crtc(41, 99), 41u);
    EXPECT_EQ(flip_event_crtc(0, 42), 42u);
    EXPECT_EQ(egl_error_text(0x3003), "EGL failed to allocate resources for the requested operation.");
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nvwall
