/*
 * Reads and words the text around a Proxmox connection: addresses, token parts, task ids, encoded
 * requests, certificate fingerprints and refusals. A refusal passes through three steps:
 * ProxmoxHttpResponse::details boils the answer down to one line, permissionMessage looks in it
 * for a path and a privilege, and refusalFor builds the sentence the HTTP status calls for. The
 * checks and parsers report bad input through an empty optional, a false or a sentence. No network
 * access happens here, and no state is kept beyond constant tables.
 */
#include "host_storage/proxmox/proxmox_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "nv_core/text/text.h"

namespace kep {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The cast is needed because std::isalnum is undefined for negative values, which a plain char
// above 0x7f may have.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string_view trimView(std::string_view s) { return nv::text::trim(s); }

std::string lower(std::string_view s) { return nv::text::lower(s); }

// "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"
bool isHostName(std::string_view h) {
  // The empty test comes first because front() and back() need a character.
  if (h.empty() || !isAlnum(h.front()) || !isAlnum(h.back())) return false;
  for (char c : h)
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

// Six digits at most keep stoi from overflowing. The range is not judged here: 99999 passes and is
// refused at the end of ProxmoxAddress::parse.
std::optional<int> portOf(std::string_view digits) {
  if (!isDigits(digits) || digits.size() > 6) return std::nullopt;
  return std::stoi(std::string(digits));
}

bool isSpaceOrControl(unsigned char c) { return std::isspace(c) || c < 0x20 || c == 0x7f; }

}  // namespace

std::optional<ProxmoxAddress> ProxmoxAddress::parse(std::string_view input) {
  std::string_view text = trimView(input);
  if (text.empty()) return std::nullopt;
  // Only a lowered copy of the first eight characters is compared, so the host keeps its spelling.
  const std::string low = lower(text.substr(0, 8));
  if (low.starts_with("https://"))
    text.remove_prefix(8);
  else if (low.starts_with("http://"))
    text.remove_prefix(7);
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  ProxmoxAddress a;
  // An IPv6 address needs brackets, so that its own colons are not taken for the one before the
  // port. The host is stored without them.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    // Checks the characters only, not whether they form a valid address. A zone such as "%eth0" is
    // refused.
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    a.host = std::string(host);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      auto port = portOf(rest.substr(1));
      if (!port) return std::nullopt;
      a.port = *port;
    }
  } else {
    std::string_view host = text;
    // A bare "fe80::1" is split at its last colon into "fe80:" and port 1, and isHostName then
    // refuses the host for its colon. A colon with nothing after it is refused by portOf.
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
      auto port = portOf(text.substr(colon + 1));
      if (!port) return std::nullopt;
      a.port = *port;
      host = text.substr(0, colon);
    }
    if (!isHostName(host)) return std::nullopt;
    a.host = std::string(host);
  }
  // Covers both branches, so ports 0 and 65536 are refused with or without brackets.
  if (a.port < 1 || a.port > 65535) return std::nullopt;
  return a;
}

