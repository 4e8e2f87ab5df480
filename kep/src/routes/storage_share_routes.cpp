// The share routes of the storage router: the share state, choosing a CIFS share (the hub mounts it with an
// owner-only credentials file), the host script for a container's host, and forgetting the share.

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "api/auth.h"
#include "http/kep_error.h"
#include "routes/storage_routes_detail.h"
#include "host_storage/share_host_script.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "platform/shares.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// Looks only for the file in four fixed places, without PATH. It does not test whether the file
// can be run.
bool cifsToolPresent() {
  for (const char* p : {"/sbin/mount.cifs", "/usr/sbin/mount.cifs", "/bin/mount.cifs", "/usr/bin/mount.cifs"}) {
    struct ::stat st {};
    if (::stat(p, &st) == 0) return true;
  }
  return false;
}

// Rebuilds the chosen share from the settings. Only the share and its user are read back, so the
// domain is empty here even if one was given when the share was chosen.
std::optional<NetworkShare> currentShare(RecordingRepository& settings) {
  const std::optional<std::string> share = settings.share();
  if (!share) return std::nullopt;
  return NetworkShare{*share, settings.shareUser(), std::nullopt};
}

// A text member that is not empty once trimmed, trimmed.
std::optional<std::string> filled(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string v(nv::text::trim(it->get<std::string>()));
  if (v.empty()) return std::nullopt;
  return v;
}

// An empty file gives an empty string and a file that cannot be opened gives none. undoCredentials
// relies on the difference: it writes the first back and deletes for the second.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

asio::awaitable<Response> shareState(const StorageContext& c) {
  const std::optional<std::string> container = c.container();
  const bool tool = cifsToolPresent();
  Json body = Json::object();
  const std::optional<NetworkShare> current = currentShare(*c.deps.settings);
  body["current"] = current ? current->toJson() : Json(nullptr);
  // Both conditions are needed: in a container that has mount.cifs installed, canMount is false
  // while cifsTool is still true.
  body["canMount"] = !container && tool;
  if (container) {
    body["container"] = *container;
    body["hostname"] = c.hostname();
  }
  body["cifsTool"] = tool;
  body["platform"] = "linux";
  co_return okResponse(std::move(body));
}

