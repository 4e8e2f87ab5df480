// The wall document the hub writes: what each screen shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nvwall {

struct TileSpec {
    std::string camera_id;
    std::string name;
    std::string ip;
    std::string url;
    double x = 0.0;
    double y = 0.0;
    double w = 1.0;
    double h = 1.0;
    std::string fit = "stretch";

    bool operator==(const TileSpec&) const = default;
};

struct StateEntry {
    std::string link;
    bool motion = false;
    bool recording = false;

    bool operator==(const StateEntry&) const = default;
};

struct SetupSpec {
    std::string url;
    std::string headline;
    std::optional<std::string> subtitle;
    std::string body;
    std::vector<std::string> modules;
    bool busy = false;

    bool operator==(const SetupSpec&) const = default;
};

struct Labels {
    std::optional<std::string> reconnecting;
    std::optional<std::string> no_signal;
    std::optional<std::string> sign_in_refused;
    std::optional<std::string> scan_prompt;
    std::optional<std::string> clock;

    bool operator==(const Labels&) const = default;
};

// What the document asks of one screen.
struct ScreenPlan {
    std::optional<std::string> output;
    std::vector<TileSpec> tiles;
    std::optional<SetupSpec> setup;
    bool wake = false;

    bool has_something_to_draw() const { return !tiles.empty() || setup.has_value(); }
    bool operator==(const ScreenPlan&) const = default;
};

struct Doc {
    std::optional<std::string> output;
    std::vector<TileSpec> tiles;
    std::map<std::string, StateEntry> state;
    std::optional<SetupSpec> setup;
    std::optional<std::uint64_t> engine;
    bool wake = false;
    Labels labels;
    std::optional<std::string> locale;
    std::optional<std::string> notice;
    nlohmann::json screens;  // null when absent; only an array means anything
};

// Documents larger than this are refused outright: the hub's are a few kilobytes.
inline constexpr std::size_t max_doc_bytes = 4 * 1024 * 1024;

// Texts the overlay draws are cut to these many bytes when the document is read, at a character boundary:
// they are laid out again at every redraw, and the hub's own are far shorter.
inline constexpr std::size_t max_name_bytes = 200;     // a tile's name
inline constexpr std::size_t max_address_bytes = 255;  // a tile's address (a host name at most)
inline constexpr std::size_t max_notice_bytes = 500;
inline constexpr std::size_t max_label_bytes = 200;  // each of `labels`
inline constexpr std::size_t max_card_bytes = 1000;  // each text of the setup card

std::string default_fit();

// Whether a tile may play the URL: rtsp, rtsps, http or https only. libmpv would also open local files,
// devices and its own protocols (av://, edl://, ...), which are not camera streams.
bool playable_url(std::string_view url);

// Parses a document's text; nothing when it is not a valid document.
std::optional<Doc> parse_doc(std::string_view text);

// Reads the file whole and parses it. Nothing when it cannot be read, is too large or is invalid; a file over
// the size limit is named on standard error.
std::optional<Doc> read_doc(const std::string& path);

std::vector<ScreenPlan> screen_entries(const Doc& doc);
bool has_screen_entries(const Doc& doc);
std::vector<ScreenPlan> screen_plans(const Doc& doc);

// Elements of `screens` that screen_entries does not keep (0 when `screens` is not an array).
std::size_t screens_left_out(const Doc& doc);

// ASCII-only case folding comparison used for connector names.
bool same_output(std::string_view a, std::string_view b);

}  // namespace nvwall
