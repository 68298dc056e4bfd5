// Which user account runs the program at the other end of a loopback TCP connection: the kernel
// looks up that one socket (sock_diag over netlink), else /proc/net/tcp and tcp6 are read.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proxy/opener.h"

namespace marrowvane_platform::linux_::callers {

// This account, a system account, another account (named), or not found.
using Caller = marrowvane_core::proxy::Caller;

// An address as IPv6 bytes (IPv4 as ::ffff:a.b.c.d) with its port.
struct Endpoint {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Listed {
  Endpoint local;
  Endpoint remote;
  uint32_t uid = 0;
};

// Root, daemons (below 1000), "nobody" (65534) and the unset id (4294967294, -2).
bool is_system_account(uint32_t uid);

// The entries of a /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true) text; lines that do
// not read are skipped.
std::vector<Listed> parse_proc_net_tcp(std::string_view text, bool v6);

// Given the connecting program's end (the proxy's remote address) and the proxy's own end:
// the owner of the program's socket. Never fails: every failure answers NotFound. Thread-safe.
Caller identify(const sockaddr* program_end, const sockaddr* proxy_end);

// The kernel's answer alone, which never waits: this user, a system account, or unknown when
// the connection is not there (NotFound). Nothing when only `identify` can tell (another account, whose
// name is looked up, or no answer from the kernel).
std::optional<Caller> identify_quickly(const sockaddr* program_end, const sockaddr* proxy_end);

struct Sources {
  bool netlink = true;
  std::filesystem::path proc_root = "/proc";
};
Caller identify(const sockaddr* program_end, const sockaddr* proxy_end, const Sources& sources);

}  // namespace marrowvane_platform::linux_::callers
