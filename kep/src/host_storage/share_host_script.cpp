/*
 * Turns what an admin types about a network share into a Bash script to paste on the container's
 * host. scriptShare tidies the typed server and folder into one //server/folder path or a refusal.
 * shareHostScript takes a share, a user name and a host name, refuses values the script cannot
 * carry, then collects the script line by line and joins it. The script is only built here: the
 * choice between Proxmox, Docker and other containers fixes which lines exist, and everything
 * about the host itself is decided by the shell when the script runs.
 */
#include "host_storage/share_host_script.h"

#include <vector>

#include "platform/shares.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

// Breaks go between the entries and not after the last, so the text ends with its last line and no
// lines give an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Bytes are compared as unsigned char, so those of UTF-8 letters (0x80 and up) do not turn into
// negative numbers below 0x20: "é" passes, a tab or a line break does not.
bool holdsControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool scriptHostName(std::string_view hostname) {
  if (hostname.empty() || hostname.size() > 253) return false;
  for (char c : hostname)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Nothing can be escaped inside a shell's single quotes, so a quote closes the string, adds an
    // escaped quote and opens it again: o'b becomes 'o'\''b'. An empty value still gives '', a
    // valid assignment.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

ScriptShare scriptShare(std::string_view serverText, std::string_view folderText) {
  const std::string nas(kExampleNas);
  std::string server(nv::text::trim(serverText));
  if (server.size() >= 6) {
    std::string head = server.substr(0, 6);
    for (char& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == "smb://") server = server.substr(6);
  }
  for (char& c : server)
    if (c == '\\') c = '/';
  while (!server.empty() && server.front() == '/') server.erase(0, 1);
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::string folder(nv::text::trim(folderText));
  for (char& c : folder)
    if (c == '\\') c = '/';
  std::vector<std::string> pieces;
  std::string_view rest = folder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // A slash at position 0 marks an empty piece, which is dropped: "a//b" gives a, then nothing,
    // then b. Without a slash the whole rest is the last piece and the loop ends.
    if (slash != 0) pieces.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  ScriptShare out;
  if (server.empty() && pieces.empty()) {
    out.refusal = "Type the server and the shared folder first.";
  } else if (server.empty()) {
    // Missing input is told apart from malformed input first, so the message names the field to
    // fill in.
    out.refusal = "Type the server first: the name or address of the NAS, like " + nas + " or 192.168.1.20.";
  } else if (server.find('/') != std::string::npos) {
    // Tested before validShareServer so that "nas/footage" typed into the server field gets the
    // hint about the next field. Outer slashes are already gone, so one found here lies inside the
    // text.
    out.refusal =
        "The server is its name or address alone, like " + nas + ". The shared folder goes in the next field.";
  } else if (!validShareServer(server) || server.find("..") != std::string::npos) {
    out.refusal = "'" + server + "' is not a server name or address. Like " + nas + " or 192.168.1.20.";
  } else if (pieces.empty()) {
    out.refusal = "//" + server + " needs the shared folder after the server, like //" + nas +
                  "/footage. The shared folder is the share's name on the NAS.";
  } else {
    for (const auto& piece : pieces)
      if (piece == "." || piece == ".." || !validShareSegment(piece)) {
        out.refusal = "'" + piece +
                      "' cannot be part of the shared folder. It is the share's name on the NAS, with "
                      "a folder inside it if you want one, like footage or footage/hub.";
        return out;
      }
    std::string typed = "//" + server;
    for (const auto& piece : pieces) typed += "/" + piece;
    // parseShare has the last word on the assembled path; an empty result becomes a refusal.
    out.share = parseShare(typed);
    if (!out.share) out.refusal = "That is not a share path. Like //" + nas + "/footage.";
  }
  return out;
}

// With `proxmox` set, containerKind is not looked at. The host name is checked only then, because
// only the Proxmox lines carry it.
HostScript shareHostScript(const std::optional<std::string>& containerKind, const std::string& hostname, bool proxmox,
                           const std::string& share, const std::string& user) {
  HostScript out;
  // A line break would end the heredoc early and run the rest as root; other control characters would reach the
  // admin's terminal as they paste.
  if (proxmox && !scriptHostName(hostname)) {
    out.refusal =
        "This Hub's host name cannot go into the host script: the script finds the container by it, and a "
        "host name is letters, digits, hyphens and dots. Rename the container, then copy again.";
    return out;
  }
  if (holdsControl(user)) {
    out.refusal = "the user name cannot hold control characters";
    return out;
  }
  if (holdsControl(share)) {
    out.refusal = "the share cannot hold control characters";
    return out;
  }
  const std::string landing(kShareLanding);
  const std::string hostWord = proxmox                                                 ? "Proxmox"
                               : containerKind == std::optional<std::string>("docker") ? "Docker"
                                                                                       : "container";
  std::vector<std::string> l;
  // The quoted delimiter keeps the pasting shell from expanding $ and backquotes in the body, so
  // they reach the file as written. Running a file also leaves standard input to the terminal,
  // where the password is read.
  l.push_back("cat > /tmp/norvalight-share.sh <<'NORVALIGHT'");
  l.push_back("# Run on the " + hostWord + " HOST, as root. Not on this Hub: it cannot mount.");
  l.push_back("SHARE=" + shellQuote(share));
  l.push_back("NAME=" + shellQuote(user) + (user.empty() ? "   # blank: a guest share" : ""));
  if (proxmox) l.push_back("HUB=" + shellQuote(hostname) + "   # this Hub's container");
  l.push_back("MP=/srv/norvalight-share");
  l.push_back("CRED=/root/.norvalight-share.cred");
  // From here a failing command ends the script, which is why commands that may fail harmlessly
  // carry "|| true".
  l.push_back("set -e");
  l.push_back("stop() { echo \"Stopped: $1\" >&2; exit 1; }");
  // Used once the credentials file may exist: it is removed before stopping.
  l.push_back("fail() { rm -f \"$CRED\"; stop \"$1\"; }");
  l.push_back(
      "if [ -e /.dockerenv ] || [ -e /run/.containerenv ] || [ -s /run/systemd/container ] || "
      "tr '\\0' '\\n' < /proc/1/environ 2>/dev/null | grep -q '^container='; then");
  l.push_back("  stop \"this shell is inside a container. Paste this on the host.\"");
  l.push_back("fi");
  if (proxmox) {
    l.push_back("command -v pct >/dev/null || stop \"no pct here, so this is not the Proxmox host.\"");
    // Skips the heading row and compares the last column, the name, with $HUB; the first column is
    // the container's number.
    l.push_back("IDS=$(pct list | awk -v h=\"$HUB\" 'NR > 1 && $NF == h { print $1 }')");
    // Counts non-empty lines, so no match (0) and two containers of one name (2) both stop here,
    // before anything is changed.
    l.push_back(
        "[ \"$(printf '%s\\n' \"$IDS\" | grep -c .)\" = 1 ] || "
        "stop \"no single container named $HUB on this node. Paste this on the node it runs on.\"");
    l.push_back("CT=$IDS");
  }
  l.push_back(
      "[ -n \"$SHARE\" ] || stop \"no share. Type the server and the shared folder on the Hub page, copy "
      "again, paste again.\"");
  l.push_back("command -v mount.cifs >/dev/null || apt-get install -y -q cifs-utils");
  l.push_back("if [ -n \"$NAME\" ]; then");
  l.push_back("  PASS=");
  l.push_back("  while [ -z \"$PASS\" ]; do");
  l.push_back("    printf 'Password for %s on %s: ' \"$NAME\" \"$SHARE\" >&2");
  l.push_back("    stty -echo 2>/dev/null || true");
  // IFS= and -r keep outer spaces and backslashes in the password. Echo is turned back on before
  // stopping, or the terminal would stay silent.
  l.push_back("    IFS= read -r PASS || { stty echo 2>/dev/null || true; echo >&2; stop \"no password was typed.\"; }");
  l.push_back("    stty echo 2>/dev/null || true");
  l.push_back("    echo >&2");
  l.push_back("  done");
  // The umask holds only in the subshell; a credentials file created here is readable by its owner
  // alone.
  l.push_back("  (umask 077 && printf 'username=%s\\npassword=%s\\n' \"$NAME\" \"$PASS\" > \"$CRED\")");
  l.push_back("  AUTH=\"credentials=$CRED\"");
  l.push_back("else");
  l.push_back("  AUTH=guest");
  l.push_back("fi");
  l.push_back("OPTS=\"$AUTH,file_mode=0666,dir_mode=0777,soft,echo_interval=15,iocharset=utf8,_netdev,nofail\"");
  // fstab separates its fields by spaces, so a space in the share is written \040: "//nas/my
  // films" becomes "//nas/my\040films".
  l.push_back("SRC=$(printf '%s' \"$SHARE\" | sed 's/ /\\\\040/g')");
  l.push_back("LINE=\"$SRC $MP cifs $OPTS 0 0\"");
  // For //nas/footage/hub this and the next line give SERVER=nas, FOLDER=footage/hub and
  // TOP=footage, which the error messages use.
  l.push_back("SERVER=${SHARE#//}; SERVER=${SERVER%%/*}");
  l.push_back("FOLDER=${SHARE#//$SERVER/}; TOP=${FOLDER%%/*}");
  // The sed address is delimited by # because $MP contains slashes; the spaces around $MP make it
  // match as a whole field.
  l.push_back("forget_line() { sed -i \"\\# $MP #d\" /etc/fstab; systemctl daemon-reload || true; }");
  l.push_back("mkdir -p \"$MP\"");
  // findmnt fails when nothing is mounted there, and "|| true" turns that into an empty ON.
  l.push_back("ON=$(findmnt -n -o SOURCE --mountpoint \"$MP\" 2>/dev/null || true)");
  l.push_back("if [ -n \"$ON\" ] && [ \"$ON\" != \"$SHARE\" ] && [ \"$ON\" != \"$SRC\" ]; then");
  l.push_back("  stop \"$MP already mounts $ON. Unmount it first (umount $MP), then paste again.\"");
  l.push_back("fi");
  // Compares the whole line literally, so pasting again adds no duplicate, while a changed share
  // or option replaces the old line.
  l.push_back("if ! grep -qxF \"$LINE\" /etc/fstab; then");
  l.push_back("  forget_line");
  l.push_back("  printf '%s\\n' \"$LINE\" >> /etc/fstab");
  l.push_back("  systemctl daemon-reload || true");
  l.push_back("fi");
  l.push_back("if [ -n \"$ON\" ]; then");
  l.push_back("  echo \"Test the share: $SHARE is already mounted at $MP.\"");
  // Given only the mount point, mount looks up the source and options in fstab. The line must
  // therefore be written first, and is taken out again when the mount fails.
  l.push_back("elif OUT=$(mount \"$MP\" 2>&1); then");
  l.push_back("  echo \"Test the share: $SHARE mounted at $MP.\"");
  l.push_back("else");
  l.push_back("  echo \"$OUT\" >&2");
  l.push_back("  forget_line");
  l.push_back("  case \"$OUT\" in");
  l.push_back("    *\"error(2)\"*)");
  l.push_back("      WHAT=\"no share named $TOP on $SERVER\"");
  l.push_back("      [ \"$TOP\" = \"$FOLDER\" ] || WHAT=\"$WHAT, or no folder $FOLDER in it\"");
  l.push_back("      if command -v smbclient >/dev/null; then");
  // The listing signs in with $CRED, so it has to come before fail, which deletes that file.
  l.push_back(
      "        if [ -n \"$NAME\" ]; then LIST=$(smbclient -g -L \"$SERVER\" -A \"$CRED\" 2>/dev/null || true);");
  l.push_back("        else LIST=$(smbclient -g -N -L \"$SERVER\" 2>/dev/null || true); fi");
  // Keeps the names of Disk rows and drops those ending in $: "Disk|footage|" and "Disk|C$|" leave
  // footage. Several names are joined with ", ".
  l.push_back(
      "        L=$(printf '%s\\n' \"$LIST\" | awk -F'|' '$1 == \"Disk\" && $2 !~ /\\$$/ { print $2 }' | "
      "paste -sd, - | sed 's/,/, /g')");
  l.push_back("        fail \"$WHAT. It offers: ${L:-nothing it would list for this account}.\"");
  l.push_back("      fi");
  l.push_back(
      "      fail \"$WHAT. Check the share's name in the NAS's own settings (apt-get install smbclient, and "
      "this lists them next time).\" ;;");
  l.push_back(
      "    *\"error(13)\"*) fail \"$SERVER refused the sign-in for ${NAME:-a guest}: the password or the user "
      "name is wrong. Paste again and type the password afresh.\" ;;");
  l.push_back(
      "    *resolve*|*\"error(101)\"*|*\"error(110)\"*|*\"error(111)\"*|*\"error(113)\"*) fail \"nothing "
      "answers at $SERVER. Check the address, and that the NAS is on and reachable from this host.\" ;;");
  l.push_back("    *) fail \"the mount failed. The line above is the system's own reason.\" ;;");
  l.push_back("  esac");
  l.push_back("fi");
  if (proxmox) {
    // The comma or line end after the path keeps a longer one, such as /mnt/share2, from counting
    // as already set.
    l.push_back("if ! pct config \"$CT\" | grep -q \"mp=" + landing + "\\(,\\|$\\)\"; then");
    l.push_back("  N=0");
    // Finds the first unused mount point number: with mp0 and mp1 taken, N becomes 2.
    l.push_back("  while pct config \"$CT\" | grep -q \"^mp$N:\"; do N=$((N + 1)); done");
    l.push_back("  pct set \"$CT\" -mp$N \"$MP,mp=" + landing + "\"");
    l.push_back("fi");
    // Runs whether or not a mount point was just added.
    l.push_back("pct reboot \"$CT\"");
    l.push_back("echo \"Done. The Hub restarts with $SHARE at " + landing + ": choose it under Change disk.\"");
  } else if (containerKind == std::optional<std::string>("docker")) {
    l.push_back("echo \"Mounted. Now run the Hub with  -v $MP:" + landing + "\"");
  } else {
    l.push_back("echo \"Mounted. Now hand $MP to the container as " + landing + ".\"");
  }
  // Must stand alone on its line to end the heredoc; the line after it is run by the pasting
  // shell.
  l.push_back("NORVALIGHT");
  l.push_back("bash /tmp/norvalight-share.sh");
  out.script = join(l);
  return out;
}

}  // namespace kep
