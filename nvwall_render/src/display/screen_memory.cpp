/*
 * Turns the screens driven with kernel-reported modes into JSON text and back. Reading is a
 * size-capped load, a parse that gives nothing rather than throwing, and a check of each entry
 * that lets through complete modes with believable sizes. Writing puts the screens driven now
 * ahead of the entries already in the file, drops repeated connectors and replaces the file when
 * the resulting text differs. Connector names are matched without regard to ASCII case both when
 * reading and when merging, so the two agree on what a repeat is.
 */
#include "nvwall_render/src/display/screen_memory.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "nvwall_render/src/display/kms_choice.h"
#include "nvwall_render/src/file_text.h"
#include "nvwall_render/src/health/health.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;  // the file keeps its keys in the documented order

// A few remembered screens take a few kilobytes; anything far larger is not this renderer's file.
constexpr std::size_t max_memory_bytes = 1024 * 1024;

std::optional<std::string> read_whole(const std::string& path) { return read_file_text(path, max_memory_bytes).text; }

// Copies an integer field into `out` if it fits T, and otherwise leaves `out` alone and returns
// false. Text, fractions (1080.0 too) and missing keys are refused rather than converted, and so
// is a value that would wrap: 65536 for a 16-bit field fails instead of becoming 0.
template <class T>
bool take(const json& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
        return true;
    }
    // The parser keeps a number without a minus sign as unsigned, so parsed text gets here when it
    // has one: -1 is refused, while -0 passes as 0. The sign test comes first because the cast
    // would turn a negative into a huge value.
    auto v = it->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

std::optional<ModeSpec> read_mode(const json& o) {
    if (!o.is_object()) return std::nullopt;
    ModeSpec m;
    auto name = o.find("name");
    if (name == o.end() || !name->is_string()) return std::nullopt;
    m.name = name->get<std::string>();
    // The chain stops at the first bad field and the whole mode is then dropped. A mode with one
    // timing left at its default could not be told from a real one later.
    bool ok = take(o, "clock", m.clock) && take(o, "hdisplay", m.hdisplay) && take(o, "hsync_start", m.hsync_start) &&
              take(o, "hsync_end", m.hsync_end) && take(o, "htotal", m.htotal) && take(o, "hskew", m.hskew) &&
              take(o, "vdisplay", m.vdisplay) && take(o, "vsync_start", m.vsync_start) &&
              take(o, "vsync_end", m.vsync_end) && take(o, "vtotal", m.vtotal) && take(o, "vscan", m.vscan) &&
              take(o, "vrefresh", m.vrefresh) && take(o, "flags", m.flags) && take(o, "type", m.type);
    if (!ok) return std::nullopt;
    return m;
}

std::optional<ScreenMemory> read_entry(const json& o) {
    if (!o.is_object()) return std::nullopt;
    auto output = o.find("output");
    auto mode = o.find("mode");
    if (output == o.end() || !output->is_string() || mode == o.end()) return std::nullopt;
    auto m = read_mode(*mode);
    if (!m) return std::nullopt;
    ScreenMemory s{output->get<std::string>(), *m};
    // Both readers pass through here, so an entry that parses but has, say, a zero clock or an
    // htotal below hdisplay is not handed out by either.
    if (!usable(s)) return std::nullopt;
    return s;
}

std::optional<json> parse(const std::string& text) {
    // With exceptions switched off, a syntax error comes back as a discarded value. The object
    // test is needed as well, since `[]` or `5` is valid JSON but has no keys to look up.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

ordered mode_json(const ModeSpec& m) {
    ordered o = ordered::object();
    o["name"] = m.name;
    o["clock"] = m.clock;
    o["hdisplay"] = m.hdisplay;
    o["hsync_start"] = m.hsync_start;
    o["hsync_end"] = m.hsync_end;
    o["htotal"] = m.htotal;
    o["hskew"] = m.hskew;
    o["vdisplay"] = m.vdisplay;
    o["vsync_start"] = m.vsync_start;
    o["vsync_end"] = m.vsync_end;
    o["vtotal"] = m.vtotal;
    o["vscan"] = m.vscan;
    o["vrefresh"] = m.vrefresh;
    o["flags"] = m.flags;
    o["type"] = m.type;
    return o;
}

}  // namespace

std::string screen_memory_path(const std::string& doc_path) { return beside_document(doc_path, "wall-screen.json"); }

bool usable(const ScreenMemory& m) {
    const ModeSpec& d = m.mode;
    return !m.output.empty() && d.clock != 0 && d.hdisplay != 0 && d.vdisplay != 0 && d.htotal >= d.hdisplay &&
           d.vtotal >= d.vdisplay;
}

