#include "nvwall_render/src/config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "nvwall_render/src/file_text.h"

namespace nvwall {
namespace {

using nlohmann::json;

// nlohmann keeps the last of repeated keys; the parse callback marks such objects with this key so that the
// strict readers can refuse them. The parser accepts only valid UTF-8, so no key of a document can be this one.
const std::string dup_marker(
    "\xFF\xFE"
    "dup");

// Values nested deeper than this are refused before parsing: the hub's documents nest a few levels, and the
// parsed value is later copied and destroyed recursively.
constexpr std::size_t max_nesting = 64;

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// A number too large for a double stands in the parsed value as an object holding only this key, which no
// reader accepts in place of any value; the parser itself refuses the whole text at such a number.
const std::string overflow_marker(
    "\xFF\xFE"
    "overflow");

// One JSON number token, exactly as the grammar has it.
bool json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// A valid number token whose magnitude is beyond the largest double (not one too small, which becomes 0).
bool overflows_double(std::string_view t) {
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc::result_out_of_range) return false;
    std::size_t i = t.starts_with('-') ? 1 : 0;
    long long magnitude = 0;  // the power of ten of the first significant digit, roughly
    std::size_t whole = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        if (whole > 0 || t[i] != '0') ++whole;
        ++i;
    }
    if (whole > 0) {
        magnitude = static_cast<long long>(whole) - 1;
    } else if (i < t.size() && t[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < t.size() && t[i] == '0') ++zeros, ++i;
        magnitude = -zeros - 1;
    }
    while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
    if (i < t.size()) {
        ++i;
        bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        long long exponent = 0;
        for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000'000LL);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude >= 0;
}

// The text with every number beyond the double range replaced by an object holding only `key`.
std::string replace_overflowing_numbers(std::string_view text, const std::string& key) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
                ++end;
            }
            std::string_view token = text.substr(i, end - i);
            if (json_number(token) && overflows_double(token)) {
                out += "{\"" + key + "\":0}";
            } else {
                out += token;
            }
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::optional<json> parse_marking(std::string_view text, const std::string* overflow_key) {
    std::vector<std::unordered_set<std::string>> keys;  // keys seen per open object
    std::vector<bool> duplicated;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                keys.emplace_back();
                duplicated.push_back(false);
                break;
            case json::parse_event_t::key: {
                if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) duplicated.back() = true;
                break;
            }
            case json::parse_event_t::object_end:
                if (duplicated.back()) parsed[dup_marker] = true;
                if (overflow_key && parsed.size() == 1 && parsed.contains(*overflow_key)) {
                    parsed = json::object({{overflow_marker, true}});
                }
                keys.pop_back();
                duplicated.pop_back();
                break;
            default: break;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), callback, true, false);
}

