#pragma once
// The shell script a container's host runs to mount a CIFS share and hand it into the hub's container at
// /mnt/share. The hub only ever shows it: it never runs it, and the script never holds the password (the host
// asks for it).

#include <optional>
#include <string>
#include <string_view>

namespace kep {

inline constexpr std::string_view kShareLanding = "/mnt/share";
inline constexpr std::string_view kExampleNas = "nas.local";

// The value in single quotes, each single quote inside written as '\''.
std::string shellQuote(std::string_view value);

// The script, or why it cannot be made. The admin pastes it into a root shell, so every value it carries is
// checked first: the host name (carried on a Proxmox guest) is letters, digits, hyphens and dots; the share and
// the user name hold no control character, so no value can end the heredoc, and each is single-quoted.
struct HostScript {
  std::optional<std::string> script;
  std::optional<std::string> refusal;
};
// `share` empty: the script stops before it mounts anything.
HostScript shareHostScript(const std::optional<std::string>& containerKind, const std::string& hostname, bool proxmox,
                           const std::string& share, const std::string& user);

// A host name the script may carry: letters, digits, hyphens and dots, not empty, at most 253 characters.
bool scriptHostName(std::string_view hostname);

// The share from the script form's server and folder, or the refusal that says what to type.
struct ScriptShare {
  std::optional<std::string> share;
  std::optional<std::string> refusal;
};
ScriptShare scriptShare(std::string_view server, std::string_view folder);

}  // namespace kep
