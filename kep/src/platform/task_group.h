#pragma once

// Coroutines an owner starts and that must end with it: each runs bound to a cancellation signal of its own
// (Asio's per-operation cancellation), and cancelling the group emits every one. The signals are kept by the
// tasks too, so the owner may go away before the tasks have unwound. A cancelled task must not touch its owner
// after it resumes: it asks its own cancellation state first (cancelled() below).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>

namespace kep {

class TaskGroup {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  TaskGroup() = default;
  ~TaskGroup() { cancel(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // An exception that ends the task goes to `onError` (none: dropped, as a detached task's).
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
             ErrorHandler onError = {}) {
    auto state = state_;
    auto it = state->signals.emplace(state->signals.end());
    boost::asio::co_spawn(executor, guarded(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              it->slot(), [state, it, executor, onError = std::move(onError)](std::exception_ptr e) {
                                // Not erased here: the signal is still the completing operation's.
                                boost::asio::post(executor, [state, it] { state->signals.erase(it); });
                                if (e && onError) onError(e);
                              }));
  }

  // Final: every task is cancelled, and one that has not run yet never starts.
  void cancel() {
    state_->cancelled = true;
    for (auto& signal : state_->signals) signal.emit(boost::asio::cancellation_type::terminal);
  }

  std::size_t size() const noexcept { return state_->signals.size(); }

 private:
  struct State {
    std::list<boost::asio::cancellation_signal> signals;
    bool cancelled = false;
  };

  // A signal emitted before a coroutine first runs does not reach it, so a task starts only while the group
  // stands; once it runs, the signal does.
  static boost::asio::awaitable<void> guarded(std::shared_ptr<State> state, boost::asio::awaitable<void> task) {
    if (state->cancelled) co_return;
    co_await std::move(task);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// True once the coroutine whose state this is (co_await this_coro::cancellation_state) was cancelled; safe to
// ask after its owner is gone.
inline bool cancelled(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace kep