std::optional<json> parse_marking_duplicates(std::string_view text) {
    // Only white space may stand before the value; the parser itself would pass over a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!nesting_within(text, max_nesting)) return std::nullopt;
    try {
        return parse_marking(text, nullptr);
    } catch (const json::out_of_range& e) {
        if (e.id != 406) return std::nullopt;  // a number beyond the double range: read again with it replaced
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // A key the text does not hold, so that only the replaced numbers carry it.
    std::string key = "\\u0000overflow";
    for (int n = 0; text.find(key) != std::string_view::npos; ++n) key = "\\u0000overflow" + std::to_string(n);
    const std::string parsed_key = std::string(1, '\0') + key.substr(6);  // as the parser reads it
    try {
        return parse_marking(replace_overflowing_numbers(text, key), &parsed_key);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

struct Invalid {};

// Cuts valid UTF-8 to at most `max` bytes without splitting a character.
void cut(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
}

std::optional<std::string> cut(std::optional<std::string> s, std::size_t max) {
    if (s) cut(*s, max);
    return s;
}

// A record written as an object or as an array of its fields in order.
class Record {
public:
    Record(const json& value, std::vector<const char*> fields, bool strict_keys)
        : value_(value), fields_(std::move(fields)) {
        if (value.is_object()) {
            if (value.contains(overflow_marker)) throw Invalid{};
            if (strict_keys && value.contains(dup_marker)) throw Invalid{};
        } else if (value.is_array()) {
            if (value.size() > fields_.size()) throw Invalid{};
        } else {
            throw Invalid{};
        }
    }

    // The value of a field, or null when absent.
    const json* get(const char* field) const {
        if (value_.is_object()) {
            auto it = value_.find(field);
            return it == value_.end() ? nullptr : &*it;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (std::string_view(fields_[i]) == field) return i < value_.size() ? &value_[i] : nullptr;
        }
        return nullptr;
    }

private:
    const json& value_;
    std::vector<const char*> fields_;
};

std::string text(const Record& r, const char* field, std::string fallback = {}) {
    const json* v = r.get(field);
    if (!v) return fallback;
    if (!v->is_string()) throw Invalid{};
    return v->get<std::string>();
}

std::optional<std::string> text_or_null(const Record& r, const char* field) {
    const json* v = r.get(field);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw Invalid{};
    return v->get<std::string>();
}

std::optional<std::string> lenient_text(const Record& r, const char* field) {
    const json* v = r.get(field);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

double number(const Record& r, const char* field, double fallback) {
    const json* v = r.get(field);
    if (!v) return fallback;
    if (!v->is_number()) throw Invalid{};
    return v->get<double>();
}

bool flag(const Record& r, const char* field) {
    const json* v = r.get(field);
    if (!v) return false;
    if (!v->is_boolean()) throw Invalid{};
    return v->get<bool>();
}

TileSpec read_tile(const json& value, bool strict_keys) {
    Record r(value, {"cameraId", "name", "ip", "url", "x", "y", "w", "h", "fit"}, strict_keys);
    TileSpec t;
    t.camera_id = text(r, "cameraId");
    t.name = text(r, "name");
    cut(t.name, max_name_bytes);
    t.ip = text(r, "ip");
    cut(t.ip, max_address_bytes);
    if (!r.get("url")) throw Invalid{};
    t.url = text(r, "url");
    t.x = number(r, "x", 0.0);
    t.y = number(r, "y", 0.0);
    t.w = number(r, "w", 1.0);
    t.h = number(r, "h", 1.0);
    t.fit = text(r, "fit", default_fit());
    return t;
}

std::vector<TileSpec> read_tiles(const Record& r, bool strict_keys) {
    const json* v = r.get("tiles");
    std::vector<TileSpec> tiles;
    if (!v) return tiles;
    if (!v->is_array()) throw Invalid{};
    for (const auto& t : *v) tiles.push_back(read_tile(t, strict_keys));
    return tiles;
}

std::optional<SetupSpec> read_setup(const Record& r, bool strict_keys) {
    const json* v = r.get("setup");
    if (!v || v->is_null()) return std::nullopt;
    Record c(*v, {"url", "headline", "subtitle", "body", "modules", "busy"}, strict_keys);
    SetupSpec s;
    s.url = text(c, "url");
    cut(s.url, max_card_bytes);
    s.headline = text(c, "headline");
    cut(s.headline, max_card_bytes);
    s.subtitle = cut(text_or_null(c, "subtitle"), max_card_bytes);
    s.body = text(c, "body");
    cut(s.body, max_card_bytes);
    if (const json* m = c.get("modules")) {
        if (!m->is_array()) throw Invalid{};
        for (const auto& row : *m) {
            if (!row.is_string()) throw Invalid{};
            s.modules.push_back(row.get<std::string>());
        }
    }
    s.busy = flag(c, "busy");
    return s;
}

Labels read_labels(const json* v) {
    Labels l;
    if (!v || !(v->is_object() || v->is_array())) return l;
    try {
        Record r(*v, {"reconnecting", "noSignal", "signInRefused", "scanPrompt", "clock"}, false);
        l.reconnecting = cut(lenient_text(r, "reconnecting"), max_label_bytes);
        l.no_signal = cut(lenient_text(r, "noSignal"), max_label_bytes);
        l.sign_in_refused = cut(lenient_text(r, "signInRefused"), max_label_bytes);
        l.scan_prompt = cut(lenient_text(r, "scanPrompt"), max_label_bytes);
        l.clock = cut(lenient_text(r, "clock"), max_label_bytes);
    } catch (const Invalid&) {
        return Labels{};  // an over-long array form: the texts count as absent
    }
    return l;
}

// Decodes one UTF-8 code point at i (the text was validated by the parser); advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!is_unicode_space(next_code_point(s, i))) return false;
    }
    return true;
}

std::optional<ScreenPlan> read_entry(const json& value) {
    try {
        Record r(value, {"output", "tiles", "setup", "wake"}, false);
        ScreenPlan p;
        p.output = text_or_null(r, "output");
        p.tiles = read_tiles(r, false);
        p.setup = read_setup(r, false);
        p.wake = flag(r, "wake");
        return p;
    } catch (const Invalid&) {
        return std::nullopt;
    }
}

}  // namespace

std::string default_fit() { return "stretch"; }

bool playable_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep + 3 == url.size()) return false;
    std::string scheme(url.substr(0, sep));
    for (char& c : scheme) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // schemes ignore case
    return scheme == "rtsp" || scheme == "rtsps" || scheme == "http" || scheme == "https";
}

