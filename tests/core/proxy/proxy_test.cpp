// The proxy on real loopback sockets, with a fake opener whose tunnels are plain TCP
// connections to a server the test plays, and a chosen account verdict.
#include "core/proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/pool.h"
#include "core/log.h"
#include "core/proxy/negotiation.h"
#include "support/async_run.h"

namespace mp = marrowvane_core::proxy;
namespace mc = marrowvane_core;
using asio::ip::tcp;

namespace {

// A tunnel that is a TCP connection.
class TcpPipe final : public mp::Pipe {
 public:
  // Adapts a socket to the Pipe interface the proxy carries tunnels over.
  explicit TcpPipe(tcp::socket s) : s_(std::move(s)) {}
  // Reads at most max bytes, whatever is ready. End of stream comes back as an empty optional, not
  // an error, and the buffer is cut to the count read.
  asio::awaitable<mc::Result<std::optional<mp::PipeBytes>>> read(size_t max) override {
    mp::PipeBytes b(max);
    std::error_code ec;
    size_t n = co_await s_.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::optional<mp::PipeBytes>{};
    if (ec) co_return mc::fail(mc::Error::from_code(ec));
    b.resize(n);
    co_return std::optional<mp::PipeBytes>(std::move(b));
  }
  asio::awaitable<mc::Status> write(std::span<const uint8_t> bytes) override {
    std::error_code ec;
    co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return mc::fail(mc::Error::from_code(ec));
    co_return mc::Status{};
  }
  // Writes go straight to the socket, so nothing is held to flush.
  asio::awaitable<mc::Status> flush() override { co_return mc::Status{}; }
  // Sends only the write half's end, so the far side sees the close while replies can still
  // arrive. Errors are ignored and success is always returned.
  mc::Status shutdown() override {
    std::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    return {};
  }

 private:
  tcp::socket s_;
};

struct FakeOpener final : mp::Opener {
  uint16_t server_port = 0;
  std::optional<mp::Refusal> refuse;
  std::mutex mutex;
  std::vector<mp::HostPort> asked;

