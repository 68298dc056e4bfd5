// Two real copies of the program on a private network, Alpha routing through Bravo: programs on
// Alpha reach an HTTP server on Bravo's loopback through Alpha's local proxy (SOCKS5, SOCKS4a,
// HTTP and CONNECT, with libcurl), a port forward reaches an echo server there, refusals carry
// their texts and codes, another account's program is turned away, and the desktop's proxy
// setting (GSettings in a private keyfile) follows the route. With Bravo sharing its internet,
// a server only Bravo reaches answers Alpha's programs.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/two_computers.h"
#include "support/gsettings.h"
#include "core/proxy/negotiation.h"
#include "platform/memory/memory_platform.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::eventually;
using marrowvane_test::Program;
using marrowvane_test::TwoComputers;
namespace fs = std::filesystem;

constexpr uint16_t kProxyPort = 1080;
constexpr uint16_t kForwardPort = 2222;
constexpr uint16_t kTakenPort = 2223;
constexpr uint16_t kClosedPort = 9;

// Runs f on a thread that entered the network namespace; sockets made there stay in it.
template <class F>
auto inside(const std::string& netns, F f) -> decltype(f()) {
  // A thread of its own enters the namespace, so the caller's thread keeps its own network.
  // Sockets keep the namespace they were made in, so a descriptor that f returns can be used from
  // any thread. The packaged_task carries f's result, or its exception, back to the caller.
  std::packaged_task<decltype(f())()> task([&] {
    // If the namespace file cannot be opened, ns is -1 and setns fails. EXPECT_EQ reports that,
    // but f still runs, in the test's own namespace.
    int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    return f();
  });
  auto result = task.get_future();
  // Join comes before get, so f and the by-reference captures stay alive for the whole call.
  std::thread(std::move(task)).join();
  return result.get();
}