// Mounts the share, moves recording onto it and only then stores the choice. The settings are
// written last, so a refused mount or relocation leaves the earlier choice recorded.
asio::awaitable<Response> useShare(const StorageContext& c, const Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can choose a recording share", 403);
  const Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) co_return errorResponse("body must be JSON", 400);
  std::optional<std::string> share;
  // A missing share, a value that is not text and a path that parseShare rejects all leave this
  // empty and end in the same 400.
  if (auto it = body.find("share"); it != body.end() && it->is_string()) share = parseShare(it->get<std::string>());
  if (!share) co_return errorResponse("share must be the share's path, like //nas/footage", 400);
  const std::optional<std::string> username = filled(body, "username");
  // A password is kept exactly as typed: blanks at either end are part of it (mount.cifs reads the credentials
  // line up to its line feed, blanks and all).
  std::string password;
  if (auto it = body.find("password"); it != body.end() && it->is_string()) password = it->get<std::string>();
  const std::optional<std::string> domain = filled(body, "domain");
  // The credentials file is read line by line, so a line feed inside one of these values would
  // begin a further entry. Absent values are tested as empty text.
  if (!isOneLine(username.value_or("")) || !isOneLine(password) || !isOneLine(domain.value_or("")))
    co_return errorResponse("the name, password and domain must each be one line", 400);
  if (c.container())
    co_return errorResponse(
        "this hub runs in a container and cannot mount a share; mount it on the host and hand it in", 409);
  if (!cifsToolPresent())
    co_return errorResponse("mount.cifs is not installed on this hub: apt install cifs-utils", 409);

  RecordingRepository& settings = *c.deps.settings;
  const std::string& stateDir = c.deps.stateDirectory;
  const NetworkShare chosen{*share, username, domain};
  const std::string mountpoint = chosen.mountpoint();
  // Must be read before anything is stored, as it tells a repeated choice from a change of share.
  const std::optional<NetworkShare> before = currentShare(settings);
  // The same share (by id) chosen again: its mount and credentials are in use and must survive a failure here.
  const bool again = before && before->id() == chosen.id();
  const std::string credentials = shareCredentialsPath(stateDir, chosen);
  // Read before writeShareCredentials can replace the file, because undoCredentials needs the old
  // bytes. For a newly chosen share there is nothing to keep, and undoing means deleting.
  const std::optional<std::string> keptCredentials = again ? readFile(credentials) : std::nullopt;
  auto undoCredentials = [&] {
    if (!keptCredentials) {
      deleteShareCredentials(stateDir, chosen);
      return;
    }
    std::ofstream out(credentials, std::ios::binary | std::ios::trunc);  // the file exists, owner-only already
    out << *keptCredentials;
  };
  // Stays empty for a guest, and mountShare is then called without a credentials file. A password
  // sent without a username is not used.
  std::optional<std::string> credentialPath;
  if (username) {
    std::string user = *username;
    std::string pass = password;
    const std::optional<std::string> refused = co_await writeShareCredentials(domain, pass, chosen, stateDir, user);
    if (refused) co_return errorResponse(*refused, 409);
    credentialPath = credentials;
  }
  std::string shareText = chosen.share;
  std::string hubUser = c.hubUser;
  const std::optional<std::string> mountFailed =
      co_await c.ops.mountShare(credentialPath, mountpoint, shareText, hubUser);
  if (mountFailed) {
    undoCredentials();
    co_return errorResponse("could not mount " + chosen.share + ": " + *mountFailed, 409);
  }
  const ShareFolder folderOf = c.shareFolder();
  const ShareFolderChoice folder = co_await folderOf(mountpoint);
  const std::string directory = mountpoint + "/" + folder.folder;
  // Recording moves only after the mount has succeeded, since the directory lies below the
  // mountpoint.
  const std::optional<std::string> refused = co_await c.deps.relocate(directory);
  if (refused) {
    // A mount made for this request is taken down again. When the same share was chosen again the
    // mount was already in use, so it stays, and only the credentials are put back.
    if (!again) {
      std::optional<std::string> unmounted = co_await c.ops.unmountShare(mountpoint);
      (void)unmounted;
    }
    undoCredentials();
    co_return errorResponse(*refused, 409);
  }
  // The old share is let go only once recording has moved to the new one. It must also come before
  // the setters below: forgetShare is handed the same settings, and the new values have to be the
  // last ones written.
  if (before && !again) {
    std::optional<std::string> forgotten = co_await forgetShare(c.ops, settings, stateDir);
    (void)forgotten;  // logged there
  }
  if (!username) deleteShareCredentials(stateDir, chosen);  // a guest share has none
  // Recording now lives on a share, so the uuid of a disk chosen earlier is cleared.
  settings.setDiskUuid(std::nullopt);
  settings.setShare(chosen.share);
  settings.setShareMountpoint(mountpoint);
  settings.setShareUser(username);
  nv::coreLog("recording share chosen: " + chosen.share + " (" + (username ? "as " + *username : "guest") + ") at " +
              directory);
  Json reply = Json::object();
  reply["directory"] = directory;
  reply["mountpoint"] = mountpoint;
  reply["share"] = chosen.share;
  reply["sharedSpace"] = true;
  reply["folder"] = folder.folder;
  // Present only when chooseShareFolder gave a reason for the folder it picked.
  if (folder.why) reply["folderWhy"] = *folder.why;
  co_return okResponse(std::move(reply));
}

