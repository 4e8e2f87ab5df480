#include "host_storage/proxmox/host_disk_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nv_core/logging.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;

namespace {

constexpr const char* kRecordings = "/mnt/recordings";
constexpr const char* kBusy = "a setup is already changing the host";

std::string trimmed(std::string_view s) { return std::string(nv::text::trim(s)); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void log(const std::string& line) { nv::coreLog("host disk: " + hostText(line)); }

// "^[^\s@]+@[^\s@]+$"
bool isUserName(std::string_view s) {
  const auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c) || c < 0x20 || (c == '@' && i != at)) return false;
  }
  return true;
}

}  // namespace

PveJson HostDiskSetup::Step::toJson() const {
  PveJson j{{"step", step}, {"status", status}};
  if (message) j["message"] = *message;
  j["lines"] = lines;
  return j;
}

HostDiskSetup::HostDiskSetup(asio::any_io_executor executor, HostDiskSetupOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (!options_.fetchFingerprint) {
    auto ex = executor_;
    options_.fetchFingerprint = [ex](std::string host, int port) {
      return fetchCertificateFingerprint(ex, std::move(host), port, std::chrono::seconds(10));
    };
  }
  if (!options_.connect) {
    const ProxmoxClientTiming timing = options_.timing;
    options_.connect = [timing](ProxmoxAddress a, std::string fp, ProxmoxCredentials c) {
      return connectProxmox(std::move(a), std::move(fp), std::move(c), timing);
    };
  }
  if (!options_.ownMacs) options_.ownMacs = [] { return readOwnMacs("/sys/class/net"); };
  if (!options_.mountedAt) options_.mountedAt = [](const std::string& p) { return isMountedAt(p); };
  if (!options_.now)
    options_.now = [] {
      return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    };
  if (!options_.containerKind) options_.containerKind = [] { return std::optional<std::string>(); };
}

HostDiskSetup::~HostDiskSetup() {
  *alive_ = false;
  dropAdapter();
}

void HostDiskSetup::dropAdapter() {
  if (adapter_) adapter_->close();
  adapter_.reset();
  if (idleTimer_) idleTimer_->cancel();
}

void HostDiskSetup::touch() {
  lastTouched_ = std::chrono::steady_clock::now();
  if (!idleTimer_) idleTimer_ = std::make_unique<asio::steady_timer>(executor_);
  idleTimer_->expires_after(options_.idleLimit);
  std::weak_ptr<bool> alive = alive_;
  idleTimer_->async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    expireIfIdle();
  });
}

void HostDiskSetup::expireIfIdle() {
  if (!adapter_ || busy()) return;
  if (std::chrono::steady_clock::now() - lastTouched_ < options_.idleLimit) return;
  reset(false);
  message_ = "The setup was idle for 15 minutes, so this Hub dropped the host's credentials. Connect again.";
  log("idle for 15 minutes; credentials dropped");
}

void HostDiskSetup::reset(bool deleteMarker) {
  dropAdapter();
  phase_ = "idle";
  address_.reset();
  fingerprint_.reset();
  self_.reset();
  choices_.reset();
  plan_.reset();
  message_.reset();
  steps_.clear();
  if (deleteMarker) {
    // A pending restart's marker always stays: the next start finishes from it.
    auto marker = HostDiskMarker::read(options_.stateDirectory);
    if (marker && marker->phase != "restarting") HostDiskMarker::remove(options_.stateDirectory);
  }
}

void HostDiskSetup::finish(std::string phase, std::string text) {
  dropAdapter();
  phase_ = std::move(phase);
  message_ = text;
  log(phase_ + ": " + text);
}

void HostDiskSetup::begin(std::string name) { steps_.push_back(Step{std::move(name), "running", std::nullopt, {}}); }

void HostDiskSetup::say(const std::string& line) {
  if (!steps_.empty()) steps_.back().lines.push_back(hostText(line));
  log(line);
}

