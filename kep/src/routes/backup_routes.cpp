#include "routes/backup_routes.h"

#include <functional>
#include <memory>
#include <optional>

#include "api/auth.h"
#include "http/kep_error.h"
#include "backup/hub_backup.h"
#include "config/hub_version.h"
#include "footage/file_workers.h"
#include "nv_core/logging.h"
#include "platform/byte_stream.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// The archive of a plan, piece by piece as the client takes it; the plan (and its snapshot) goes with the stream.
class BackupBody : public ByteStream {
 public:
  explicit BackupBody(std::shared_ptr<BackupPlan> plan) : plan_(std::move(plan)), archive_(plan_->stream()) {}
  ~BackupBody() override { plan_->dispose(); }
  asio::awaitable<std::string> next() override {
    if (cancelled_) co_return std::string();
    // A failure (a key file that changed size) breaks the body off: the client never sees an archive's end.
    std::optional<std::string> piece = archive_.next();
    if (!piece) {
      plan_->dispose();
      co_return std::string();
    }
    co_return std::move(*piece);
  }
  void cancel() noexcept override {
    cancelled_ = true;
    plan_->dispose();
  }

 private:
  std::shared_ptr<BackupPlan> plan_;
  GzipTarStream archive_;
  bool cancelled_ = false;
};

std::string whoAsks(const Request& req) {
  const Caller* caller = callerOf(req);
  if (!caller) return "a caller";
  return caller->device ? caller->device->name : "localhost";
}

}  // namespace

asio::awaitable<Response> backupDownload(Request& req, std::string stateDir) {
  if (req.context.count(std::string(kRemoteKey))) {
    nv::coreLog("backup refused for " + whoAsks(req) +
                ": asked through remote access, and a backup downloads only at home");
    Json extra;
    extra["code"] = "NV-KEP-034";
    co_return errorResponse(
        "A backup downloads only on the network this Hub is on, never through remote access. It "
        "holds every camera password.",
        403, extra);
  }
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can download a backup", 403);

  // The snapshot (VACUUM INTO on a connection of its own) and the hashing run on a file worker: the API keeps
  // answering while a large database is copied.
  struct Outcome {
    std::shared_ptr<BackupPlan> plan;
    std::optional<std::string> refusal;
    std::optional<std::string> failure;
  };
  auto outcome = std::make_shared<Outcome>();
  const HubBackup backup{stateDir, std::string(kHubVersion), dbNow, machineHostName()};
  // Named, never a temporary inside the co_await (GCC 12 frees such temporaries too early).
  std::function<void()> job = [outcome, backup] {
    try {
      outcome->plan = std::make_shared<BackupPlan>(backup.plan());
    } catch (const BackupFailed& e) {
      outcome->refusal = e.message();
    } catch (const std::exception& e) {
      outcome->failure = e.what();
    }
  };
  const std::chrono::milliseconds limit = std::chrono::minutes(10);
  const bool ran = co_await runOnFileWorker(std::move(job), limit);
  if (!ran) throw std::runtime_error("the backup's snapshot did not finish within 10 minutes");
  if (outcome->refusal) {
    Json extra;
    extra["code"] = "NV-KEP-019";
    co_return errorResponse(*outcome->refusal, 500, extra);
  }
  if (outcome->failure) throw std::runtime_error(*outcome->failure);

  const BackupManifest& m = outcome->plan->manifest();
  nv::coreLog("backup of hub " + m.hubId + " downloaded by " + whoAsks(req));
  Response res;
  res.status = 200;
  res.headers.set("content-type", "application/gzip");
  res.headers.set("content-disposition", "attachment; filename=\"" + hubBackupFileName(m.hubId, m.createdAt) + "\"");
  res.headers.set("cache-control", "no-store");
  res.stream = std::make_shared<BackupBody>(outcome->plan);
  co_return res;
}

void addBackupRoute(Router& router, std::string stateDir) {
  router.add("GET", "/api/v1/system/backup",
             [stateDir = std::move(stateDir)](Request& req) { return backupDownload(req, stateDir); });
}

}  // namespace kep