std::optional<ScreenMemory> parse_screen_memory(const std::string& text) {
    auto doc = parse(text);
    if (!doc) return std::nullopt;
    return read_entry(*doc);
}

std::vector<ScreenMemory> parse_screen_memory_list(const std::string& text) {
    std::vector<ScreenMemory> out;
    auto doc = parse(text);
    if (!doc) return out;
    auto screens = doc->find("screens");
    if (screens == doc->end() || !screens->is_array()) return out;
    for (const auto& e : *screens) {
        auto s = read_entry(e);
        // A damaged entry costs that one screen; the ones after it are still read.
        if (!s) continue;
        bool seen = false;
        for (const auto& t : out) seen = seen || same_name(t.output, s->output);
        if (!seen) out.push_back(std::move(*s));
    }
    return out;
}

std::optional<ScreenMemory> read_screen_memory(const std::string& path) {
    auto text = read_whole(path);
    return text ? parse_screen_memory(*text) : std::nullopt;
}

std::vector<ScreenMemory> read_screen_memory_list(const std::string& path) {
    auto text = read_whole(path);
    return text ? parse_screen_memory_list(*text) : std::vector<ScreenMemory>{};
}

std::string mode_name_text(const std::string& raw) {
    std::string out;
    for (char ch : raw) {
        // The bytes are taken as unsigned because a plain char may be signed, and a byte from 0x80
        // up would then compare below 0x80 and be copied as it is. Such bytes become two: 0xE9
        // gives 0xC0|3 and 0x80|0x29, that is C3 A9.
        auto b = static_cast<unsigned char>(ch);
        if (b == 0) break;
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string screen_memory_text(const std::vector<ScreenMemory>& list) {
    ordered doc = ordered::object();
    // `front` needs a non-empty list; remember_screens meets this by returning early when it has
    // no fresh screen. The first entry is written twice, at the top level for parse_screen_memory
    // and in `screens` for the list reader.
    doc["output"] = list.front().output;
    doc["mode"] = mode_json(list.front().mode);
    ordered screens = ordered::array();
    for (const auto& s : list) {
        ordered e = ordered::object();
        e["output"] = s.output;
        e["mode"] = mode_json(s.mode);
        screens.push_back(std::move(e));
    }
    doc["screens"] = std::move(screens);
    // Indent -1 puts everything on one line. The `replace` handler swaps invalid UTF-8 in a
    // connector name for U+FFFD, where the default handler would throw.
    return doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

void remember_screens(const std::optional<std::string>& path, std::span<const Screen* const> screens) {
    static FailureNote failure;
    if (!path) return;
    std::vector<ScreenMemory> fresh;
    for (const Screen* s : screens) {
        // A mode taken from this file is no new report from the kernel. Its entry stays through
        // the merge below.
        if (s->from_memory) continue;
        ModeSpec mode = s->mode;
        mode.name = mode_name_text(mode.name);
        fresh.push_back(ScreenMemory{s->name, mode});
    }
    if (fresh.empty()) return;
    std::vector<ScreenMemory> merged;
    auto add = [&](const ScreenMemory& m) {
        for (const auto& t : merged) {
            if (same_name(t.output, m.output)) return;
        }
        merged.push_back(m);
    };
    // The order decides who wins, since `add` keeps the first of each name. With HDMI-A-1 now at
    // 3840x2160 and the file holding HDMI-A-1 at 1920x1080 and HDMI-A-2, the result is the new
    // HDMI-A-1 followed by the old HDMI-A-2.
    for (const auto& m : fresh) add(m);
    for (const auto& m : read_screen_memory_list(*path)) add(m);
    const std::string text = screen_memory_text(merged);
    // Comparing bytes works because the key order is fixed. An unchanged set of screens causes
    // neither a write nor a log line.
    if (auto present = read_whole(*path); present && *present == text) return;
    if (auto err = write_replacing(*path, text)) {
        failure.failed("wall: could not remember this screen: " + *err);
        return;
    }
    failure.ok();
    std::string list;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const ModeSpec& m = fresh[i].mode;
        list += (i ? ", " : "") + fresh[i].output + " at " + std::to_string(m.hdisplay) + "x" +
                std::to_string(m.vdisplay) + "@" + std::to_string(m.vrefresh);
    }
    const bool one = fresh.size() == 1;
    log_line("wall: remembering " + list + " to wake " + (one ? "it" : "them") + " if " + (one ? "it" : "they") +
             " sleep" + (one ? "s" : ""));
}

}  // namespace nvwall