  asio::awaitable<mp::Opened> open(std::string host, uint16_t port) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back({host, port});
    }
    if (refuse) co_return mp::Opened(*refuse);
    tcp::socket s(co_await asio::this_coro::executor);
    std::error_code ec;
    co_await s.async_connect({asio::ip::address_v4::loopback(), server_port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return mp::Opened(mp::Refusal{mp::Refusal::Unreachable{ec.message()}});
    co_return mp::Opened(std::make_unique<TcpPipe>(std::move(s)));
  }
  size_t times() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// Blocking sockets for the program and the server the test plays, each read bounded in time.
int connect_to(uint16_t port, bool v6 = false) {
  // The 10-second receive timeout makes a read that never gets data fail, ending recv_exact or
  // recv_to_end instead of hanging the test.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed connect is reported but the descriptor is still returned, and the test goes on.
  EXPECT_EQ(rc, 0) << strerror(errno);
  return fd;
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns up to n bytes, fewer if the peer closes or the timeout passes, so a short answer shows
// as a mismatch.
std::string recv_exact(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still wanted, leaving later bytes in the socket for the next
    // read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Everything until the other side closes; nothing more after a time-out.
std::string recv_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // 0 (closed) and -1 (timed out) both end the read with what arrived.
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Port 0 lets the system choose a free port, read back with getsockname. The receive timeout on
// the listening socket also bounds accept on Linux, which then returns -1.
struct Server {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Server() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Server() { ::close(fd); }
  int accept_one() {
    int c = ::accept(fd, nullptr, nullptr);
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  }
};

// Polls every 2 ms for up to 10 seconds, then checks once more so a condition met right at the
// deadline still counts.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// SO_REUSEADDR keeps the test's own closed connections in TIME_WAIT from making a released port
// look busy; success means nothing listens there.
bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The io_context runs on its own thread while the test body uses blocking sockets. The work guard
// keeps run() from returning while idle. Members start in declaration order, so ctx exists before
// runner starts it.
class ProxyTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread runner{[this] { ctx.run(); }};
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  Server server;
  mp::Caller verdict{mp::Caller::Kind::ThisAccount, ""};
  // When set, the quick lookup is given and answers this.
  std::optional<std::optional<mp::Caller>> quick_verdict;
  // Atomic because the lookup is called from the proxy's side while the test thread reads it.
  std::atomic<int> full_lookups{0};
  // Empty until listen and after stop, which lets one test listen again and lets TearDown know
  // whether to stop.
  std::optional<mp::Proxy> proxy;

  // The server's port is known only once it is constructed, so the opener gets it here.
  void SetUp() override { opener->server_port = server.port; }
  // Stops the proxy before the io thread ends, so its stop coroutine can still run.
  void TearDown() override {
    if (proxy) stop();
    // An identification still on the blocking pool calls back into this fixture.
    marrowvane_core::async::wait_for_blocking_jobs(std::chrono::seconds(30));
    // Dropping the guard lets run() return; stop() also ends any handlers still queued before the
    // join.
    work.reset();
    ctx.stop();
    runner.join();
  }
  // Port 0 lets the system pick. The full lookup counts its calls and answers the current verdict.
  // The quick lookup is given only when quick_verdict is set, and an empty IdentifyQuickly is
  // passed otherwise.
  void listen(std::optional<mp::Target> target = std::nullopt) {
    mp::IdentifyQuickly quickly;
    if (quick_verdict)
      quickly = [answer = *quick_verdict](const sockaddr*, const sockaddr*) { return answer; };
    auto p = mp::Proxy::listen(ctx.get_executor(), 0, std::move(target), opener,
                               [this](const sockaddr*, const sockaddr*) {
                                 ++full_lookups;
                                 return verdict;
                               },
                               quickly);
    ASSERT_TRUE(p) << p.error().message();
    // emplace replaces any earlier proxy, so tests may call listen once per case after stop.
    proxy.emplace(std::move(*p));
  }
  void stop() {
    std::promise<void> done;
    // The proxy is moved into the stop coroutine on ctx. The test thread blocks until its
    // completion handler runs, whether it finished or threw.
    asio::co_spawn(ctx, mp::Proxy::stop(std::move(*proxy)), [&](std::exception_ptr) { done.set_value(); });
    proxy.reset();
    done.get_future().wait();
  }
  mp::Snapshot stats() { return proxy->stats()->snapshot(); }
};

// SOCKS5 greeting offering only method 0 (no authentication), then a CONNECT (command 1) to a
// domain name (address type 3) with its length byte. The port goes big-endian: 7 becomes bytes 0
// and 7.
std::string socks5_connect(std::string_view host, uint16_t port) {
  std::string r{5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
  r += host;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}
// The proxy's method choice {5, 0} followed by its success reply.
const std::string kSocks5Granted = std::string{5, 0} + mp::socks5_reply(0);

}  // namespace

TEST_F(ProxyTest, CarriesSocksTrafficBothWaysAndCountsIt) {
  listen();
  // IPv4 loopback is always expected; IPv6 depends on the machine.
  ASSERT_GE(proxy->listeners(), 1u);
  int program = connect_to(proxy->port());
  send_all(program, socks5_connect("echo.example", 7));
  EXPECT_EQ(recv_exact(program, kSocks5Granted.size()), kSocks5Granted);
  // The server sees a connection only once the proxy has opened the tunnel through the fake
  // opener.
  int far = server.accept_one();
  send_all(program, "hello");
  EXPECT_EQ(recv_exact(far, 5), "hello");
  send_all(far, "world!");
  EXPECT_EQ(recv_exact(program, 6), "world!");
  EXPECT_TRUE(eventually([&] { return stats().open == 1; }));

  // Half-closes pass through: the program stops sending, the answer still arrives.
  ::shutdown(program, SHUT_WR);
  // The program's half-close reaches the server as end of stream through TcpPipe::shutdown.
  EXPECT_EQ(recv_to_end(far), "");
  send_all(far, "late");
  ::close(far);
  EXPECT_EQ(recv_to_end(program), "late");
  ::close(program);

  EXPECT_TRUE(eventually([&] { return stats().open == 0; }));
  auto s = stats();
  EXPECT_EQ(s.opened, 1u);
  // Only tunnel payload is counted, not the SOCKS exchange: sent is "hello" (5), received is
  // "world!" (6) plus "late" (4), making 10.
  EXPECT_EQ(s.sent, 5u);
  EXPECT_EQ(s.received, 10u);
  EXPECT_EQ(s.last_error, std::nullopt);
  // The name reaches the opener unresolved.
  EXPECT_EQ(opener->asked, (std::vector<mp::HostPort>{{"echo.example", 7}}));
}

// A program may send its first bytes for the far end right behind its request, before any reply:
// they reach the tunnel first and whole, in every protocol.
TEST_F(ProxyTest, BytesSentRightBehindTheRequestGoFirstIntoTheTunnel) {
  const std::array<uint8_t, 2> port{0, 7};
  const std::array<uint8_t, 4> name_follows{0, 0, 0, 1};
  struct Case {
    std::string name, request, reply;
  };
  const std::vector<Case> cases{
      {"SOCKS5", socks5_connect("echo.example", 7), kSocks5Granted},
      {"SOCKS4a", std::string{4, 1, 0, 7, 0, 0, 0, 1} + "someone" + '\0' + "echo.example" + '\0',
       mp::socks4_reply(0x5A, port, name_follows)},
      {"CONNECT", "CONNECT echo.example:7 HTTP/1.1\r\nHost: echo.example:7\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  // One listener serves all three cases, each with its own program and server connection.
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int program = connect_to(proxy->port());
    // The early bytes share one send with the request, so they sit in the proxy's buffer behind
    // the request.
    send_all(program, c.request + "early bytes");
    EXPECT_EQ(recv_exact(program, c.reply.size()), c.reply);
    int far = server.accept_one();
    send_all(program, " and later ones");
    // 11 early bytes and 15 later ones: 26, in order, with nothing lost.
    EXPECT_EQ(recv_exact(far, 26), "early bytes and later ones");
    ::close(far);
    ::close(program);
  }
}

// A program that waits for each reply before it goes on is answered step by step.
TEST_F(ProxyTest, AProgramWaitingForEachSocksReplyGetsItBeforeItSendsMore) {
  listen();
  int program = connect_to(proxy->port());
  send_all(program, std::string{5, 1, 0});
  // The method reply must arrive while the request is still unsent.
  EXPECT_EQ(recv_exact(program, 2), (std::string{5, 0}));
  // substr(3) drops the three greeting bytes already sent.
  send_all(program, socks5_connect("echo.example", 7).substr(3));
  // The reply is the ten bytes of socks5_reply(0), without the method choice that came before.
  EXPECT_EQ(recv_exact(program, 10), mp::socks5_reply(0));
  int far = server.accept_one();
  send_all(program, "hello");
  EXPECT_EQ(recv_exact(far, 5), "hello");
  ::close(far);
  ::close(program);
}

TEST_F(ProxyTest, ListensAtBothLoopbacksOnOnePortAndFreesItOnStop) {
  listen();
  uint16_t port = proxy->port();
  EXPECT_NE(port, 0);
  if (proxy->listeners() == 2) {
    int program = connect_to(port, true);
    send_all(program, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(recv_to_end(program).find("Use 127.0.0.1:" + std::to_string(port) + " as a SOCKS5"), std::string::npos);
    ::close(program);
  }
  // A connection still open when the proxy stops.
  int idle = connect_to(port);
  stop();
  EXPECT_TRUE(port_free(port));
  EXPECT_EQ(recv_to_end(idle), "") << "an open connection is closed when its task stops";
  ::close(idle);
}

TEST_F(ProxyTest, AnotherProgramOnTheIpv6LoopbackFailsTheWholeListen) {
  // Holds [::1] on a system-chosen port, so the proxy, asked for that same port, fails at IPv6.
  int held = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(held);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin6_port);
  auto p = mp::Proxy::listen(ctx.get_executor(), port, std::nullopt, opener,
                             [](const sockaddr*, const sockaddr*) { return mp::Caller{mp::Caller::Kind::NotFound, ""}; });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "another program is listening on port " + std::to_string(port) + " at ::1, which is where localhost leads");
  // Any IPv4 socket bound before the failure must have been released too.
  EXPECT_TRUE(port_free(port)) << "127.0.0.1 is not left listening";
  ::close(held);
}

// Each case listens afresh and stops, so its counters start at zero. A turned-away program gets
// the connection closed with nothing sent, and a note naming the account.
TEST_F(ProxyTest, OnlyThisAccountAndSystemAccountsAreServed) {
  struct Case {
    mp::Caller caller;
    bool served;
    std::optional<std::string> noted;
  } cases[] = {
      {{mp::Caller::Kind::ThisAccount, ""}, true, std::nullopt},
      {{mp::Caller::Kind::System, ""}, true, std::nullopt},
      {{mp::Caller::Kind::Other, "mallory"}, false,
       "A program run by mallory, another account on this computer, tried to use the proxy and was turned away."},
      {{mp::Caller::Kind::NotFound, ""}, false,
       "A program whose account could not be found tried to use the proxy and was turned away."},
  };
  for (auto& c : cases) {
    verdict = c.caller;
    listen();
    int program = connect_to(proxy->port());
    send_all(program, "GET / HTTP/1.0\r\n\r\n");
    std::string got = recv_to_end(program);
    ::close(program);
    EXPECT_EQ(got.empty(), !c.served);
    // opened counts every admitted connection, served or turned away.
    EXPECT_TRUE(eventually([&] { return stats().opened == 1; }));
    EXPECT_EQ(stats().last_error, c.noted);
    EXPECT_EQ(stats().open, 0u);
    stop();
  }
}

// A quick answer decides alone and the full lookup is never called, even when it would disagree. A
// quick "don't know" (nullopt) leaves the choice to exactly one full lookup.
TEST_F(ProxyTest, AQuickAnswerDecidesAloneAndNoneLeavesItToTheFullLookup) {
  using K = mp::Caller::Kind;
  struct Case {
    std::optional<mp::Caller> quick;
    mp::Caller full;
    bool served;
    int full_lookups;
  } cases[] = {
      {mp::Caller{K::ThisAccount, ""}, {K::Other, "mallory"}, true, 0},
      {mp::Caller{K::NotFound, ""}, {K::ThisAccount, ""}, false, 0},
      {std::nullopt, {K::Other, "mallory"}, false, 1},
      {std::nullopt, {K::System, ""}, true, 1},
  };
  for (auto& c : cases) {
    // The outer optional is set, so the quick lookup exists; the inner one is what it answers.
    quick_verdict = c.quick;
    verdict = c.full;
    full_lookups = 0;
    listen();
    int program = connect_to(proxy->port());
    send_all(program, "GET / HTTP/1.0\r\n\r\n");
    std::string got = recv_to_end(program);
    ::close(program);
    EXPECT_EQ(got.empty(), !c.served) << static_cast<int>(c.full.kind);
    EXPECT_TRUE(eventually([&] { return stats().opened == 1; }));
    EXPECT_EQ(full_lookups.load(), c.full_lookups) << static_cast<int>(c.full.kind);
    stop();
  }
}

TEST_F(ProxyTest, FixedTargetsOpenAtOnceAndNoteRefusals) {
  // With a fixed target there is nothing to negotiate, so the tunnel opens as soon as the program
  // connects.
  listen(mp::Target{"localhost", 5432});
  int program = connect_to(proxy->port());
  // The server's accept succeeding before the program sends anything shows the tunnel opened at
  // once, and the server can speak first.
  int far = server.accept_one();
  ASSERT_GE(far, 0) << "opened before the program said anything";
  send_all(far, "banner");
  EXPECT_EQ(recv_exact(program, 6), "banner");
  ::close(far);
  ::close(program);
  EXPECT_EQ(opener->asked, (std::vector<mp::HostPort>{{"localhost", 5432}}));

  opener->refuse = mp::Refusal{mp::Refusal::Refused{"", marrowvane_core::protocol::TunnelFailure::NotAllowed}};
  int refused = connect_to(proxy->port());
  // A refused tunnel closes the program's connection without a byte.
  EXPECT_EQ(recv_to_end(refused), "");
  ::close(refused);
  EXPECT_TRUE(eventually([&] { return stats().opened == 2; }));
  // The note names the fixed target and the refusal's reason.
  EXPECT_EQ(stats().last_error, "localhost:5432: Refused by the other computer (NotAllowed).");
}

// Four bytes of a 10-byte body arrive with the head and six follow. A chunked body, whose
// Content-Length is dropped, arrives split mid-chunk and goes on with its extension and trailers
// as they came. A GET without a body loses Proxy-Connection. Each gets one answer, then both sides
// close.
TEST_F(ProxyTest, PlainRequestsCarryTheirBodyAndOneAnswer) {
  listen();
  struct Case {
    std::string head;
    std::vector<std::string> body_parts;
    std::string server_sees;
  } cases[] = {
      {"POST http://web.example:8080/up HTTP/1.1\r\nHost: web.example\r\nContent-Length: 10\r\n"
       "Connection: keep-alive\r\n\r\nabcd",
       {"efghij"},
       "POST /up HTTP/1.1\r\nHost: web.example:8080\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\nabcdefghij"},
      {"POST http://web.example/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {"4;x=y\r\nWi", "ki\r\n0\r\nT: 1\r\nU: 2\r\n\r\n"},
       "POST /c HTTP/1.1\r\nHost: web.example\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "4;x=y\r\nWiki\r\n0\r\nT: 1\r\nU: 2\r\n\r\n"},
      {"GET http://web.example/ HTTP/1.1\r\nHost: web.example\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       {},
       "GET / HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n"},
  };
  for (auto& c : cases) {
    int program = connect_to(proxy->port());
    send_all(program, c.head);
    // The tunnel opens once the head is read, before any further body part is sent.
    int far = server.accept_one();
    for (auto& part : c.body_parts) send_all(program, part);
    EXPECT_EQ(recv_exact(far, c.server_sees.size()), c.server_sees);
    send_all(far, "HTTP/1.1 200 OK\r\n\r\ndone");
    ::close(far);
    EXPECT_EQ(recv_to_end(program), "HTTP/1.1 200 OK\r\n\r\ndone");
    ::close(program);
  }
}

TEST_F(ProxyTest, SilentAndStalledProgramsAreClosedAfter30Seconds) {
  // Takes over the clock the proxy's time limits follow.
  marrowvane_test::ManualTime time;
  listen();
  int silent = connect_to(proxy->port());
  int stalled = connect_to(proxy->port());
  send_all(stalled, "G");
  // Only the program that sent a byte is counted; the silent one never reaches that point.
  ASSERT_TRUE(eventually([&] { return stats().opened == 1; }));
  // The waits start once each connection is admitted; moving on until both ended covers that.
  std::atomic<bool> ended{false};
  // When each wait starts is not known, so the clock keeps jumping 31 seconds, past the 30-second
  // limit, every 20 ms until both connections closed, for at most 400 rounds.
  std::thread mover([&] {
    for (int i = 0; i < 400 && !ended; ++i) {
      time.clock.advance(std::chrono::seconds(31));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(recv_to_end(stalled), "");
  EXPECT_EQ(recv_to_end(silent), "");
  ended = true;
  mover.join();
  ::close(silent);
  ::close(stalled);
  auto s = stats();
  EXPECT_EQ(s.opened, 1u) << "a program that sent nothing is not counted";
  EXPECT_EQ(s.last_error, "A program took too long to say where it wanted to go.");
  // Neither program got as far as asking for a tunnel.
  EXPECT_EQ(opener->times(), 0u);
}

TEST_F(ProxyTest, AListenerThatKeepsFailingBacksOffAndWarnsOnce) {
  marrowvane_test::ManualTime time;
  // Each retry says when it tries again, at debug level; the test program's own filter after.
  marrowvane_core::log::set_filter("warn,marrowvane_core::proxy=debug");
  struct Filter {
    // Restores the filter from MARROWVANE_LOG, or "warn", when the test ends, even on a failed
    // assertion.
    ~Filter() { marrowvane_core::log::set_filter(std::getenv("MARROWVANE_LOG") ? std::getenv("MARROWVANE_LOG") : "warn"); }
  } restore;
  marrowvane_core::log::Capture logs;
  listen();
  // Shutting a listening socket down makes every accept on it fail at once.
  int listening = -1;
  // Finds the proxy's IPv4 listening socket among this process's descriptors. It must have the
  // proxy's port and SO_ACCEPTCONN set, which tells it from accepted connections on that port;
  // non-sockets fail getsockname and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == proxy->port() && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
        accepting)
      listening = fd;
  }
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  auto retries = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message.starts_with("proxy accepts again in ")) out.push_back(r.message.substr(23));
    return out;
  };
  // The first retry is logged with no clock movement.
  ASSERT_TRUE(eventually([&] { return retries().size() == 1; }));
  // The clock stands still: no second try until the wait has passed, then waits doubling to 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 50 ms of real time must bring no second try while the test's clock stands still.
  EXPECT_EQ(retries().size(), 1u);
  // The wait doubles from 100 ms and stops growing at 5000 ms, so 3200 is followed by 5000 twice.
  const std::vector<std::string> expected{"100 ms", "200 ms", "400 ms", "800 ms", "1600 ms", "3200 ms", "5000 ms", "5000 ms"};
  for (size_t i = 1; i < expected.size(); ++i) {
    // 5000 ms covers the longest wait, so each advance allows exactly one more retry.
    time.clock.advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(eventually([&] { return retries().size() == i + 1; })) << i;
  }
  EXPECT_EQ(retries(), expected);
  size_t warned = 0;
  // Eight failed accepts, but only one warning.
  for (const auto& r : logs.records()) warned += r.message.starts_with("proxy could not accept a connection: ");
  EXPECT_EQ(warned, 1u);
}

TEST_F(ProxyTest, ManyConnectionsOpenedAndDroppedLeaveNothingBehind) {
  // The 30-second rules follow the test's clock, which stands still: a slow machine cannot end
  // the slow program's negotiation.
  marrowvane_test::ManualTime time;
  listen();
  // Counts this process's open descriptors.
  auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Taken after listen, so the proxy's own sockets are in the baseline.
  const size_t before = descriptors();
  // One program keeps its connection half-way through a SOCKS request meanwhile: it is not held up.
  int slow = connect_to(proxy->port());
  // Version and method count, with the method byte still unsent.
  send_all(slow, std::string{5, 1});
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(proxy->port());
    // Half the throwaway connections send one byte, the start of a SOCKS4 request, before closing;
    // the rest send nothing.
    if (i % 2) send_all(fd, std::string{4});
    ::close(fd);
  }
  // The method byte, then CONNECT to "slow" (a 4-byte name) on port 9.
  send_all(slow, std::string{0} + std::string{5, 1, 0, 3, 4} + "slow" + std::string{0, 9});
  EXPECT_EQ(recv_exact(slow, kSocks5Granted.size()), kSocks5Granted);
  ::close(slow);
  ::close(server.accept_one());
  // Every throwaway connection's descriptor must be released and none left counted as open.
  EXPECT_TRUE(eventually([&] { return descriptors() <= before && stats().open == 0; }))
      << descriptors() << " descriptors, " << before << " before";
}