PveJson HostDiskSetup::state() {
  PveJson j;
  j["ok"] = true;
  j["phase"] = phase_;
  if (auto kind = options_.containerKind()) j["container"] = *kind;
  if (address_) j["address"] = address_->text();
  if (fingerprint_) j["fingerprint"] = *fingerprint_;
  if (adapter_) j["host"] = adapter_->hostLabel();
  j["holdsCredentials"] = adapter_ != nullptr;
  if (adapter_) {
    const auto idle = std::chrono::steady_clock::now() - lastTouched_;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(options_.idleLimit - idle).count();
    j["idleSecondsLeft"] = std::max<std::int64_t>(0, left);
  }
  if (self_) {
    j["self"] = self_->toJson();
    j["recordingsMounted"] = self_->recordings().has_value() && options_.mountedAt(kRecordings);
  }
  if (choices_) j["choices"] = choices_->toJson();
  if (plan_) j["plan"] = *plan_;
  j["steps"] = PveJson::array();
  for (const auto& s : steps_) j["steps"].push_back(s.toJson());
  if (message_) j["message"] = *message_;
  if (phase_ == "idle")
    if (auto marker = HostDiskMarker::read(options_.stateDirectory)) j["lastResult"] = marker->toJson();
  j["privileges"] = PveJson::array();
  for (const auto& p : proxmoxPrivileges()) j["privileges"].push_back(p.toJson());
  return j;
}

HostDiskReply HostDiskSetup::reply(int status) { return {state(), status}; }

HostDiskReply HostDiskSetup::refuse(int status, std::string text) {
  message_ = text;
  PveJson body = state();
  body["ok"] = false;
  body["error"] = text;
  return {std::move(body), status};
}

HostDiskReply HostDiskSetup::status() {
  expireIfIdle();
  return reply();
}

asio::awaitable<HostDiskReply> HostDiskSetup::probe(std::string text) {
  if (busy()) co_return refuse(409, kBusy);
  const std::optional<std::string> kind = options_.containerKind();
  if (!kind)
    co_return refuse(409,
                     "this Hub is not in a container, so it can format and mount a disk itself: choose one from "
                     "the list");
  if (*kind != "lxc")
    co_return refuse(409,
                     "setting the disk up automatically is for a Hub in a Proxmox LXC container, and this Hub "
                     "runs in a " +
                         hostText(*kind) + " container. Use the commands below for now.");
  const std::optional<ProxmoxAddress> address = ProxmoxAddress::parse(text);
  if (!address)
    co_return refuse(400, "the address is the Proxmox host's name or IP address, with :port if it is not 8006");
  reset(true);
  address_ = address;
  std::optional<std::string> fingerprint;
  std::optional<std::string> unreachable;
  try {
    fingerprint = co_await options_.fetchFingerprint(address->host, address->port);
  } catch (const ProxmoxUnreachable& e) {
    unreachable = e.what();
  }
  if (unreachable) {
    log(address->text() + " did not answer: " + *unreachable);
    address_.reset();
    co_return refuse(502, *unreachable);
  }
  fingerprint_ = fingerprint;
  phase_ = "trust";
  message_.reset();
  touch();
  log("fetched the certificate of " + address->text() + " (SHA-256 " + *fingerprint +
      "); waiting for the admin to confirm it");
  co_return reply();
}

