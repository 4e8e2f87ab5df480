/*
 * Places a request file for a root-side helper and polls for its result file, turning the answer
 * into none or a text to show. An ask checks the action and arguments, takes its folder's turn,
 * clears a stale result, renames a finished request into place and reads until an answer with its
 * own id has settled. The turn is held until the coroutine ends, so within this process one folder
 * never has two asks in flight. The lanes and the last request id are statics shared by all
 * RootHelper objects.
 */
#include "platform/root_helper.h"
#include "nv_core/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "nv_core/logging.h"

namespace kep {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Lines split at LF, CR or CRLF.
std::vector<std::string> splitLines(std::string_view text) {
  // A break ends a line rather than separating two: "a" plus one LF gives one line, "a" plus two
  // gives "a" and an empty line. A last line without a break is kept too. The poll in ask relies
  // on this when it counts lines.
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Writes the whole text to a new owner-only file, replacing an old one. Throws std::system_error.
void writeOwnerOnly(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), p.string());
  // An old file keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), p.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so its result counts too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), p.string());
}

std::string nextRequestId() {
  // Strictly increasing within the process, even if the clock stands still or steps back.
  static unsigned long long last = 0;
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  unsigned long long id = now > 0 ? static_cast<unsigned long long>(now) : 0;
  // With last at 100 and a clock reading of 90 the id becomes 101. Results are matched by id, so a
  // repeated one could pair an old answer with a new request.
  if (id <= last) id = last + 1;
  last = id;
  return toBase36(id);
}

// One request slot per exchange folder: asks wait their turn in arrival order.
struct Lane {
  struct Waiter {
    // The expiry is the largest time point, so the timer serves purely as a signal that cancel()
    // fires.
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool busy = false;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

std::shared_ptr<Lane> laneFor(const std::string& folder) {
  // Weak pointers let a lane live only while an ask holds it; the next ask for that folder then
  // starts with a fresh, idle one. Keying by folder makes separate RootHelper objects for the same
  // folder share one queue.
  static std::map<std::string, std::weak_ptr<Lane>> lanes;
  auto& slot = lanes[folder];
  auto lane = slot.lock();
  if (!lane) {
    lane = std::make_shared<Lane>();
    slot = lane;
  }
  return lane;
}

// Holds the lane's turn; hands it straight to the next waiter so nobody can jump the queue.
class Turn {
 public:
  explicit Turn(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (lane_->waiting.empty()) {
      lane_->busy = false;
      return;
    }
    // busy stays true across the handover, so an ask arriving before the waiter resumes still
    // queues behind the others. granted is set before the cancel because a grant and an outside
    // cancellation both end the wait as aborted, and only this flag tells them apart.
    auto next = lane_->waiting.front();
    lane_->waiting.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  std::shared_ptr<Lane> lane_;
};

asio::awaitable<std::unique_ptr<Turn>> takeTurn(std::shared_ptr<Lane> lane) {
  if (!lane->busy) {
    lane->busy = true;
    co_return std::make_unique<Turn>(lane);
  }
  auto waiter = std::make_shared<Lane::Waiter>(co_await asio::this_coro::executor);
  lane->waiting.push_back(waiter);
  while (!waiter->granted) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->granted && ec == asio::error::operation_aborted) {
      // Cancelled from outside: leave the queue.
      std::erase(lane->waiting, waiter);
      throw boost::system::system_error(ec);
    }
  }
  co_return std::make_unique<Turn>(lane);
}

constexpr std::chrono::seconds kSettled{1};

// The explicit length 3 brings the NUL into the search set; a view made from the bare literal
// would stop before it.
bool holdsLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) != s.npos; }

}  // namespace

std::string toBase36(unsigned long long value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value == 0) return "0";
  std::string out;
  while (value) {
    // Digits come out lowest first, so each goes to the front: 71 gives "z" (35), then "1", hence
    // "1z".
    out.insert(out.begin(), digits[value % 36]);
    value /= 36;
  }
  return out;
}

RootHelper::RootHelper(std::string name, std::optional<std::string> stateDir, std::chrono::milliseconds timeout,
                       std::optional<HostPlatform> platform, std::chrono::milliseconds pollInterval)
    : name_(std::move(name)), timeout_(timeout), platform_(platform.value_or(kDetectedPlatform)), poll_(pollInterval) {
  if (stateDir) {
    stateDir_ = *stateDir;
  } else if (const char* env = std::getenv("NVHUB_STATE_DIR")) {
    stateDir_ = env;
  } else {
    stateDir_ = "/var/lib/nvhub";
  }
}

RootHelper RootHelper::disk(std::optional<std::string> stateDir) {
  return RootHelper("disk", std::move(stateDir), kDiskTimeout);
}

