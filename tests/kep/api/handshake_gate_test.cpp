#include "http/handshake_gate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/http_server.h"
#include "http/kep_error.h"
#include "identity/hub_identity.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = HandshakeGate::Clock;

// The gate's clock in these tests: each step moves it on by what the step "costs", so a budget is spent by
// counting, never by how fast the machine is.
struct StepClock {
  Clock::time_point now = Clock::now();
};

// Spawns a handshake that asks the gate for its step; the step notes its name and moves the clock on by `cost`.
void spawnHandshake(asio::io_context& io, HandshakeGate& gate, StepClock& clock, std::vector<std::string>& order,
                    std::string name, Clock::duration cost, Clock::time_point deadline,
                    std::shared_ptr<HandshakeGate::Place> place = nullptr, bool* ran = nullptr) {
  if (!place) place = std::make_shared<HandshakeGate::Place>(io.get_executor());
  asio::co_spawn(
      io,
      [&gate, &clock, &order, name, cost, deadline, place, ran]() -> asio::awaitable<void> {
        // Named before the wait: GCC 12 copies a lambda temporary inside a co_await expression bitwise.
        std::function<void()> step = [&clock, &order, name, cost] {
          order.push_back(name);
          clock.now += cost;
        };
        const bool took = co_await gate.run(place, deadline, std::move(step));
        if (ran) *ran = took;
      },
      asio::detached);
}

// An established connection's answers: one piece of ready work after another, each noted as "answer".
void keepAnswering(asio::io_context& io, std::vector<std::string>& order, int times) {
  if (times == 0) return;
  asio::post(io, [&io, &order, times] {
    order.push_back("answer");
    keepAnswering(io, order, times - 1);
  });
}