asio::awaitable<HostDiskReply> HostDiskSetup::connect(std::string fingerprint, std::string password, std::string secret,
                                                      std::string tokenId, std::string username) {
  if (busy()) co_return refuse(409, kBusy);
  if (!address_ || !fingerprint_) co_return refuse(409, "fetch the host's certificate first");
  if (upper(trimmed(fingerprint)) != upper(*fingerprint_))
    co_return refuse(409, "the fingerprint confirmed is not the one this Hub fetched; fetch the certificate again");
  ProxmoxCredentials credentials;
  if (const std::string id = trimmed(tokenId); !id.empty()) {
    const std::string s = trimmed(secret);
    if (auto wrong = checkToken(id, s)) co_return refuse(400, *wrong);
    credentials = {ProxmoxCredentials::Kind::token, id, s};
  } else {
    std::string user = trimmed(username);
    if (user.empty()) user = "root@pam";
    if (!isUserName(user)) co_return refuse(400, "the username is user@realm, for example root@pam");
    if (password.empty()) co_return refuse(400, "give an API token, or a username and password");
    credentials = {ProxmoxCredentials::Kind::password, user, password};
  }
  const std::string kindWord(credentials.kindWord());
  dropAdapter();
  self_.reset();
  choices_.reset();
  plan_.reset();
  steps_.clear();
  const ProxmoxAddress address = *address_;
  const std::string confirmed = *fingerprint_;
  std::shared_ptr<HostStorageAdapter> adapter;
  std::optional<HostRefusal> refused;
  try {
    adapter = co_await options_.connect(address, confirmed, std::move(credentials));
  } catch (const HostRefusal& e) {
    refused.emplace(e);
  }
  if (refused) {
    log(address.text() + " refused the " + kindWord + ": " + refused->what());
    co_return refuse(refused->status() != 0 ? 409 : 502, refused->what());
  }
  adapter_ = adapter;
  touch();
  log("signed in to " + adapter->hostLabel() + " at " + address.text() + " with a " + kindWord +
      "; held in memory for this setup only");
  std::optional<HostSelf> self;
  std::optional<HostChoices> choices;
  try {
    std::set<std::string> macs = options_.ownMacs();
    self = co_await adapter->findSelf(std::move(macs));
    choices = co_await adapter->choices(*self);
  } catch (const HostRefusal& e) {
    refused.emplace(e);
  }
  if (refused) {
    log(std::string("could not find this Hub on the host: ") + refused->what());
    if (adapter_ == adapter) dropAdapter();
    phase_ = "failed";
    steps_.clear();
    steps_.push_back(Step{"find", refused->status() == 403 ? "refused" : "failed", refused->what(), {}});
    co_return refuse(409, refused->what());
  }
  self_ = self;
  choices_ = choices;
  std::string summary = "this Hub is container " + std::to_string(self->id);
  if (self->name) summary += " (" + *self->name + ")";
  summary += " on " + self->node + "; /mnt/recordings is ";
  if (auto rec = self->recordings())
    summary += "a " + rec->kind + " mount (" + rec->key + ": " + rec->source + "), " +
               (options_.mountedAt(kRecordings) ? "mounted in this Hub" : "not mounted in this Hub");
  else
    summary += "not a mount point";
  const auto freeDisks = std::count_if(choices->disks.begin(), choices->disks.end(), [](auto& d) { return d.free; });
  const auto usable =
      std::count_if(choices->storages.begin(), choices->storages.end(), [](auto& s) { return s.offered; });
  summary += "; " + std::to_string(freeDisks) + " free of " + std::to_string(choices->disks.size()) + " disks";
  if (choices->disksUnknown) summary += " (not listed: " + *choices->disksUnknown + ")";
  summary += ", " + std::to_string(usable) + " usable storages";
  if (choices->storagesUnknown) summary += " (not listed: " + *choices->storagesUnknown + ")";
  log(summary);
  phase_ = "connected";
  message_.reset();
  co_return reply();
}

HostDiskReply HostDiskSetup::plan(std::string disk, std::string storage) {
  if (busy()) return refuse(409, kBusy);
  expireIfIdle();
  if (!adapter_ || !self_ || !choices_) return refuse(409, "connect to the host first");
  if (disk.empty() == storage.empty()) return refuse(400, "choose one disk or one storage");
  touch();
  PveJson container{{"id", self_->id}};
  if (self_->name) container["name"] = *self_->name;
  container["node"] = self_->node;
  PveJson plan;
  std::int64_t size = 0;
  if (!disk.empty()) {
    const ProxmoxDisk* found = nullptr;
    for (const auto& d : choices_->disks)
      if (d.devpath == disk) found = &d;
    if (!found) return refuse(404, "the host did not list " + hostText(disk));
    if (!found->free) return refuse(409, found->reason.value_or(disk + " is not free"));
    const auto sized = volumeSizeGiB(found->sizeBytes / 100 * 93 + found->sizeBytes % 100 * 93 / 100);
    if (!sized) return refuse(409, disk + " is too small");
    size = *sized;
    plan = PveJson{{"kind", "disk"},
                   {"disk", found->toJson()},
                   {"sizeGiB", size},
                   {"estimate", true},
                   {"confirm", found->model.value_or(found->devpath)},
                   {"container", container}};
  } else {
    const ProxmoxStorage* found = nullptr;
    for (const auto& s : choices_->storages)
      if (s.id == storage) found = &s;
    if (!found) return refuse(404, "the host did not list storage " + hostText(storage));
    if (!found->offered || !found->sizeGiB)
      return refuse(409, found->reason.value_or("storage " + storage + " cannot hold the volume"));
    size = *found->sizeGiB;
    plan = PveJson{{"kind", "storage"}, {"storage", found->toJson()}, {"sizeGiB", size},
                   {"estimate", false}, {"confirm", found->id},       {"container", container}};
  }
  if (auto rec = self_->recordings()) plan["replaces"] = rec->toJson();
  plan_ = plan;
  phase_ = "planned";
  message_.reset();
  if (!disk.empty())
    log("planned erasing " + disk + " for a " + std::to_string(size) + " GiB volume in container " +
        std::to_string(self_->id));
  else
    log("planned using storage " + storage + " for a " + std::to_string(size) + " GiB volume in container " +
        std::to_string(self_->id));
  return reply();
}

