// The update fetch against a loopback server of the test's own, so that its redirects, limits and buffers also
// run under the sanitizers (the feed stand-in meets the real hub in test_update.py).

#include "update/update_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../run_on.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers each connection from a table of path to raw response; "/stall" sends half a body and then waits.
class CannedServer {
 public:
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, std::string raw) { answers_[path] = std::move(raw); }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      const auto sp = req.find(' ');
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = answers_.find(path);
      const std::string raw = it != answers_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, raw.data(), raw.size());
      if (path == "/stall") std::this_thread::sleep_for(2500ms);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::string> answers_;
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 5\r\n\r\nmoved";
}

struct Fetch {
  asio::io_context io;
  std::string body;
  std::string home;  // the feed's address; empty: the first URL
  std::string run(std::string url, FetchHeaders headers = {}, std::uint64_t maxBytes = 0,
                  std::chrono::milliseconds idle = 5s) {
    UpdateFetchLimits limits;
    limits.home = home;
    limits.idle = idle;
    limits.step = 5s;
    limits.maxBytes = maxBytes;
    body.clear();
    try {
      test::runOn(io, [&]() -> asio::awaitable<int> {
        co_await httpFetch(io.get_executor(), url, headers, limits, [this](std::string_view p) { body.append(p); });
        co_return 0;
      }());
    } catch (const UpdateFetchError& e) {
      return std::string("error: ") + e.what();
    }
    return body;
  }
};

TEST(UpdateFetch, RedirectsAreFollowedWithoutTheCallersHeaders) {
  CannedServer server;
  server.answer("/a", redirect("/b?x=1"));
  server.answer("/b?x=1", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  Fetch f;
  EXPECT_EQ(f.run(server.base() + "/a", {{"authorization", "Bearer t0ken"}}), "hello");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], ::testing::HasSubstr("authorization: Bearer t0ken"));
  EXPECT_THAT(seen[1], ::testing::Not(::testing::HasSubstr("t0ken")));
}

TEST(UpdateFetch, EveryLimitEndsTheFetchWithItsOwnText) {
  CannedServer server;
  for (int i = 1; i <= 5; ++i) server.answer("/r" + std::to_string(i), redirect("/r" + std::to_string(i - 1)));
  server.answer("/r0", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  server.answer("/none", "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n");
  server.answer("/two", "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
  server.answer("/ftp", redirect("ftp://127.0.0.1/pkg.deb"));
  server.answer("/big", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  server.answer("/chunked",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  server.answer("/stall", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
  Fetch f;
  const std::string b = server.base();
  EXPECT_EQ(f.run(b + "/r4"), "ok");
  EXPECT_EQ(f.run(b + "/r5"), "error: too many redirects from " + b + "/r5");
  EXPECT_EQ(f.run(b + "/none"), "error: 301 with no location");
  EXPECT_EQ(f.run(b + "/two"), "error: 302 with more than one location");
  EXPECT_EQ(f.run(b + "/ftp"), "error: a redirect to ftp: is refused; only http and https are followed");
  EXPECT_EQ(f.run(b + "/big", {}, 19), "error: the answer is longer than 19 bytes");
  EXPECT_EQ(f.run(b + "/big", {}, 20), "01234567890123456789");
  EXPECT_EQ(f.run(b + "/chunked"), "hello world");
  EXPECT_EQ(f.run(b + "/missing"), "error: 404 from " + b + "/missing");
  EXPECT_EQ(f.run(b + "/stall", {}, 0, 1s), "error: no data for 1 s from 127.0.0.1");
  EXPECT_EQ(f.run("gopher://127.0.0.1/x"), "error: only http and https addresses are fetched: gopher://127.0.0.1/x");
}

TEST(UpdateFetch, ARedirectLeadsIntoLocalSpaceOnlyWhereTheFeedItselfIs) {
  CannedServer server;
  const std::string port = server.base().substr(server.base().rfind(':'));
  server.answer("/a", redirect(server.base() + "/b"));
  server.answer("/by-name", redirect("http://localhost" + port + "/b"));
  server.answer("/b", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Fetch f;
  // A feed out in the world (never dialled here: its address is only looked at).
  f.home = "https://203.0.113.9/manifest";
  EXPECT_EQ(f.run(server.base() + "/a"),
            "error: a redirect to 127.0.0.1 is refused: it leads into loopback address space, where the update feed "
            "is not");
  EXPECT_EQ(f.run(server.base() + "/by-name"),
            "error: a redirect to localhost is refused: it leads into loopback address space, where the update feed "
            "is not");
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.substr(4, r.find(' ', 4) - 4));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/by-name"})) << "nothing was asked of the redirect's target";
  // A feed on this host may send the hub along on this host.
  f.home = server.base() + "/manifest";
  EXPECT_EQ(f.run(server.base() + "/a"), "ok");
  f.home.clear();
  EXPECT_EQ(f.run(server.base() + "/by-name"), "ok");
}

TEST(UpdateFetch, AddressSpaces) {
  const std::vector<std::pair<std::string, AddressSpace>> cases = {
      {"127.0.0.1", AddressSpace::loopback},
      {"127.9.9.9", AddressSpace::loopback},
      {"0.0.0.0", AddressSpace::loopback},
      {"::1", AddressSpace::loopback},
      {"::", AddressSpace::loopback},
      {"::ffff:127.0.0.1", AddressSpace::loopback},
      {"169.254.169.254", AddressSpace::linkLocal},
      {"fe80::1", AddressSpace::linkLocal},
      {"10.1.2.3", AddressSpace::privateNet},
      {"172.16.0.1", AddressSpace::privateNet},
      {"172.31.255.255", AddressSpace::privateNet},
      {"192.168.1.20", AddressSpace::privateNet},
      {"fd00::5", AddressSpace::privateNet},
      {"::ffff:192.168.0.1", AddressSpace::privateNet},
      {"172.32.0.1", AddressSpace::open},
      {"8.8.8.8", AddressSpace::open},
      {"2001:4860::8888", AddressSpace::open},
      {"192.169.0.1", AddressSpace::open},
  };
  for (const auto& [text, space] : cases) EXPECT_EQ(addressSpaceOf(asio::ip::make_address(text)), space) << text;
}

}  // namespace
}  // namespace kep
