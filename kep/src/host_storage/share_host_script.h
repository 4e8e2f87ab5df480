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

// `share` empty: the script stops before it mounts anything.
std::string shareHostScript(const std::optional<std::string>& containerKind, const std::string& hostname,
                            bool proxmox, const std::string& share, const std::string& user);

// The share from the script form's server and folder, or the refusal that says what to type.
struct ScriptShare {
  std::optional<std::string> share;
  std::optional<std::string> refusal;
};
ScriptShare scriptShare(std::string_view server, std::string_view folder);

}  // namespace kep