// Puts back the brackets that parse removed, so "::1" with port 8006 becomes "[::1]:8006".
std::string ProxmoxAddress::text() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Line breaks and other control characters become blanks, so host text stays on one line. Bytes
// from 0x80 up are kept, which leaves UTF-8 intact.
std::string hostText(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// A reason "Forbidden" with the body {"message":"no access","errors":{"vmid":"invalid"}} gives "no
// access; vmid: invalid". With nothing useful to say, the result is empty.
std::string ProxmoxHttpResponse::details() const {
  std::vector<std::string> pieces;
  const std::string reason(trimView(reasonPhrase));
  // Standard phrases that only repeat the status. They are compared with a lowered reason, so new
  // entries must be lower case.
  static const std::vector<std::string> generic = {
      "ok", "forbidden", "unauthorized", "bad request", "internal server error", "not found"};
  bool reasonTaken = false;
  if (!reason.empty() && std::find(generic.begin(), generic.end(), lower(reason)) == generic.end()) {
    pieces.push_back(reason);
    reasonTaken = true;
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
  // object and adds nothing.
  const PveJson parsed = PveJson::parse(body, nullptr, false);
  if (parsed.is_object()) {
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) {
      const std::string message(trimView(m->get_ref<const std::string&>()));
      // Skips a message that merely repeats the reason already taken.
      if (!message.empty() && !(reasonTaken && message == reason)) pieces.push_back(message);
    }
    if (auto e = parsed.find("errors"); e != parsed.end() && e->is_object()) {
      for (const auto& [name, value] : e->items()) {
        const std::string v = value.is_string() ? value.get<std::string>() : value.dump();
        pieces.push_back(name + ": " + std::string(trimView(v)));
      }
    }
  }
  return hostText(nv::text::collapseBlanks(nv::text::join(pieces, "; ")));
}

namespace {

// "Permission check failed (<path>, <Privilege.Name>)": the path and the privilege, or none.
std::optional<std::pair<std::string, std::string>> permissionMessage(std::string_view details) {
  // "Permission check failed (/storage/local, Datastore.Allocate)" gives "/storage/local" and
  // "Datastore.Allocate". A match of another form does not end the search; it goes on behind that
  // head.
  static constexpr std::string_view head = "Permission check failed (";
  std::size_t from = 0;
  while ((from = details.find(head, from)) != std::string_view::npos) {
    from += head.size();
    const auto comma = details.find_first_of(",()", from);
    if (comma == std::string_view::npos) return std::nullopt;
    // A bracket before the comma, or an empty path, means this is not the expected form.
    if (details[comma] != ',' || comma == from) continue;
    const std::string_view path = details.substr(from, comma - from);
    std::size_t p = comma + 1;
    while (p < details.size() && std::isspace(static_cast<unsigned char>(details[p]))) ++p;
    std::size_t q = p;
    while (q < details.size() && std::isalpha(static_cast<unsigned char>(details[q]))) ++q;
    if (q == p || q >= details.size() || details[q] != '.') continue;
    std::size_t r = q + 1;
    std::size_t letters = 0;
    while (r < details.size() && (std::isalpha(static_cast<unsigned char>(details[r])) || details[r] == '.')) {
      if (details[r] != '.') ++letters;
      ++r;
    }
    // The closing bracket must follow the privilege directly, so an alternative such as
    // "Sys.Audit|Sys.Modify" is not reported as one privilege.
    if (r == q + 1 || r >= details.size() || details[r] != ')') continue;
    // The privilege is letters, a dot and more letters and dots, as the host writes it.
    (void)letters;
    return std::make_pair(std::string(path), std::string(details.substr(p, r - p)));
  }
  return std::nullopt;
}

}  // namespace

// For status 403 the order matters: the path and privilege named by the host come first, then a
// mention of root@pam, and only then the need the caller supplied.
ProxmoxRefusal refusalFor(const ProxmoxHttpResponse& response, std::string_view kind, const ProxmoxNeed& need) {
  const std::string details = response.details();
  const std::string k(kind);
  const std::string proxmoxPart = details.empty() ? std::string() : " (Proxmox: " + details + ")";
  if (response.status == 403) {
    if (auto found = permissionMessage(details))
      return ProxmoxRefusal(403, "this " + k + " cannot " + need.action + ": it needs " + found->second + " on " +
                                     found->first + " (Proxmox: " + details + ")");
    if (details.find("root@pam") == std::string::npos) {
      // The literal "none" marks an action without a known privilege, so the sentence leaves out
      // the "it needs" part.
      if (need.privilege != "none")
        return ProxmoxRefusal(403, "this " + k + " cannot " + need.action + ": it needs " + need.privilege + " on " +
                                       need.path + proxmoxPart);
      return ProxmoxRefusal(403, "this " + k + " cannot " + need.action + proxmoxPart);
    }
    return ProxmoxRefusal(
        403, "this " + k + " cannot " + need.action + ": Proxmox allows it only to root@pam" + proxmoxPart);
  }
  if (response.status == 401)
    return ProxmoxRefusal(401, "Proxmox refused the " + k + (details.empty() ? std::string() : ": " + details));
  return ProxmoxRefusal(response.status, "Proxmox could not " + need.action + " (HTTP " +
                                             std::to_string(response.status) +
                                             (details.empty() ? std::string() : ": " + details) + ")");
}

// Returns the sentence to show, or none when both parts have the right form. Whether the host
// accepts them is not tested here.
std::optional<std::string> checkToken(std::string_view tokenId, std::string_view secret) {
  // "^[^\s@!=]+@[^\s@!=]+![A-Za-z][A-Za-z0-9._-]*$"
  auto plain = [](char c) {
    return !isSpaceOrControl(static_cast<unsigned char>(c)) && c != '@' && c != '!' && c != '=';
  };
  bool ok = false;
  const auto at = tokenId.find('@');
  const auto bang = tokenId.find('!');
  // Demands at least one character each for user, realm and name. In "root@pam!x" at is 4 and bang
  // is 8. The last condition also makes name.front() valid below.
  if (at != std::string_view::npos && bang != std::string_view::npos && at > 0 && bang > at + 1 &&
      bang + 1 < tokenId.size()) {
    ok = true;
    // Runs over user and realm together, skipping only the first @, so a second @ is refused.
    for (std::size_t i = 0; i < bang; ++i)
      if (i != at && !plain(tokenId[i])) ok = false;
    const std::string_view name = tokenId.substr(bang + 1);
    if (!std::isalpha(static_cast<unsigned char>(name.front()))) ok = false;
    for (char c : name)
      if (!isAlnum(c) && c != '.' && c != '_' && c != '-') ok = false;
  }
  if (!ok) return std::string("the token ID is user@realm!name, for example root@pam!norvalight");
  bool secretOk = !secret.empty();
  for (char c : secret)
    if (isSpaceOrControl(static_cast<unsigned char>(c))) secretOk = false;
  if (!secretOk) return std::string("the token secret is the value Proxmox showed once when the token was made");
  return std::nullopt;
}

// The prefix alone is not enough, and blanks, slashes and control characters are refused.
bool isTaskId(std::string_view text) {
  if (!text.starts_with("UPID:") || text.size() == 5) return false;
  for (char c : text.substr(5))
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string encodeComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index outside hex.
  // UTF-8 is encoded byte by byte, and '/' (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keeps the order of the fields. A blank is written as "%20", not "+", and an empty value leaves
// "name=".
std::string formEncode(const PveFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += encodeComponent(name) + "=" + encodeComponent(value);
  }
  return out;
}

// SHA-256 gives 32 bytes, printed as 64 digits and 31 colons. The upper case matters, because
// checkCertificate compares the text exactly.
std::string fingerprintOfDer(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char buf[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", digest[i]);
    if (!out.empty()) out += ':';
    out += buf;
  }
  return out;
}

}  // namespace kep