// Port 0 lets the kernel choose a free port, which port_of reads back. INADDR_ANY is passed only
// where a server must be reached at a non-loopback address.
int listen_loopback(uint16_t port = 0, in_addr_t address = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// If getsockname fails, a stays zeroed and this returns 0.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The 20-second receive timeout bounds recv_some, so a proxy that never answers fails the check
  // instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until n bytes arrive, or until the peer closes, an error occurs or the timeout passes. It
// can therefore return fewer bytes, and a short reply then shows as a mismatch in the comparison.
std::string recv_some(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // The min keeps each read within n, so bytes after the expected reply stay in the socket.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Serves connections on a listening socket from a thread until dropped.
class Serving {
 public:
  // The accept thread starts inside the member initialisers. This works because fd_ and stop_ are
  // declared before thread_, so both are set before the thread runs.
  Serving(int fd, std::function<void(int)> serve) : fd_(fd), thread_([this, serve] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout means stop_ is checked at least that often, so the destructor's
      // join returns promptly.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Each connection gets its own detached thread, so a connection held open does not stop
      // later ones from being accepted.
      std::thread([serve, c] {
        serve(c);
        ::close(c);
      }).detach();
    }
  }) {}
  // The listening socket is closed only after the join, so the loop never polls a closed
  // descriptor.
  ~Serving() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_of(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A small HTTP server: answers each request with its request line, its Host and the body it
// received (chunked bodies decoded), then closes. Like most plain servers it knows only paths:
// a request for an absolute URL gets 404.
void serve_http(int c) {
  // Reads until the blank line that ends the head. Bytes already received past it go to rest as
  // the start of the body.
  std::string in;
  char buf[8192];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, head_end + 4);
  std::string rest = in.substr(head_end + 4);
  // Appends one more read to rest. It returns false on close, error or the 20 s timeout, and
  // serve_http then returns without replying.
  auto more = [&]() {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<size_t>(n));
    return true;
  };
  std::string body;
  // Header names are matched case-insensitively through a lowercased copy. The copy has the same
  // length as head, so an offset found in it cuts the original text, and the Host value keeps its
  // case.
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Each chunk is a hex size line, then the data, then CRLF. For rest "5\r\nhello\r\n", lf is 1,
  // so 1+2+5+2 = 10 bytes are needed; "hello" is added to body and 10 bytes are erased. The final
  // "0\r\n\r\n" is 5 bytes and ends the loop.
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t lf;
      while ((lf = rest.find("\r\n")) == std::string::npos)
        if (!more()) return;
      size_t size = std::stoul(rest.substr(0, lf), nullptr, 16);
      while (rest.size() < lf + 2 + size + 2)
        if (!more()) return;
      body += rest.substr(lf + 2, size);
      rest.erase(0, lf + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (size_t at = lower.find("content-length: "); at != std::string::npos) {
    // Skips the 16 characters of "content-length: ". stoul stops at the CR, so "content-length:
    // 42\r\n" gives 42.
    size_t length = std::stoul(lower.substr(at + 16));
    while (rest.size() < length)
      if (!more()) return;
    body = rest.substr(0, length);
  }
  std::string first_line = head.substr(0, head.find("\r\n"));
  std::string host;
  // Searching with the leading CRLF matches only a header line that starts with host. The +8 skips
  // "\r\nhost: ".
  if (size_t at = lower.find("\r\nhost: "); at != std::string::npos)
    host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
  // This is where the request target starts: the character after the method's space.
  const size_t target = first_line.find(' ') + 1;
  std::string answer = first_line + "\n" + body;
  std::string status = "200 OK";
  if (first_line.compare(target, 1, "/") != 0) {
    status = "404 Not Found";
    answer = "no such path\n";
  }
  // X-Host returns the Host header the server received. A client reads it from the response
  // headers in curl's trace.
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(answer.size()) +
                      "\r\nX-Host: " + host + "\r\nConnection: close\r\n\r\n" + answer;
  ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Sends back each piece as it arrives, until the peer closes or 20 s pass without data.
void serve_echo(int c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
}

struct Fetched {
  // status stays 0 when no HTTP response came back.
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  // What curl said and the headers both ways, for a failure message.
  std::string trace;
};

// Keeps curl's informational text and the headers, but not the data, so 100 000-byte bodies do not
// flood a failure message. Returning 0 lets curl go on.
int trace_of(CURL*, curl_infotype type, char* data, size_t size, void* out) {
  if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
    static_cast<std::string*>(out)->append(data, size);
  return 0;
}

// Returning the full size tells curl every byte was taken; any other value would make curl abort
// the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Upload {
  std::string data;
  // at is the offset of the next byte to hand to curl.
  size_t at = 0;
};
size_t supply(char* buffer, size_t size, size_t n, void* from) {
  auto* up = static_cast<Upload*>(from);
  // Hands out at most 7 bytes per call, so the 100 000-byte body is sent in 14 286 pieces. A
  // return of 0, once at reaches the end, ends the upload.
  size_t k = std::min(size * n, std::min<size_t>(up->data.size() - up->at, 7));  // small pieces: many chunks
  std::memcpy(buffer, up->data.data() + up->at, k);
  up->at += k;
  return k;
}

// Runs one blocking request on the calling thread, which is why callers wrap it in inside. tunnel
// makes curl use CONNECT through an HTTP proxy. seconds caps the whole transfer.
Fetched fetch(const std::string& url, const std::string& proxy, bool tunnel = false,
              std::optional<std::string> post = std::nullopt, bool chunked = false, long seconds = 30) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides any no_proxy setting in the environment, so even localhost goes
  // through the proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  // Verbose mode is what makes curl call trace_of.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, trace_of);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &f.trace);
  // up and headers are read by curl during curl_easy_perform, so they must live until it returns.
  Upload up;
  curl_slist* headers = nullptr;
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (chunked) {
      up.data = *post;
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
      curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    } else {
      // The size is given explicitly, and post stays alive until the transfer is done.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
  }
  f.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return f;
}

// A window of the test's own on a computer's served core.
std::shared_ptr<marrowvane::CoreHandle> watch(const Computer& c) {
  // The served program creates core.sock. The client waits for that file, then for the first view.
  // Either wait running out returns nullptr, so the caller's ASSERT fails and prints the outputs.
  const auto socket = c.config / "core.sock";
  if (!eventually([&] { return fs::exists(socket); }, 20s)) return nullptr;
  auto handle = marrowvane::ipc::run_ipc_client(socket, std::make_shared<marrowvane_platform::MemoryPlatform>());
  if (!handle || !eventually([&] { return (*handle)->view_arrived(); }, 10s)) return nullptr;
  return *handle;
}

