// marrowvane-relay: forwards packets between Marrowvane computers that cannot reach each other
// directly. It runs until interrupted and keeps nothing on disk.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/options.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = marrowvane_relay::read_command_line(args);
  if (!line) {
    fmt::print(stderr, "marrowvane-relay: {}\n{}", line.error().chain(), marrowvane_relay::usage());
    return 2;
  }
  if (line->help) {
    fmt::print("{}", marrowvane_relay::usage());
    return 0;
  }
  // Signals are taken by waiting for them, so the server stops in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  bool tls = !line->server.cert.empty();
  auto server = marrowvane_relay::RelayServer::start(line->server);
  if (!server) {
    fmt::print(stderr, "marrowvane-relay: {}\n", server.error().chain());
    return 1;
  }
  fmt::print("marrowvane-relay listening on {} port {} ({}), relay path {}", line->server.listen, (*server)->port(),
             tls ? "https" : "http", line->server.path);
  if ((*server)->stun_port()) fmt::print(", STUN on udp/{}", (*server)->stun_port());
  if ((*server)->dns_port()) fmt::print(", DNS for {} on udp/{}", line->server.zone, (*server)->dns_port());
  fmt::print("\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  fmt::print("marrowvane-relay stopping\n");
  return 0;
}
