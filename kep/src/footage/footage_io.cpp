#include "footage/footage_io.h"

namespace kep {

FootageIo::FootageIo(FootageIoOptions options) : options_(std::move(options)) {}
std::chrono::steady_clock::time_point FootageIo::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}
bool FootageIo::isStalled() { return false; }
boost::asio::awaitable<FootageIo::Outcome> FootageIo::runGuarded(std::function<void()>, const std::string&) {
  co_return Outcome::failed;
}
boost::asio::awaitable<std::optional<std::vector<std::string>>> FootageIo::listSegments(std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::vector<std::string>>> FootageIo::listAll(std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<FileStat>> FootageIo::stat(std::string) { co_return std::nullopt; }
boost::asio::awaitable<std::optional<UtcTime>> FootageIo::modifiedAt(std::string) { co_return std::nullopt; }
boost::asio::awaitable<std::optional<bool>> FootageIo::exists(std::string) { co_return std::nullopt; }
boost::asio::awaitable<bool> FootageIo::createDirectory(std::string) { co_return false; }
boost::asio::awaitable<bool> FootageIo::deleteFile(std::string) { co_return false; }
boost::asio::awaitable<bool> FootageIo::deleteTree(std::string) { co_return false; }
boost::asio::awaitable<Removal> FootageIo::remove(std::string) { co_return Removal::failed; }
boost::asio::awaitable<std::optional<std::string>> FootageIo::writeAtomically(std::string, std::string) {
  co_return std::string("the write did not land");
}
boost::asio::awaitable<WriteProbe> FootageIo::probeWrite(std::string) {
  co_return WriteProbe{std::string("the recordings directory would not take a write"), false};
}
boost::asio::awaitable<std::optional<std::string>> FootageIo::probeWritable(std::string dir) {
  auto probe = co_await probeWrite(std::move(dir));
  co_return probe.error;
}
boost::asio::awaitable<std::optional<std::int64_t>> FootageIo::size(std::string) { co_return std::nullopt; }
boost::asio::awaitable<std::optional<std::int64_t>> FootageIo::fileLength(std::string, std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<FileHealth> fileHealth(std::string, std::chrono::milliseconds) { co_return FileStalled{}; }

}  // namespace kep