asio::awaitable<Response> forgetCurrent(const StorageContext& c, const Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can forget the recording share", 403);
  RecordingRepository& settings = *c.deps.settings;
  const std::optional<NetworkShare> current = currentShare(settings);
  if (!current) co_return errorResponse("no share is chosen", 404);
  // Prefers the stored mountpoint and falls back to the one derived from the share when none is
  // stored.
  const std::string mountpoint = settings.shareMountpoint().value_or(current->mountpoint());
  // The share is not dropped while recordings still go to it. With a mountpoint M, a current
  // directory of M/footage is refused with 409 until another disk is chosen.
  if (isWithin(c.currentDirectory(), mountpoint))
    co_return errorResponse("recording lives on " + current->share + "; choose another disk first", 409);
  const std::optional<std::string> failed = co_await forgetShare(c.ops, settings, c.deps.stateDirectory);
  if (failed) co_return errorResponse(*failed, 409);
  Json reply = Json::object();
  reply["forgotten"] = current->share;
  co_return okResponse(std::move(reply));
}

// Only builds text: nothing is mounted or stored here. A share that scriptShare refuses is not an
// error by itself, as the reply can still carry the steps with "share" null and the reason in
// "refusal".
asio::awaitable<Response> hostScript(const StorageContext& c, const Request& req) {
  const std::string server = req.queryParam("server").value_or("");
  const std::string folder = req.queryParam("folder").value_or("");
  const std::string user(nv::text::trim(req.queryParam("user").value_or("")));
  const ScriptShare share = scriptShare(server, folder);
  const std::optional<std::string> container = c.container();
  bool proxmox = false;
  // Looked up only inside a container, so proxmox true implies that container is set. The steps
  // below differ by this flag.
  if (container) proxmox = proxmoxGuestEvidence(c.deps.files).has_value();
  if (!isOneLine(user)) co_return errorResponse("the user name must be one line", 400);
  const std::string hostname = c.hostname();
  const HostScript script = shareHostScript(container, hostname, proxmox, share.share.value_or(""), user);
  // The host name is the machine's, not the request's: a conflict, not a bad request.
  if (script.refusal) co_return errorResponse(*script.refusal, proxmox && !scriptHostName(hostname) ? 409 : 400);
  Json body = Json::object();
  body["share"] = share.share ? Json(*share.share) : Json(nullptr);
  if (share.refusal) body["refusal"] = *share.refusal;
  if (share.share)
    body["says"] = "Mounts " + *share.share + " as " + (user.empty() ? std::string("a guest") : user) +
                   ". The password is asked for on the host when the script runs. It is never typed here.";
  Json steps = Json::array();
  steps.push_back(proxmox ? "Open the Proxmox web UI in another tab."
                          : "Open a root shell on the host: ssh in as root, or its console.");
  if (proxmox) steps.push_back("Choose Datacenter, then the node this Hub runs on, then Shell.");
  steps.push_back(
      "Copy the commands below and paste them there. Not in this Hub's own console: that is the "
      "container, and it cannot mount.");
  steps.push_back(user.empty() ? "No password is asked for: the share is used as a guest."
                               : "Type the share's password when it asks. It is never typed here, so it never passes "
                                 "through this page or the clipboard.");
  steps.push_back(proxmox ? std::string("Come back here once the Hub is back. Under Change disk, Network share, choose "
                                        "the share.")
                          : "Hand the mount to the container as " + std::string(kShareLanding) +
                                ", then come back here. Under Change disk, Network share, choose the share.");
  body["steps"] = std::move(steps);
  // Dereferenced without a test, so shareHostScript must set script whenever it sets no refusal.
  body["script"] = *script.script;
  if (container) body["container"] = *container;
  body["proxmox"] = proxmox;
  body["landing"] = std::string(kShareLanding);
  co_return okResponse(std::move(body));
}

}  // namespace

// Each handler holds its own shared_ptr to the context, which keeps the reference given to the
// coroutine valid while the router exists. The paths are relative to the group's mount point.
void addShareRoutes(Router& router, std::shared_ptr<StorageContext> context) {
  router.add("GET", "/shares", [context](Request&) { return shareState(*context); });
  router.add("POST", "/shares/use", [context](Request& req) { return useShare(*context, req); });
  router.add("GET", "/shares/host-script", [context](Request& req) { return hostScript(*context, req); });
  router.add("DELETE", "/shares/current", [context](Request& req) { return forgetCurrent(*context, req); });
}

}  // namespace kep