RootHelper RootHelper::power(std::optional<std::string> stateDir) {
  return RootHelper("power", std::move(stateDir), kPowerTimeout);
}

const std::vector<std::string_view>& RootHelper::actionsOf(std::string_view name) {
  // The tables are static and their views point at literals, so the returned reference stays valid
  // while the program runs. An unknown name gets the empty table, which makes ask refuse every
  // action.
  static const std::vector<std::string_view> disk{"format", "mount", "own", "mount-share", "unmount-share"};
  static const std::vector<std::string_view> power{"reboot", "restart"};
  static const std::vector<std::string_view> none;
  if (name == "disk") return disk;
  if (name == "power") return power;
  return none;
}

std::string RootHelper::folder() const { return stateDir_ + "/" + name_; }

asio::awaitable<std::optional<std::string>> RootHelper::ask(std::string action, std::vector<std::string> args) const {
  const auto& table = actionsOf(name_);
  if (std::find(table.begin(), table.end(), action) == table.end())
    co_return "the " + name_ + " helper has no action " + (holdsLineBreakOrNul(action) ? "of that name" : action);
  // Each argument takes one line of the request, so a break inside one would read as a further
  // argument.
  for (const auto& a : args)
    if (holdsLineBreakOrNul(a))
      co_return "could not ask the " + name_ + " helper: an argument holds a line break or a NUL character";

  auto turn = co_await takeTurn(laneFor(folder()));

  const std::string id = nextRequestId();
  const fs::path dir = folder();
  const fs::path request = dir / "request";
  const fs::path result = dir / "result";
  try {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      // The parents get default permissions; the helper's own folder is made by mkdir so that it
      // is owner-only from the start. EEXIST is accepted because another process may create it in
      // between.
      fs::create_directories(dir.parent_path());
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), dir.string());
    }
    // Must come before the request is placed, or it could delete the new answer. symlink_status
    // looks at the entry itself, so a dangling link is found and removed as well.
    if (fs::exists(fs::symlink_status(result))) fs::remove(result);
    std::string text = id + "\n" + action + "\n";
    for (const auto& a : args) text += a + "\n";
    if (args.empty()) text += "\n";
    const fs::path part = dir / "request.part";
    writeOwnerOnly(part, text);
    // Renaming within one folder makes the request appear in one step, so a reader never sees it
    // half written.
    fs::rename(part, request);
  } catch (const std::system_error& e) {
    const std::string message = e.code() ? e.code().message() : std::string(e.what());
    co_return "could not ask the " + name_ + " helper: " + message;
  } catch (const std::exception& e) {
    co_return "could not ask the " + name_ + " helper: " + e.what();
  }

  nv::coreLog(name_ + " helper asked to " + action + " (" + nv::text::join(args, " ") + ")");

  // The clock starts once the request is placed; time spent waiting for the turn does not count.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::vector<std::string> lines;
  std::string lastSeen;
  auto lastSeenSince = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Take back only our own request: another process may have placed a newer one.
      if (auto text = readWhole(request)) {
        auto reqLines = splitLines(*text);
        std::error_code ignored;
        if (!reqLines.empty() && trimSpace(reqLines.front()) == id) fs::remove(request, ignored);
      }
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
      co_return "the " + name_ + " helper did not answer in " + std::to_string(secs) +
          "s. Check `systemctl status nvhub-" + name_ +
          ".path`: an install older than this version does not have it, and `apt install` of the current .deb adds it.";
    }
    tick.expires_after(poll_);
    co_await tick.async_wait(asio::use_awaitable);
    std::error_code ec;
    if (!fs::exists(result, ec)) continue;
    auto text = readWhole(result);
    if (!text) continue;
    lines = splitLines(*text);
    if (lines.size() < 2) continue;                // still being written
    if (trimSpace(lines.front()) != id) continue;  // answers another request
    // A helper that writes in place may be caught mid-line: take the answer once it ends in a line break, or
    // once it has stayed the same for a second.
    const auto now = std::chrono::steady_clock::now();
    if (*text != lastSeen) {
      lastSeen = *text;
      lastSeenSince = now;
    }
    if (text->back() == '\n' || text->back() == '\r' || now - lastSeenSince >= kSettled) break;
  }
  std::string answer;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) answer += "\n";
    answer += lines[i];
  }
  answer = std::string(trimSpace(answer));
  std::error_code ignored;
  fs::remove(result, ignored);
  if (answer == "ok") co_return std::nullopt;
  if (answer.empty()) co_return "the " + name_ + " helper refused without saying why";
  co_return answer;
}

}  // namespace kep