HostDiskReply HostDiskSetup::apply(std::string confirm) {
  if (busy()) return refuse(409, kBusy);
  expireIfIdle();
  if (phase_ != "planned" || !plan_ || !self_ || !adapter_) return refuse(409, "choose a disk or a storage first");
  const std::string typed = trimmed(confirm);
  const PveJson& plan = *plan_;
  if (plan["kind"] == "disk") {
    const std::string devpath = plan["disk"]["devpath"].get<std::string>();
    const std::optional<std::string> model =
        plan["disk"].contains("model") ? std::optional<std::string>(trimmed(plan["disk"]["model"].get<std::string>()))
                                       : std::nullopt;
    if (typed.empty() || (typed != devpath && typed != model.value_or("")))
      return refuse(400, "type the disk's " + (model ? "model (" + *model + ") or its " : std::string()) +
                             "device path (" + devpath + ") to confirm erasing it");
  } else if (typed != plan["confirm"].get<std::string>()) {
    return refuse(400, "confirm with the storage's name, " + plan["confirm"].get<std::string>());
  }
  phase_ = "working";
  message_.reset();
  steps_.clear();
  touch();
  asio::co_spawn(executor_, run(adapter_, *self_, plan), asio::detached);
  return reply(202);
}

asio::awaitable<void> HostDiskSetup::run(std::shared_ptr<HostStorageAdapter> adapter, HostSelf self, PveJson plan) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<HostRefusal> refused;
  std::optional<std::string> failed;
  try {
    co_await runSteps(adapter, std::move(self), std::move(plan));
  } catch (const HostRefusal& e) {
    refused.emplace(e);
  } catch (const std::exception& e) {
    failed = std::string("this Hub failed: ") + e.what();
  }
  if (alive.expired()) co_return;
  if (refused) {
    const int s = refused->status();
    if (!steps_.empty()) {
      steps_.back().status = (s == 401 || s == 403) ? "refused" : "failed";
      steps_.back().message = refused->what();
    }
    finish("failed", refused->what());
  } else if (failed) {
    if (!steps_.empty()) {
      steps_.back().status = "failed";
      steps_.back().message = *failed;
    }
    finish("failed", *failed);
  }
}

asio::awaitable<void> HostDiskSetup::runSteps(std::shared_ptr<HostStorageAdapter> adapter, HostSelf self,
                                              PveJson plan) {
  SayLine sayLine = [this](const std::string& line) { say(line); };
  std::string storage;
  std::int64_t size = 0;
  if (plan["kind"] == "storage") {
    storage = plan["storage"]["id"].get<std::string>();
    begin("size");
    const HostChoices fresh = co_await adapter->choices(self);
    const ProxmoxStorage* found = nullptr;
    for (const auto& s : fresh.storages)
      if (s.id == storage) found = &s;
    if (!found || !found->offered || !found->sizeGiB) {
      std::string why = "the host no longer offers storage " + storage;
      if (found && found->reason)
        why = *found->reason;
      else if (fresh.storagesUnknown)
        why = *fresh.storagesUnknown;
      throw HostRefusal(why);
    }
    size = *found->sizeGiB;
    steps_.back().status = "ok";
    steps_.back().message = "Storage " + storage + " has room for " + std::to_string(size) + " GiB.";
  } else {
    begin("prepare");
    std::string devpath = plan["disk"]["devpath"].get<std::string>();
    const HostPrepared prepared = co_await adapter->prepareDisk(self, std::move(devpath), sayLine);
    storage = prepared.storage;
    const auto sized = volumeSizeGiB(prepared.availBytes);
    if (!sized) throw HostRefusal("the new storage " + storage + " has too little free space for a volume");
    size = *sized;
    steps_.back().status = "ok";
    steps_.back().message = "Storage " + storage + " is ready with " + std::to_string(size) + " GiB to give.";
  }
  begin("attach");
  const HostAttached attached = co_await adapter->attach(self, sayLine, size, storage);
  std::string done = "Attached " + attached.volume + " as " + attached.key +
                     (attached.live ? "; the container already sees it." : "; it applies when the container restarts.");
  if (attached.replaced)
    done += " " + attached.replaced->key + " (" + attached.replaced->source +
            ") is removed from the container. The folder on the host is left untouched: footage already there stays "
            "there.";
  if (!attached.live && !attached.otherPending.empty()) {
    std::string keys;
    for (const auto& k : attached.otherPending) keys += (keys.empty() ? "" : ", ") + k;
    done += " Other changes waiting on the same restart: " + keys + ".";
  }
  steps_.back().status = "ok";
  steps_.back().message = hostText(done);
  if (attached.live) {
    begin("adopt");
    std::string mountpoint = kRecordings;
    const AdoptResult adopted = co_await options_.adoptMount(std::move(mountpoint));
    if (adopted.refusal || !adopted.directory)
      throw HostRefusal(adopted.refusal.value_or("no recording folder was made"));
    const std::string text = "Recording to " + *adopted.directory + " now.";
    steps_.back().status = "ok";
    steps_.back().message = text;
    finish("done", text);
    co_return;
  }
  begin("restart");
  HostDiskMarker marker;
  marker.node = self.node;
  marker.id = self.id;
  marker.storage = storage;
  marker.key = attached.key;
  marker.volume = attached.volume;
  if (attached.replaced) marker.replaced = attached.replaced->source;
  marker.startedAt = options_.now();
  if (!marker.write(options_.stateDirectory))
    throw HostRefusal("could not write " + std::string(kHostDiskMarkerFile) +
                      " in the state directory, so the next "
                      "start could not finish the setup; the container was not restarted");
  std::optional<HostRefusal> refused;
  try {
    co_await adapter->restart(self);
  } catch (const HostRefusal& e) {
    refused.emplace(e);
  }
  if (refused) {
    HostDiskMarker::remove(options_.stateDirectory);
    throw *refused;
  }
  steps_.back().status = "ok";
  steps_.back().message = "Container " + std::to_string(self.id) +
                          " is restarting. This Hub goes away for a minute and finishes the job when it is back.";
  dropAdapter();
  phase_ = "restarting";
  log("container " + std::to_string(self.id) + " is restarting to attach " + attached.volume +
      "; the next start finishes the setup");
}