// The handshakes' steps that ran between two answers, longest first.
std::size_t longestRunBetweenAnswers(const std::vector<std::string>& order) {
  std::size_t longest = 0, run = 0;
  for (const auto& what : order) {
    run = what == "answer" ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(HandshakeGate, ATurnTakesAFewStepsWithinItsBudgetThenTheOtherWorkRuns) {
  struct Case {
    HandshakeGate::Limits limits;
    Clock::duration cost;
    std::size_t expectedPerTurn;
  };
  // Three steps of 2 ms fill a 5 ms budget (the last one may pass it); free steps stop at the count.
  for (const Case& c : {Case{{4, 5ms}, 2ms, 3}, Case{{4, 5ms}, 0ms, 4}, Case{{4, 5ms}, 9ms, 1}}) {
    asio::io_context io;
    StepClock clock;
    HandshakeGate gate(io.get_executor(), c.limits, [&clock] { return clock.now; });
    std::vector<std::string> order;
    for (int i = 0; i < 24; ++i)
      spawnHandshake(io, gate, clock, order, "h" + std::to_string(i), c.cost, clock.now + 1h);
    keepAnswering(io, order, 100);
    io.run();

    EXPECT_EQ(longestRunBetweenAnswers(order), c.expectedPerTurn);
    // Every handshake had its step, in the order they came.
    std::vector<std::string> steps;
    for (const auto& what : order)
      if (what != "answer") steps.push_back(what);
    ASSERT_EQ(steps.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(steps[i], "h" + std::to_string(i));
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

TEST(HandshakeGate, APlaceLeftOrOutOfTimeNeverRunsItsStep) {
  asio::io_context io;
  StepClock clock;
  HandshakeGate gate(io.get_executor(), {1, 1h}, [&clock] { return clock.now; });
  std::vector<std::string> order;
  auto left = std::make_shared<HandshakeGate::Place>(io.get_executor());
  bool firstRan = false, leftRan = true, lateRan = true, lastRan = false;
  // One a turn: the first runs at once, the others wait; the late one's time runs out while the first is signed.
  spawnHandshake(io, gate, clock, order, "first", 10ms, clock.now + 1h, nullptr, &firstRan);
  spawnHandshake(io, gate, clock, order, "left", 1ms, clock.now + 1h, left, &leftRan);
  spawnHandshake(io, gate, clock, order, "late", 1ms, clock.now + 5ms, nullptr, &lateRan);
  spawnHandshake(io, gate, clock, order, "last", 1ms, clock.now + 1h, nullptr, &lastRan);
  asio::post(io, [&] { HandshakeGate::leave(*left); });
  io.run();
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(leftRan);
  EXPECT_FALSE(lateRan);
  EXPECT_TRUE(lastRan);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
}

// A client whose TLS bytes the test carries itself, over a socket the server's loop never waits on.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what came from the server
  BIO* out = nullptr;  // what goes to it

  Client(SSL_CTX* ctx, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What the client has to send now.
  std::string pending() {
    std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
    if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void send(std::string_view bytes) const {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  bool readable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Takes what the server sent into the TLS engine.
  void receive() {
    char buf[16384];
    while (readable()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      BIO_write(in, buf, static_cast<int>(n));
    }
  }
};

// Runs the loop until `done` holds; the limit only keeps a broken server from hanging the test.
template <class Done>
bool runUntil(asio::io_context& io, Done done) {
  for (int i = 0; i < 200000 && !done(); ++i) io.run_one_for(10ms);
  return done();
}

// Runs the loop until it has nothing ready: every connection waits for its client.
void runUntilIdle(asio::io_context& io) {
  for (int quiet = 0; quiet < 3;) quiet = io.poll() == 0 ? quiet + 1 : 0;
}

TEST(HandshakeGate, AnEstablishedConnectionIsAnsweredWhileManyHandshakesWait) {
  // The hub's own kind of certificate (RSA): its signature is the handshake's costly step.
  const test::TempDir keys;
  const HubIdentity identity = HubIdentity::loadOrCreate(keys.path(), {}, [](std::string_view) {});
  asio::io_context io;
  int answered = 0;
  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.certificatePem = identity.certificatePem;
  options.keyPem = identity.keyPem;
  HttpServer server(
      io,
      [&answered](Request&) -> asio::awaitable<Response> {
        ++answered;
        co_return plainTextResponse(200, "ok");
      },
      options);
  server.start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);

  // The established connection, its handshake done.
  Client established(ctx.get(), server.port());
  ASSERT_TRUE(runUntil(io, [&] {
    const int r = SSL_do_handshake(established.ssl);
    established.send(established.pending());
    established.receive();
    return r == 1;
  }));
  runUntilIdle(io);

  // Many clients, each with its hello begun, so that every connection waits on its own record.
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> rest;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(ctx.get(), server.port()));
    SSL_do_handshake(clients.back()->ssl);
    const std::string hello = clients.back()->pending();
    ASSERT_GT(hello.size(), 1u);
    clients.back()->send(hello.substr(0, 1));
    rest.push_back(hello.substr(1));
  }
  runUntilIdle(io);

  // The hellos arrive together, then the established connection's request.
  for (int i = 0; i < kClients; ++i) clients[i]->send(rest[i]);
  const std::string request = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(SSL_write(established.ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  established.send(established.pending());

  // Handler by handler: how many of the waiting clients had the server's reply when the answer left.
  auto spoken = [&] {
    int n = 0;
    for (const auto& c : clients) n += c->readable() ? 1 : 0;
    return n;
  };
  int spokenBeforeAnswer = -1;
  for (int i = 0; i < 200000 && answered == 0; ++i) io.run_one_for(10ms);
  ASSERT_EQ(answered, 1);
  spokenBeforeAnswer = spoken();
  EXPECT_LT(spokenBeforeAnswer, kClients / 4);

  // And none of the others starved or was refused: each gets the server's flight and finishes its handshake.
  ASSERT_TRUE(runUntil(io, [&] { return spoken() == kClients; }));
  std::vector<bool> done(kClients, false);
  ASSERT_TRUE(runUntil(io, [&] {
    int finished = 0;
    for (int i = 0; i < kClients; ++i) {
      if (!done[i]) {
        clients[i]->receive();
        const int r = SSL_do_handshake(clients[i]->ssl);
        clients[i]->send(clients[i]->pending());
        done[i] = r == 1;
        EXPECT_TRUE(r == 1 || SSL_get_error(clients[i]->ssl, r) == SSL_ERROR_WANT_READ) << i;
      }
      finished += done[i] ? 1 : 0;
    }
    return finished == kClients;
  }));
  server.stop();
}

}  // namespace
}  // namespace kep
