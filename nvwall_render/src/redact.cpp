#include "nvwall_render/src/redact.h"

namespace nvwall {
namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

std::string redact(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t sep = line.find("://", i);
        if (sep == std::string_view::npos || sep == 0 || !scheme_char(line[sep - 1])) {
            std::size_t stop = sep == std::string_view::npos ? line.size() : sep + 3;
            out.append(line.substr(i, stop - i));
            i = stop;
            continue;
        }
        out.append(line.substr(i, sep + 3 - i));
        std::size_t start = sep + 3;
        std::size_t end = start;
        while (end < line.size() && !ends_authority(line[end])) ++end;
        std::string_view authority = line.substr(start, end - start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            out.append("<redacted>");
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        i = end;
    }
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

}  // namespace nvwall