asio::awaitable<HostDiskReply> HostDiskSetup::keep() {
  if (busy()) co_return refuse(409, kBusy);
  expireIfIdle();
  if (!adapter_ || !self_) co_return refuse(409, "connect to the host first");
  const auto rec = self_->recordings();
  const std::string vmid = std::to_string(self_->id);
  if (!rec) co_return refuse(409, "container " + vmid + " has nothing at /mnt/recordings to keep");
  if (!options_.mountedAt(kRecordings))
    co_return refuse(409, "the host lists " + rec->key +
                              " at /mnt/recordings, but nothing is mounted there in this Hub. Restart container " +
                              vmid + " so the host applies it, then connect again.");
  const std::string before = phase_;
  phase_ = "working";
  message_.reset();
  steps_.clear();
  begin("adopt");
  touch();
  log("keeping " + rec->key + " (" + rec->source + ") at /mnt/recordings as it is; nothing on the host changes");
  AdoptResult adopted;
  try {
    std::string mountpoint = kRecordings;
    adopted = co_await options_.adoptMount(std::move(mountpoint));
  } catch (const std::exception& e) {
    adopted = AdoptResult{std::nullopt, std::string("this Hub failed: ") + e.what()};
  }
  if (adopted.directory && !adopted.refusal) {
    steps_.back().status = "ok";
    steps_.back().message = "Recording to " + *adopted.directory + " now.";
    finish("done", "Recording to " + *adopted.directory + " now, on " + rec->source + ", which container " + vmid +
                       " already had as " + rec->key + ". Nothing on the host was changed.");
    co_return reply();
  }
  const std::string refusal = adopted.refusal.value_or("no recording folder was made");
  phase_ = before;
  steps_.clear();
  log("could not keep " + rec->key + ": " + refusal);
  co_return refuse(409, "recording could not move onto /mnt/recordings: " + refusal);
}

HostDiskReply HostDiskSetup::cancel() {
  if (busy()) return refuse(409, "the host is being changed now; it cannot be stopped halfway");
  const bool held = adapter_ != nullptr;
  reset(true);
  if (held) log("setup cancelled; credentials dropped");
  return reply();
}

void shortenHostDiskLimitsForTests(HostDiskSetupOptions& options) {
  auto seconds = [](const char* name) -> std::optional<long> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end || n < 1) return std::nullopt;
    return n;
  };
  if (auto s = seconds("NVHUB_TEST_HOST_DISK_IDLE_S"); s && std::chrono::seconds(*s) < options.idleLimit)
    options.idleLimit = std::chrono::seconds(*s);
  if (auto s = seconds("NVHUB_TEST_PROXMOX_TASK_S"); s && std::chrono::seconds(*s) < options.timing.taskDeadline)
    options.timing.taskDeadline = std::chrono::seconds(*s);
}

}  // namespace kep
