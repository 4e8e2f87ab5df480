#include "footage/file_workers.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kep {

namespace {

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueueLimit = 256;

class FileWorkers {
 public:
  // Never destroyed: a worker stuck in the kernel at exit must not find its pool gone.
  static FileWorkers& shared() {
    static FileWorkers* pool = new FileWorkers();
    return *pool;
  }

  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueLimit) return false;
    // Another worker starts when every idle one already has a job waiting for it (idle_ lags a wake-up, so
    // counting only idle_ would leave a burst queued behind one job that hangs).
    if (threads_ < kWorkers && queue_.size() >= idle_) {
      // Workers start on first use, so a hub that serves no files runs no extra threads.
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// What a job shares with the loop: the loop's executor and timer, cleared (under the lock) as soon as the
// waiting request is gone, so a late job never posts to a loop object that no longer exists.
struct Waiter {
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> loop;
  boost::asio::steady_timer* timer = nullptr;
  bool done = false;
};

}  // namespace

bool postToFileWorker(std::function<void()> job) { return FileWorkers::shared().submit(std::move(job)); }

boost::asio::awaitable<bool> runOnFileWorker(std::function<void()> job, std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto waiter = std::make_shared<Waiter>();
  waiter->loop = executor;
  waiter->timer = &timer;
  struct Leave {
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lock(w->mutex);
      w->loop.reset();
      w->timer = nullptr;
    }
  } leave{waiter};
  const bool queued = FileWorkers::shared().submit([waiter, job = std::move(job)] {
    job();
    std::lock_guard lock(waiter->mutex);
    waiter->done = true;
    if (waiter->loop) {
      boost::asio::post(*waiter->loop, [waiter] {
        std::lock_guard inner(waiter->mutex);
        if (waiter->timer) waiter->timer->cancel();
      });
    }
  });
  if (!queued) co_return false;
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  bool done;
  {
    std::lock_guard lock(waiter->mutex);
    done = waiter->done;
  }
  co_return done;
}

}  // namespace kep