// A child process in the namespace, running as `uid`, asks the proxy for its information page:
// 0 when it was closed (or reset) without a byte, 2 when it was answered.
int ask_as(const std::string& netns, uid_t uid) {
  const std::string ns_path = "/run/netns/" + netns;
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    // The group is dropped before the user, because a process that has already left root cannot
    // change its group afterwards. Exit codes 4, 5 and 6 tell which setup step failed, and none of
    // them can be mistaken for 0 or 2.
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0 || ::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(4);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kProxyPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
    // sizeof counts the terminating NUL, so one byte is left off.
    if (::write(fd, request, sizeof request - 1) < 0) ::_exit(6);
    char byte;
    // A single byte is enough to tell an answer from a connection closed without one.
    ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n > 0 ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


TEST(RoutingProcesses, ProgramsOnAlphaReachBravosSideThroughTheLocalProxy) {
  TwoComputers desk("rt", "10.79.9");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  const Computer& a = desk.a;
  const Computer& b = desk.b;
  // These servers listen on Bravo's loopback, which exists only inside Bravo's namespace. Alpha
  // can reach them only through the program.
  Serving web(inside(b.netns, [] { return listen_loopback(); }), serve_http);
  Serving echo(inside(b.netns, [] { return listen_loopback(); }), serve_echo);
  // The test holds this port in Alpha's namespace before the program starts, and closes it only
  // after the forward's failure has been checked.
  int taken = inside(a.netns, [] { return listen_loopback(kTakenPort); });
  const uint16_t web_port = web.port(), echo_port = echo.port();

  // The settings files are written before either program starts, so each program reads them at
  // startup.
  desk.write_settings(true);
  auto config_a = TwoComputers::saved(a);
  config_a.internet_via = b.id;
  config_a.proxy_port = kProxyPort;
  config_a.forwards = {{kForwardPort, b.id, "127.0.0.1", echo_port, true}, {kTakenPort, b.id, "localhost", echo_port, true}};
  marrowvane_core::config::write_config(config_a, a.config, 0);
  auto config_b = TwoComputers::saved(b);
  // Port 9 is not in this list; that is what makes the proxy refuse it below.
  config_b.open_ports = {web_port, echo_port};
  marrowvane_core::config::write_config(config_b, b.config, 0);

  const fs::path xdg = desk.dir() / "xdg";
  fs::create_directories(xdg);
  // The keyfile backend in a private XDG folder means the program's proxy setting lands in a file
  // the test reads.
  auto alpha_program = std::make_unique<Program>(
      a.config, desk.out_of(a), std::vector<std::string>{"--serve"},
      marrowvane_test::Env{{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", xdg.string()}, {"MARROWVANE_LOG", "debug"}},
      marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = a.netns});
  auto bravo_program = std::make_unique<Program>(b.config, desk.out_of(b), std::vector<std::string>{"--serve"},
                                                 marrowvane_test::Env{},
                                                 marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = b.netns});
  // Both clients must be ready before any status is read through them.
  auto alpha = watch(a), bravo = watch(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(b.id) == 1; }, 30s)) << desk.outputs();

  // The route listens and the desktop's SOCKS proxy points at it.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = alpha->view()->status.routing;
        return r && r->system_proxy.kind != marrowvane::ipc::SystemProxy::Kind::Off;
      },
      20s))
      << desk.outputs();
  EXPECT_EQ(alpha->view()->status.routing->via, b.id);
  EXPECT_EQ(alpha->view()->status.routing->error, std::nullopt);
  EXPECT_EQ(alpha->view()->status.routing->system_proxy.kind, marrowvane::ipc::SystemProxy::Kind::On)
      << alpha->view()->status.routing->system_proxy.text;
  EXPECT_EQ(marrowvane_test::keyfile_gsettings(xdg, "org.gnome.system.proxy mode"), "'manual'");
  // This value must match kProxyPort.
  EXPECT_EQ(marrowvane_test::keyfile_gsettings(xdg, "org.gnome.system.proxy.socks port"), "1080");

  // Every way of asking reaches the server on Bravo's loopback, bodies byte for byte.
  const std::string url = "http://localhost:" + std::to_string(web_port) + "/page";
  const std::string proxy = "127.0.0.1:" + std::to_string(kProxyPort);
  // The letters a to z repeat through the body, so a lost or reordered piece shows up in the
  // byte-for-byte comparison.
  std::string sized(100'000, 'x');
  for (size_t i = 0; i < sized.size(); ++i) sized[i] = static_cast<char>('a' + i % 26);
  struct Way {
    std::string proxy;
    bool tunnel;
    std::optional<std::string> post;
    bool chunked;
  } ways[] = {
      {"socks5h://" + proxy, false, std::nullopt, false},
      {"socks4a://" + proxy, false, std::nullopt, false},
      {"http://" + proxy, false, std::nullopt, false},
      {"http://" + proxy, true, std::nullopt, false},
      {"http://" + proxy, false, sized, false},
      {"http://" + proxy, false, sized, true},
      {"socks5h://" + proxy, false, sized, true},
  };
  for (auto& w : ways) {
    auto got = inside(a.netns, [&] { return fetch(url, w.proxy, w.tunnel, w.post, w.chunked); });
    EXPECT_EQ(got.rc, CURLE_OK) << w.proxy << ": " << curl_easy_strerror(got.rc) << "\n"
                                << got.trace << "\nstats "
                                << marrowvane_core::proxy::Snapshot::serialize(alpha->view()->status.routing->stats);
    EXPECT_EQ(got.status, 200);
    std::string method = w.post ? "POST" : "GET";
    // The body starts with the request line the server saw, and that line starts with the method.
    EXPECT_EQ(got.body.substr(0, method.size()), method) << w.proxy;
    // After the first newline comes the body the server received; for a GET it is empty.
    EXPECT_EQ(got.body.substr(got.body.find('\n') + 1), w.post.value_or("")) << w.proxy << (w.chunked ? " chunked" : "");
  }

  // A closed port: refused with Bravo's words, as 403 and as SOCKS5 code 2.
  const std::string closed_text = "Port 9 on Bravo is not open to other computers; it can be opened under Settings \u2192 Port forwards";
  auto refused = inside(a.netns, [&] { return fetch("http://localhost:9/", "http://" + proxy); });
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, closed_text + "\n");
  std::string reply = inside(a.netns, [&] {
    int fd = connect_loopback(kProxyPort);
    // One write carries both the SOCKS5 greeting and a CONNECT request by name, with the port's
    // high byte before its low byte. The 12 bytes read back are the 2-byte method choice plus the
    // 10-byte reply.
    std::string ask{5, 1, 0, 5, 1, 0, 3, 9};
    ask += "localhost";
    ask += std::string{0, static_cast<char>(kClosedPort)};
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::string r = recv_some(fd, 12);
    ::close(fd);
    return r;
  });
  const std::string refused_reply = std::string{5, 0} + marrowvane_core::proxy::socks5_reply(0x02);
  EXPECT_EQ(reply, refused_reply);

  // The forward echoes; the taken port fails with its text; Bravo counts the visit while open.
  int forwarded = inside(a.netns, [] { return connect_loopback(kForwardPort); });
  ::send(forwarded, "ping", 4, MSG_NOSIGNAL);
  EXPECT_EQ(recv_some(forwarded, 4), "ping");
  EXPECT_TRUE(eventually(
      [&] {
        auto v = bravo->view()->status.visits;
        // Exactly one visit from Alpha is counted on the echo port.
        return v.count(echo_port) && v[echo_port].count(a.id) && v[echo_port][a.id] == 1;
      },
      10s));
  ::close(forwarded);
  // forwards is a copy, so the operator[] calls below cannot change the view.
  auto forwards = alpha->view()->status.forwards;
  EXPECT_EQ(forwards[kForwardPort].kind, marrowvane::ipc::ForwardState::Kind::Listening);
  EXPECT_EQ(forwards[kTakenPort].kind, marrowvane::ipc::ForwardState::Kind::Failed);
  EXPECT_EQ(forwards[kTakenPort].text, "Port 2223 could not be listened on: Address already in use");
  ::close(taken);

  // Counters reach the status.
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.routing->stats.opened >= 9; }, 10s));
  // At least the 100 000-byte body went through the proxy.
  EXPECT_GT(alpha->view()->status.routing->stats.received, sized.size());

  // Another account's program is turned away; a system account's is let through.
  EXPECT_EQ(ask_as(a.netns, 4321), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto e = alpha->view()->status.routing->stats.last_error;
        return e && e->find("account 4321") != std::string::npos;
      },
      10s))
      << alpha->view()->status.routing->stats.last_error.value_or("");
  EXPECT_EQ(ask_as(a.netns, 1), 2);

  // Bravo goes: the forward waits and the proxy says so; Bravo comes back: it forwards again.
  bravo.reset();
  bravo_program->signal(SIGTERM);
  EXPECT_EQ(bravo_program->wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.empty(); }, 20s)) << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        auto f = alpha->view()->status.forwards;
        return f.count(kForwardPort) && f[kForwardPort].kind == marrowvane::ipc::ForwardState::Kind::Waiting;
      },
      10s));
  auto gone = inside(a.netns, [&] { return fetch(url, "http://" + proxy); });
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "The computer this traffic goes through is not connected.\n");
  // Bravo starts again with the same settings and namespace.
  bravo_program = std::make_unique<Program>(b.config, desk.out_of(b), std::vector<std::string>{"--serve"},
                                            marrowvane_test::Env{},
                                            marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = b.netns});
  EXPECT_TRUE(eventually(
      [&] {
        // The forwarding line must appear twice in Alpha's log: once from the first connection and
        // once after Bravo's return.
        std::string out = alpha_program->out();
        std::string line = "forwarding port 2222 to 127.0.0.1:" + std::to_string(echo_port) + " through Bravo";
        size_t first = out.find(line);
        return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
      },
      30s))
      << desk.outputs();

  // Alpha stops: the desktop's proxy is put back.
  alpha.reset();
  alpha_program->signal(SIGTERM);
  EXPECT_EQ(alpha_program->wait_exit(), 0);
  EXPECT_EQ(marrowvane_test::keyfile_gsettings(xdg, "org.gnome.system.proxy mode"), "'none'");
  EXPECT_NE(alpha_program->out().find("system proxy put back"), std::string::npos);
}