bool same_output(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::optional<Doc> parse_doc(std::string_view input) {
    auto parsed = parse_marking_duplicates(input);
    if (!parsed) return std::nullopt;
    try {
        Record r(*parsed,
                 {"output", "tiles", "state", "setup", "engine", "wake", "labels", "locale", "notice", "screens"},
                 true);
        Doc d;
        d.output = text_or_null(r, "output");
        d.tiles = read_tiles(r, true);
        if (const json* st = r.get("state")) {
            if (!st->is_object()) throw Invalid{};
            for (const auto& [camera, entry] : st->items()) {
                if (camera == dup_marker) continue;  // repeated camera ids keep their last entry
                Record e(entry, {"link", "motion", "recording"}, true);
                d.state[camera] = StateEntry{text(e, "link"), flag(e, "motion"), flag(e, "recording")};
            }
        }
        d.setup = read_setup(r, true);
        if (const json* e = r.get("engine"); e && !e->is_null()) {
            if (!e->is_number_unsigned()) throw Invalid{};
            d.engine = e->get<std::uint64_t>();
        }
        d.wake = flag(r, "wake");
        d.labels = read_labels(r.get("labels"));
        d.locale = lenient_text(r, "locale");
        d.notice = cut(lenient_text(r, "notice"), max_notice_bytes);
        if (d.notice && blank(*d.notice)) d.notice.reset();
        if (const json* s = r.get("screens")) d.screens = *s;
        return d;
    } catch (const Invalid&) {
        return std::nullopt;
    }
}

std::optional<Doc> read_doc(const std::string& path) {
    auto file = read_file_text(path, max_doc_bytes);
    // The document is re-read every second: say once that it is too large, not at every reading.
    static bool reported_oversize = false;
    if (file.too_large) {
        if (!reported_oversize) {
            std::fprintf(stderr, "wall: the document is larger than %zu bytes; not reading it\n", max_doc_bytes);
        }
        reported_oversize = true;
        return std::nullopt;
    }
    reported_oversize = false;
    if (!file.text) return std::nullopt;
    return parse_doc(*file.text);
}

std::vector<ScreenPlan> screen_entries(const Doc& doc) {
    std::vector<ScreenPlan> kept;
    if (!doc.screens.is_array()) return kept;
    for (const auto& element : doc.screens) {
        auto entry = read_entry(element);
        if (!entry || !entry->output || blank(*entry->output) || !entry->has_something_to_draw()) continue;
        bool claimed = false;
        for (const auto& k : kept) claimed = claimed || same_output(*k.output, *entry->output);
        if (!claimed) kept.push_back(std::move(*entry));
    }
    return kept;
}

bool has_screen_entries(const Doc& doc) { return !screen_entries(doc).empty(); }

std::vector<ScreenPlan> screen_plans(const Doc& doc) {
    auto entries = screen_entries(doc);
    if (!entries.empty()) return entries;
    return {ScreenPlan{doc.output, doc.tiles, doc.setup, doc.wake}};
}

std::size_t screens_left_out(const Doc& doc) {
    if (!doc.screens.is_array()) return 0;
    return doc.screens.size() - screen_entries(doc).size();
}

}  // namespace nvwall
