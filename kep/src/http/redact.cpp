/*
 * Hides credentials and control characters in text for clients and logs; loggableTarget treats
 * `token` query values itself, then passes the rebuilt target through the other two functions.
 */
#include "http/redact.h"

#include "http/http_types.h"
#include "nv_core/net/url_credentials.h"

namespace kep {

std::string redactForClient(std::string_view text) { return nv::redactSecrets(text); }

std::string withoutControls(std::string_view text) {
  std::string out(text);
  // Each control byte becomes one blank, so the length holds and a line break cannot start a
  // second log line.
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string loggableTarget(std::string_view target) {
  std::string out;
  auto q = target.find('?');
  out.append(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    out.push_back('?');
    bool first = true;
    while (true) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      auto eq = pair.find('=');
      // The name is compared decoded and in lower case but written as it came, so the value of
      // %54oken=abc is hidden too.
      if (eq != std::string_view::npos && toLower(percentDecode(pair.substr(0, eq))) == "token")
        out.append(pair.substr(0, eq)).append("=<redacted>");
      else
        out.append(pair);
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  return withoutControls(redactForClient(out));
}

}  // namespace kep