// Bravo shares its internet: a server on a network only Bravo reaches (a third namespace joined
// to Bravo's by a veth pair, at a private address) answers programs on Alpha through the proxy,
// and Bravo shows the traffic it routes for Alpha.
TEST(RoutingProcesses, ProgramsOnAlphaReachTheInternetBehindBravo) {
  TwoComputers desk("ri", "10.79.11");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  const Computer& a = desk.a;
  const Computer& b = desk.b;
  // The process id tags the namespace and link names so that parallel runs do not clash.
  const std::string tag = std::to_string(::getpid());
  // The destructor removes the third namespace on every way out, including an early ASSERT return.
  // ns is set only after the add succeeded, so nothing is deleted if it failed.
  struct Far {
    std::string ns;
    ~Far() {
      if (!ns.empty()) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
    }
  } far;
  ASSERT_EQ(std::system(("ip netns add rif" + tag).c_str()), 0);
  far.ns = "rif" + tag;
  const std::string link_b = "vrxb" + tag, link_far = "vrxf" + tag;
  ASSERT_EQ(std::system(("ip link add " + link_b + " netns " + b.netns + " type veth peer name " + link_far + " netns " +
                         far.ns + " && ip -n " + b.netns + " addr add 10.79.12.1/24 dev " + link_b + " && ip -n " +
                         far.ns + " addr add 10.79.12.2/24 dev " + link_far + " && ip -n " + b.netns + " link set " +
                         link_b + " up && ip -n " + far.ns + " link set " + link_far + " up && ip -n " + far.ns +
                         " link set lo up")
                            .c_str()),
            0);
  // Listening on INADDR_ANY makes the server reachable at the veth address, not only on loopback.
  Serving web(inside(far.ns, [] { return listen_loopback(0, INADDR_ANY); }), serve_http);
  const std::string url = "http://10.79.12.2:" + std::to_string(web.port()) + "/far";

  desk.write_settings(true);
  auto config_a = TwoComputers::saved(a);
  config_a.internet_via = b.id;
  config_a.proxy_port = kProxyPort;
  marrowvane_core::config::write_config(config_a, a.config, 0);
  auto config_b = TwoComputers::saved(b);
  config_b.share_internet = true;
  marrowvane_core::config::write_config(config_b, b.config, 0);
  const fs::path xdg = desk.dir() / "xdg";
  fs::create_directories(xdg);
  Program alpha_program(a.config, desk.out_of(a), {"--serve"},
                        marrowvane_test::Env{{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", xdg.string()}},
                        marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = a.netns});
  Program bravo_program(b.config, desk.out_of(b), {"--serve"}, marrowvane_test::Env{},
                        marrowvane_test::Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = b.netns});
  auto alpha = watch(a), bravo = watch(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  ASSERT_TRUE(eventually(
      [&] {
        auto r = alpha->view()->status.routing;
        return r && r->via == b.id && r->system_proxy.kind != marrowvane::ipc::SystemProxy::Kind::Off &&
               alpha->view()->status.connected.count(b.id) == 1;
      },
      30s))
      << desk.outputs();

  // Alpha alone has no way there; through the proxy, both ways of asking arrive.
  auto direct = inside(a.netns, [&] { return fetch(url, "", false, std::nullopt, false, 2); });
  EXPECT_NE(direct.rc, CURLE_OK);
  const std::string proxy = "127.0.0.1:" + std::to_string(kProxyPort);
  for (const std::string& way : {"socks5h://" + proxy, "http://" + proxy}) {
    auto got = inside(a.netns, [&] { return fetch(url, way, false, std::string("from alpha")); });
    EXPECT_EQ(got.rc, CURLE_OK) << way << ": " << curl_easy_strerror(got.rc) << "\n" << got.trace << desk.outputs();
    EXPECT_EQ(got.status, 200);
    // Both reach the server as a request for the path, naming the URL's host.
    EXPECT_EQ(got.body, "POST /far HTTP/1.1\nfrom alpha") << way;
    // The trace holds the response headers, so X-Host shows the Host header that reached the
    // server.
    EXPECT_NE(got.trace.find("X-Host: 10.79.12.2:" + std::to_string(web.port())), std::string::npos)
        << way << ": " << got.trace;
  }
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.routing->stats.opened >= 2; }, 10s));

  // While a connection through it stays open, Bravo shows whom it routes for.
  int held = inside(a.netns, [&] {
    int fd = connect_loopback(kProxyPort);
    const uint8_t hello[] = {5, 1, 0};
    ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    EXPECT_EQ(recv_some(fd, 2), std::string("\x05\x00", 2));
    const uint16_t port = web.port();
    const uint8_t ask[] = {5, 1, 0, 1, 10, 79, 12, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    ::send(fd, ask, sizeof ask, MSG_NOSIGNAL);
    // Only the first two bytes of the reply are compared; the address that follows them is not
    // checked.
    EXPECT_EQ(recv_some(fd, 10).substr(0, 2), std::string("\x05\x00", 2));
    return fd;
  });
  EXPECT_TRUE(eventually([&] { return bravo->view()->status.routing_for.count(a.id) == 1; }, 10s)) << desk.outputs();
  ::close(held);
  // Closing the held connection should empty Bravo's list.
  EXPECT_TRUE(eventually([&] { return bravo->view()->status.routing_for.empty(); }, 10s));

  // Both clients are dropped before the programs are told to stop, and each must exit with 0.
  alpha.reset();
  bravo.reset();
  alpha_program.signal(SIGTERM);
  bravo_program.signal(SIGTERM);
  EXPECT_EQ(alpha_program.wait_exit(), 0);
  EXPECT_EQ(bravo_program.wait_exit(), 0);
}

}  // namespace
