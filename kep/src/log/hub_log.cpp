/*
 * Turns raw text into bounded, printable log lines, prints them and keeps the newest in a ring.
 * HubLog::write takes the front of a line through nv::redactSecrets, printable and, when needed,
 * cutLine, and hands the result to the printer. Only after that does it hide setup tokens, derive
 * the level from the remaining words and store the line. tail copies lines out of the ring, and
 * LogLine::toJson renders one. The ring and its byte count change together and without a lock, so
 * calls on one HubLog must not overlap.
 */
#include "log/hub_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "nv_core/net/url_credentials.h"

namespace kep {
namespace {

std::string formatIsoUtc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds down before 1970 too: a quarter second before the epoch gives
  // second -1 and fraction 750000, never a negative fraction.
  const auto micros = floor<microseconds>(at);
  const auto secs = floor<seconds>(micros);
  const auto fraction = static_cast<unsigned>((micros - secs).count());  // 0..999999
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, len);
  char frac[32];
  // Whole milliseconds print three digits, anything finer six: 5000 gives ".005Z", 5001 gives
  // ".005001Z".
  if (fraction % 1000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03uZ", fraction / 1000);
  } else {
    std::snprintf(frac, sizeof frac, ".%06uZ", fraction);
  }
  return out + frac;
}

void printToStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Without the flush a line could sit in the buffer when standard output is a pipe or file.
  std::fflush(stdout);
}

// Length of the well-formed UTF-8 sequence at s[k], or 0.
std::size_t utf8Length(std::string_view s, std::size_t k) {
  const auto c = static_cast<unsigned char>(s[k]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (k + len > s.size()) return 0;
  for (std::size_t m = 1; m < len; ++m) {
    const auto d = static_cast<unsigned char>(s[k + m]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // below 0x80, and is refused as overlong.
  constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls are escaped like the C0 ones
  return len;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

}  // namespace

std::string_view logLevelText(LogLevel level) { return level == LogLevel::warn ? "WARN" : "INFO"; }

nlohmann::ordered_json LogLine::toJson() const {
  return {{"at", formatIsoUtc(at)}, {"level", logLevelText(level)}, {"message", message}};
}

LogLevel logLevelOf(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    // Only ASCII letters change, so UTF-8 bytes stay intact and the locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"warning", "failed", "refused", "could not", "unavailable"}) {
    if (lower.find(word) != std::string::npos) return LogLevel::warn;
  }
  constexpr std::string_view code = "nv-kep-";
  for (std::size_t at = lower.find(code); at != std::string::npos; at = lower.find(code, at + 1)) {
    const std::size_t d = at + code.size();
    // The bounds test lets a code stand at the very end of the line.
    auto digit = [&](std::size_t k) { return k < lower.size() && lower[k] >= '0' && lower[k] <= '9'; };
    if (digit(d) && digit(d + 1) && digit(d + 2)) return LogLevel::warn;
  }
  return LogLevel::info;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7F) {
      appendEscape(out, c);
      ++k;
      continue;
    }
    const std::size_t len = utf8Length(text, k);
    // One byte is escaped at a time: the C1 control C2 85 comes out as "\xc2\x85", its second byte
    // failing as a stray continuation.
    if (len == 0) {
      appendEscape(out, c);
      ++k;
      continue;
    }
    out.append(text.substr(k, len));
    k += len;
  }
  return out;
}

HubLog::HubLog() : HubLog(printToStdout) {}

HubLog::HubLog(Printer printer) : printer_(std::move(printer)) {}

std::string redactSetupTokens(std::string_view text) {
  constexpr std::string_view mark = "#setup=";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, from)) {
    // Copies up to and including the mark, then skips to the next blank or tab: "#setup=abc now"
    // becomes "#setup=<redacted> now".
    out.append(text.substr(from, at + mark.size() - from));
    out.append("<redacted>");
    from = at + mark.size();
    while (from < text.size() && text[from] != ' ' && text[from] != '\t') ++from;
  }
  out.append(text.substr(from));
  return out;
}

std::string cutLine(std::string text, std::size_t limit, std::size_t wholeSize) {
  const std::string note = " [cut: " + std::to_string(wholeSize) + " bytes]";
  // Room for the note comes off the limit: with 8192 and a 19-byte note, 8173 bytes stay. The
  // comparison keeps the unsigned subtraction from wrapping.
  std::size_t keep = std::min(text.size(), limit > note.size() ? limit - note.size() : 0);
  // Never inside a UTF-8 sequence.
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  return text + note;
}

void HubLog::write(std::string_view line, std::optional<std::chrono::system_clock::time_point> now) {
  // Redact before escaping, so the redactor sees the words as they were written. It sees far more than is kept,
  // so that a secret that begins inside the kept part is still recognised, and a huge line costs little.
  const std::size_t seen = std::min(line.size(), 8 * lineBytes);
  std::string message = printable(nv::redactSecrets(line.substr(0, seen)));
  // Checked after escaping, because one control byte can grow to four characters.
  if (seen < line.size() || message.size() > lineBytes)
    message = cutLine(std::move(message), lineBytes, std::max(line.size(), message.size()));
  if (printer_) printer_(message);
  // A one-time setup link is for whoever reads the console; the kept lines, which the log route serves, hide it.
  if (message.find("#setup=") != std::string::npos) message = redactSetupTokens(message);
  // Taken before the message is moved away, and from the shortened text: a warning word past the
  // cut does not count.
  const LogLevel level = logLevelOf(message);
  ringBytes_ += message.size();
  ring_.push_back(LogLine{now.value_or(std::chrono::system_clock::now()), level, std::move(message)});
  // Whichever limit is passed first evicts the oldest: 128 lines of 8192 bytes already fill the
  // byte budget.
  while (ring_.size() > capacity || ringBytes_ > capacityBytes) {
    ringBytes_ -= ring_.front().message.size();
    ring_.pop_front();
  }
}

std::vector<LogLine> HubLog::tail(std::size_t n) const {
  const std::size_t count = std::min(n, ring_.size());
  return std::vector<LogLine>(ring_.end() - static_cast<std::ptrdiff_t>(count), ring_.end());
}

}  // namespace kep
