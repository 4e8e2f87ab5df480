/*
 * A body is served from a growing file by two coroutines sharing one Cut: runCut drives the plan's
 * cutCopy and records how it ended, while next() reads the same file from its own offset. The done
 * flag tells a reader at the end of the file whether to wait for more or finish. Control runs back
 * through the cancelled flag, which the cut's watch polls as if the client had hung up.
 * streamExport must set the timer in Cut before either side runs, since next() uses it unchecked.
 */
#include "playback/export_stream.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// How long the body waits for the file to grow before it looks again.
constexpr auto kGrowthPoll = milliseconds(20);

struct Cut {
  bool done = false;
  bool ok = false;
  bool cancelled = false;
  std::unique_ptr<asio::steady_timer> wake;  // cancelled when the cut ends
};

asio::awaitable<void> runCut(std::shared_ptr<Cut> cut, ExportPlan plan, std::string root, std::string out,
                             RunWatch watch) {
  std::optional<std::string> made;
  // Every exception has to end here as a failed cut: the coroutine is spawned detached, so one
  // that escaped would leave done unset and next() polling without end.
  try {
    made = co_await plan.cutCopy(root, out, true, std::move(watch), true);
  } catch (const std::exception&) {
    made.reset();
  }
  cut->done = true;
  cut->ok = made.has_value();
  if (cut->wake) cut->wake->cancel();
}

class ExportStream : public ByteStream {
 public:
  ExportStream(std::shared_ptr<Cut> cut, std::string out, std::shared_ptr<FileReader> reader)
      : cut_(std::move(cut)), out_(std::move(out)), reader_(std::move(reader)) {}
  // Dropping the stream unfinished also stops the cut; the shared Cut stays alive for runCut,
  // which may still be using it.
  ~ExportStream() override { cancel(); }

  asio::awaitable<std::string> next() override {
    if (!opened_) {
      if (auto refused = co_await reader_->open(out_))
        throw std::runtime_error("the export could not be read: " + *refused);
      opened_ = true;
    }
    for (;;) {
      if (cut_->cancelled) co_return std::string();
      // Whether the cut had ended before this read: then what the read misses was never written.
      const bool ended = cut_->done;
      auto piece = co_await reader_->read(offset_, kPiece);
      if (!piece) throw std::runtime_error("the recording disk stopped answering during the export");
      if (!piece->empty()) {
        // Advances by what was read, not by kPiece: a 10,000 byte piece at offset 0 makes the next
        // read start at 10,000.
        offset_ += piece->size();
        co_return std::move(*piece);
      }
      if (ended) {
        // Earlier pieces may already have been sent, so a failed cut must throw; an empty string
        // would pass the truncated export off as complete.
        if (!cut_->ok) throw std::runtime_error("the export failed");
        co_return std::string();
      }
      // The end of the cut cancels this wait early. A cancel that comes while no wait is pending
      // has no effect, and the poll interval then bounds the delay.
      cut_->wake->expires_after(kGrowthPoll);
      boost::system::error_code ec;
      co_await cut_->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void cancel() noexcept override { cut_->cancelled = true; }

 private:
  std::shared_ptr<Cut> cut_;
  std::string out_;
  std::shared_ptr<FileReader> reader_;
  std::uint64_t offset_ = 0;
  bool opened_ = false;
};

}  // namespace

asio::awaitable<std::shared_ptr<ByteStream>> streamExport(ExportPlan plan, std::string root, std::string out,
                                                          std::shared_ptr<FileReader> reader, RunWatch watch) {
  auto executor = co_await asio::this_coro::executor;
  auto cut = std::make_shared<Cut>();
  cut->wake = std::make_unique<asio::steady_timer>(executor);
  // The reader going (it cancels) stops ffmpeg as a client that hangs up does.
  watch.clientGone = [cut, gone = std::move(watch.clientGone)] { return cut->cancelled || (gone && gone()); };
  // Caps how long a cancel goes unnoticed: the default tick of 1 s becomes 250 ms, while a tick of
  // 100 ms stays.
  watch.tick = std::min<milliseconds>(watch.tick, milliseconds(250));
  // Takes a copy of the path, because the spawn below moves it away.
  std::shared_ptr<ByteStream> stream = std::make_shared<ExportStream>(cut, out, std::move(reader));
  asio::co_spawn(executor, runCut(cut, std::move(plan), std::move(root), std::move(out), std::move(watch)),
                 asio::detached);
  co_return stream;
}

}  // namespace kep
