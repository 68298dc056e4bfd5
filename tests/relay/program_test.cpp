// The program marrowvane-relay on its own: it starts from its command line, serves, and stops in
// order on SIGTERM; a bad command line is refused with its usage.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "relay/options.h"
#include "transport/relay/stream.h"

namespace {

std::string program() {
  const char* dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/relay/marrowvane-relay";
}

// Starts the program with its output in a pipe; gives its pid and the pipe's reading end.
std::pair<pid_t, int> spawn(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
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
                                                   "--stun", "off"})
                  .value();
  EXPECT_EQ(line.server.listen, "[::]:443");
  EXPECT_EQ(line.server.path, "/r");
  EXPECT_EQ(line.server.rate, 2048u);
  EXPECT_EQ(line.server.queue, 8u);
  EXPECT_EQ(line.server.per_address, 3u);
  EXPECT_FALSE(line.server.stun_port);
  const std::vector<std::vector<std::string>> bad = {
      {"--cert", "c.pem"}, {"--path", "relay"}, {"--queue", "0"}, {"--stun", "70000"}, {"--listen"}, {"--nope", "1"}};
  for (const auto& args : bad) EXPECT_FALSE(marrowvane_relay::read_command_line(args).has_value()) << args[0];
}

}  // namespace
