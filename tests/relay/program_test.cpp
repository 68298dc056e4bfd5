// The program marrowvane-relay on its own: it starts from its command line, serves, and stops in
// order on SIGTERM; a bad command line is refused with its usage; under thousands of hostile
// connections and clients that never read it keeps serving in bounded memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "relay/options.h"
#include "support/env_var.h"
#include "transport/relay/link.h"
#include "transport/relay/stream.h"
#include "tests/support/children.h"

namespace {

using marrowvane_test::resident_bytes;

std::string program() {
  const char* dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/relay/marrowvane-relay";
}

// Starts the program with its output in a pipe; gives its pid and the pipe's reading end.
// With `open_files`, the program may open no more files than that.
std::pair<pid_t, int> spawn(std::vector<std::string> args, rlim_t open_files = 0) {
  int out[2];
  if (::pipe(out) != 0) return {-1, -1};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    marrowvane_test::end_with_parent(parent);
    if (open_files) {
      rlimit limit{open_files, open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    auto path = program();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  return {pid, out[0]};
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int wait_exit(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;
}

TEST(RelayProgram, ServesHealthAndStopsOnSigterm) {
  auto [pid, out] = spawn({"--listen", "127.0.0.1:0", "--stun", "0", "--path", "/relay"});
  ASSERT_GT(pid, 0);
  auto line = read_line(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(port (\d+) \(http\), relay path /relay, STUN on udp/\d+)")))
      << line;
  auto port = static_cast<uint16_t>(std::stoi(m[1]));
  auto stream = marrowvane_transport::relay::connect_stream("127.0.0.1", port, {}).value();
  std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stream->write_all(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())));
  std::array<uint8_t, 512> chunk;
  auto n = stream->read_some(chunk).value();
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(chunk.data()), n).starts_with("HTTP/1.1 200 OK"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(out);
}

// 2,000 connections that proved a key and then hold still, and 20 clients that keep pinging and
// never read while a flood of the largest packets is sent to them: a client beside them is
// served, and the relay's memory stays within the bound of 20 queues.
TEST(RelayProgram, ServesAClientBesideThousandsOfHostileConnections) {
  using namespace marrowvane_transport::relay;
  constexpr size_t kHostile = 2000, kSilent = 20, kQueueBytes = 2 * 1024 * 1024;
  // A sanitized relay would keep what it freed in quarantine and look as if it held it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  marrowvane_test::EnvVar no_quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
  auto [pid, out] = spawn({"--listen", "127.0.0.1:0", "--stun", "off", "--per-address", "5000", "--rate",
                           "1099511627776", "--queue-bytes", std::to_string(kQueueBytes)});
  ASSERT_GT(pid, 0);
  auto line = read_line(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(port (\d+) \(http\))"))) << line;
  auto url = fmt::format("http://127.0.0.1:{}/", m[1].str());
  auto seed = [](size_t i) {
    std::vector<uint8_t> s(32, 0);
    s[0] = static_cast<uint8_t>(i);
    s[1] = static_cast<uint8_t>(i >> 8);
    s[2] = 0x5a;
    return s;
  };
  const uint64_t at_start = resident_bytes(pid);

  std::vector<std::unique_ptr<RelayLink>> hostile;
  for (size_t i = 0; i < kHostile; ++i) {
    auto link = RelayLink::open(url, seed(i));
    ASSERT_TRUE(link) << "hostile connection " << i << ": " << link.error().chain();
    hostile.push_back(std::move(*link));
  }
  const uint64_t with_hostile = resident_bytes(pid);
  std::vector<std::unique_ptr<RelayLink>> silent;
  std::vector<Key> silent_keys;
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(RelayLink::open(url, seed(kHostile + i)).value());
    silent_keys.push_back(prove(seed(kHostile + i), Challenge{}, {}).value().key);
  }
  auto sender = RelayLink::open(url, seed(kHostile + kSilent)).value();
  // Far more than 20 queues and the sockets' buffers hold: 64 MiB for each silent reader.
  std::vector<uint8_t> packet(60 * 1024, 0xee);
  for (int round = 0; round < 64 * 1024 / 60; ++round) {
    for (size_t i = 0; i < kSilent; ++i) ASSERT_TRUE(sender->send_packet(silent_keys[i], packet));
    if (round % 64 == 0)
      for (auto& s : silent) (void)s->send(PingFrame{1});
  }
  const uint64_t flooded = resident_bytes(pid);

  auto a = RelayLink::open(url, seed(kHostile + kSilent + 1));
  ASSERT_TRUE(a) << a.error().chain();
  auto b = RelayLink::open(url, seed(kHostile + kSilent + 2)).value();
  auto b_key = prove(seed(kHostile + kSilent + 2), Challenge{}, {}).value().key;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*a)->send_packet(b_key, std::vector<uint8_t>{1, 2, 3}));
  std::optional<RecvPacketFrame> got;
  while (!got) {
    auto f = b->read();
    ASSERT_TRUE(f && *f);
    if (auto* p = std::get_if<RecvPacketFrame>(&**f)) got = *p;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(got->packet, (std::vector<uint8_t>{1, 2, 3}));
  const uint64_t at_end = resident_bytes(pid);
  std::printf("relay resident memory: %.1f MB at start, %.1f MB with %zu hostile connections, %.1f MB with %zu "
              "silent readers flooded too, %.1f MB at the end; a packet between two others took %lld ms\n",
              at_start / 1e6, with_hostile / 1e6, kHostile, flooded / 1e6, kSilent, at_end / 1e6,
              static_cast<long long>(took.count()));
  // Without a bound in bytes each silent reader held 1,024 frames of 60 KiB: 1.2 GB for 20.
  EXPECT_LT(at_end, at_start + kSilent * kQueueBytes + 64 * 1024 * 1024);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(out);
}

// With few open files allowed, a flood of silent connections neither keeps a computer with a key
// out nor fills the log: the relay holds its connections under the limit.
TEST(RelayProgram, KeepsServingWithFewOpenFiles) {
  using namespace marrowvane_transport::relay;
  auto [pid, out] = spawn({"--listen", "127.0.0.1:0", "--stun", "off", "--per-address", "1000"}, 64);
  ASSERT_GT(pid, 0);
  auto warning = read_line(out);
  EXPECT_NE(warning.find("only 64 open files are allowed: serving at most 48 connections, not 10000"),
            std::string::npos)
      << warning;
  auto line = read_line(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(port (\d+) \(http\))"))) << line;
  auto port = static_cast<uint16_t>(std::stoi(m[1]));
  std::vector<std::unique_ptr<ByteStream>> silent;
  for (int i = 0; i < 200; ++i) {
    auto s = connect_stream("127.0.0.1", port, {});
    ASSERT_TRUE(s) << s.error().chain();
    silent.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto link = RelayLink::open(fmt::format("http://127.0.0.1:{}/", port), std::vector<uint8_t>(32, 7));
  ASSERT_TRUE(link) << link.error().chain();
  ASSERT_TRUE((*link)->send(PingFrame{5}));
  auto pong = (*link)->read();
  ASSERT_TRUE(pong && *pong);
  EXPECT_TRUE(std::holds_alternative<PongFrame>(**pong));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string rest;
  for (std::string l = read_line(out); !l.empty(); l = read_line(out)) rest += l + "\n";
  size_t failures = 0;
  for (size_t at = rest.find("accepting failed"); at != std::string::npos; at = rest.find("accepting failed", at + 1))
    ++failures;
  EXPECT_LE(failures, 1u) << rest;
  ::close(out);
}

TEST(RelayProgram, RefusesABadCommandLine) {
  auto [pid, out] = spawn({"--rate", "fast"});
  ASSERT_GT(pid, 0);
  auto line = read_line(out);
  EXPECT_EQ(line, "marrowvane-relay: --rate takes a number from 1024 to 1099511627776, not \"fast\"");
  EXPECT_EQ(wait_exit(pid), 2);
  ::close(out);
}

TEST(RelayCommandLine, ReadsEveryOption) {
  auto line = marrowvane_relay::read_command_line({"--listen", "[::]:443", "--path", "/r", "--cert", "c.pem", "--key",
                                                   "k.pem", "--rate", "2048", "--queue", "8", "--per-address", "3",
                                                   "--stun", "off", "--queue-bytes", "1048576", "--max-clients", "500",
                                                   "--queue-total", "8388608"})
                  .value();
  EXPECT_EQ(line.server.listen, "[::]:443");
  EXPECT_EQ(line.server.path, "/r");
  EXPECT_EQ(line.server.rate, 2048u);
  EXPECT_EQ(line.server.queue, 8u);
  EXPECT_EQ(line.server.per_address, 3u);
  EXPECT_EQ(line.server.queue_bytes, 1048576u);
  EXPECT_EQ(line.server.max_clients, 500u);
  EXPECT_EQ(line.server.queue_total, 8388608u);
  EXPECT_FALSE(line.server.stun_port);
  const std::vector<std::vector<std::string>> bad = {
      {"--cert", "c.pem"}, {"--path", "relay"}, {"--queue", "0"}, {"--max-clients", "0"}, {"--queue-bytes", "1000"},
      {"--queue-total", "0"}, {"--stun", "70000"}, {"--listen"}, {"--nope", "1"}};
  for (const auto& args : bad) EXPECT_FALSE(marrowvane_relay::read_command_line(args).has_value()) << args[0];
}

}  // namespace
