/*
 * Tests how the owner of a loopback TCP connection is found from its two addresses. A Listener
 * accepts a connection that a forked child makes, optionally running as another uid, and identify
 * or identify_quickly is asked about the program end, given that end's address and the proxy's own
 * address. identify also takes a netlink choice and a proc root, so both lookup tables are
 * exercised. The child holds the connection with pause until end_child kills and reaps it, so each
 * connection test ends by calling end_child. Further tests cover the /proc/net/tcp text parser and
 * which uids count as system accounts.
 */
#include "platform/linux/callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/linux/fixtures.h"

namespace cl = marrowvane_platform::linux_::callers;
using Kind = cl::Caller::Kind;
using namespace linux_test;

namespace {

// A loopback listener and one accepted connection, seen from the proxy's side.
struct Accepted {
  // This is the peer address filled in by accept, the program's end of the connection.
  sockaddr_storage program{};
  // This is the accepted socket's local address, from getsockname, the proxy's end.
  sockaddr_storage proxy{};
  int fd = -1;
  ~Accepted() {
    if (fd >= 0) ::close(fd);
  }
};

class Listener {
 public:
  // The IPv6 listener binds the any-address with V6ONLY off so IPv4 callers also reach it. The
  // IPv4 listener binds loopback only. Port 0 lets the kernel choose, and the chosen port is read
  // back through getsockname.
  explicit Listener(bool v6) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;  // dual stack: IPv4 callers appear as ::ffff:a.b.c.d
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listener() { ::close(fd_); }

  // Connects over IPv4 loopback, or ::1 when `over_v6` (from a child running as `uid` when
  // given) and accepts.
  std::unique_ptr<Accepted> connect_and_accept(std::optional<uid_t> uid, pid_t* child = nullptr, bool over_v6 = false) {
    // The pipe makes the parent accept only after the child has connected. The parent closes its
    // write end, so if the child exits early (code 2 for a failed setuid, 3 for a failed connect)
    // the read returns 0 instead of blocking, and the EXPECT fails.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid && ::setuid(*uid) != 0) ::_exit(2);
      int c = ::socket(over_v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage to{};
      socklen_t to_len;
      if (over_v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port_);
        to_len = sizeof *in6;
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port_);
        to_len = sizeof *in;
      }
      if (::connect(c, reinterpret_cast<sockaddr*>(&to), to_len) != 0) ::_exit(3);
      char b = 1;
      (void)!::write(ready[1], &b, 1);
      ::pause();  // hold the connection until killed
      ::_exit(0);
    }
    ::close(ready[1]);
    char b;
    EXPECT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    if (child) *child = pid;
    auto a = std::make_unique<Accepted>();
    socklen_t l = sizeof a->program;
    // The connection is already queued, so accept returns without waiting.
    a->fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&a->program), &l);
    l = sizeof a->proxy;
    ::getsockname(a->fd, reinterpret_cast<sockaddr*>(&a->proxy), &l);
    return a;
  }

 private:
  bool v6_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// SIGKILL ends the pause and waitpid reaps the child, which closes its end of the connection.
void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Looks up the accepted connection with the chosen table, reading /proc.
cl::Caller ask(const Accepted& a, bool netlink) {
  return cl::identify(reinterpret_cast<const sockaddr*>(&a.program), reinterpret_cast<const sockaddr*>(&a.proxy),
                      {netlink, "/proc"});
}

TEST(Callers, AProgramOfThisUserIsThisUserThroughEitherTable) {
  // An IPv4 listener; a dual-stack one reached over IPv4 (the program seen as ::ffff:127.0.0.1);
  // the same reached over ::1.
  for (auto [v6, over_v6] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    Listener l(v6);
    pid_t child;
    auto a = l.connect_and_accept(std::nullopt, &child, over_v6);
    // A dual-stack listener reports an IPv4 caller as an AF_INET6 address, so the lookup must
    // handle mapped addresses.
    EXPECT_EQ(a->program.ss_family, v6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(ask(*a, true).kind, Kind::ThisAccount) << "v6 " << v6 << " over v6 " << over_v6;
    EXPECT_EQ(ask(*a, false).kind, Kind::ThisAccount) << "v6 " << v6 << " over v6 " << over_v6;
    auto quick = cl::identify_quickly(reinterpret_cast<const sockaddr*>(&a->program),
                                      reinterpret_cast<const sockaddr*>(&a->proxy));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->kind, Kind::ThisAccount);
    end_child(child);
  }
}

TEST(Callers, AListenerAtTheProgramsAddressIsNoConnection) {
  // A connection that is not there must not take the owner of a listener at the program's
  // address (a lookup by address can land on the listener).
  for (bool v6 : {false, true}) {
    Listener l(v6);
    pid_t child;
    auto a = l.connect_and_accept(std::nullopt, &child, v6);
    // The swapped pair names the listener's own address as the program and a port-1 peer as the
    // proxy. No connection matches, so both tables must answer NotFound rather than the listener's
    // owner.
    sockaddr_storage gone_program = a->proxy;  // the listener's own address and port
    sockaddr_storage gone_proxy = a->program;  // a peer it never accepted from
    if (v6) reinterpret_cast<sockaddr_in6*>(&gone_proxy)->sin6_port = htons(1);
    else reinterpret_cast<sockaddr_in*>(&gone_proxy)->sin_port = htons(1);
    for (bool netlink : {true, false})
      EXPECT_EQ(cl::identify(reinterpret_cast<const sockaddr*>(&gone_program),
                             reinterpret_cast<const sockaddr*>(&gone_proxy), {netlink, "/proc"})
                    .kind,
                Kind::NotFound)
          << "v6 " << v6 << " netlink " << netlink;
    end_child(child);
  }
}

TEST(Callers, OtherAccountsAreToldApart) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  struct Case {
    uid_t uid;
    cl::Caller want;
  };
  // uids 65534 and 1 count as System with no name, while 54321 is Other and is named "account
  // 54321".
  const std::vector<Case> cases = {
      {65534, {Kind::System, {}}},
      {1, {Kind::System, {}}},
      {54321, {Kind::Other, "account 54321"}},
  };
  Listener l(false);
  for (const Case& c : cases) {
    pid_t child;
    auto a = l.connect_and_accept(c.uid, &child);
    EXPECT_EQ(ask(*a, true), c.want) << c.uid;
    EXPECT_EQ(ask(*a, false), c.want) << c.uid;
    // The quick answer leaves another account, whose name takes a lookup, to the full one.
    auto quick = cl::identify_quickly(reinterpret_cast<const sockaddr*>(&a->program),
                                      reinterpret_cast<const sockaddr*>(&a->proxy));
    // The quick lookup gives no answer for Other but the same answer as the full lookup for
    // System.
    if (c.want.kind == Kind::Other)
      EXPECT_FALSE(quick) << c.uid;
    else
      EXPECT_EQ(quick, std::optional(c.want)) << c.uid;
    end_child(child);
  }
}

// Lookups one after another share one kernel socket: each gets the answer to its own question,
// and none leaves a descriptor behind.
TEST(Callers, RepeatedLookupsAnswerEachItsOwnAndKeepAtMostOneDescriptor) {
  // Counts the entries in /proc/self/fd. Before and after are counted the same way, so the
  // comparison is fair.
  auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  Listener l(false);
  pid_t child;
  auto a = l.connect_and_accept(std::nullopt, &child);
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nowhere.sin_port = htons(1);
  auto* gone = reinterpret_cast<const sockaddr*>(&nowhere);
  const size_t before = descriptors();
  // Fifty rounds alternate a found connection and a port-1 address that matches nothing. Each must
  // get its own answer from the shared socket.
  for (int i = 0; i < 50; ++i) {
    auto here = cl::identify_quickly(reinterpret_cast<const sockaddr*>(&a->program),
                                     reinterpret_cast<const sockaddr*>(&a->proxy));
    ASSERT_TRUE(here) << i;
    EXPECT_EQ(here->kind, Kind::ThisAccount) << i;
    EXPECT_EQ(cl::identify_quickly(gone, gone), std::optional(cl::Caller{Kind::NotFound, {}})) << i;
  }
  // At most one descriptor more than before allows for the one socket the lookups keep.
  EXPECT_LE(descriptors(), before + 1);
  end_child(child);
}

TEST(Callers, ConnectionsNotInTheTableOrUnreadableTablesAreUnknown) {
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nowhere.sin_port = htons(1);
  auto* p = reinterpret_cast<const sockaddr*>(&nowhere);
  // The same address on both ends matches no connection.
  EXPECT_EQ(cl::identify(p, p).kind, Kind::NotFound);
  EXPECT_EQ(cl::identify_quickly(p, p), std::optional(cl::Caller{Kind::NotFound, {}}));
  // A null program address, and an address that is neither IPv4 nor IPv6, both give NotFound.
  EXPECT_EQ(cl::identify(nullptr, p).kind, Kind::NotFound);
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_EQ(cl::identify(&unix_like, p).kind, Kind::NotFound);

  Listener l(false);
  pid_t child;
  auto a = l.connect_and_accept(std::nullopt, &child);
  TempDir empty;
  // A proc root with no tables, and netlink off, leave nothing to read, so even a real connection
  // is NotFound.
  EXPECT_EQ(cl::identify(reinterpret_cast<const sockaddr*>(&a->program), reinterpret_cast<const sockaddr*>(&a->proxy),
                         {false, empty.path()})
                .kind,
            Kind::NotFound);
  end_child(child);
}

TEST(Callers, ProcTablesReadAndMalformedLinesAreSkipped) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0438 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:0438 garbage 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   2: 0100007F:10438 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   3: 0100007F:0438 0100007F:C350 01 0 0 0 99999999999\n"
      "   4: 0100007F:0438\n"
      "\n\xff\xfe";
  // Of the text, only the first line is well formed. The other lines have a bad remote field, a
  // port with five hex digits, malformed trailing fields, a truncated line, a blank line and
  // non-text bytes, and the test expects all of them to be skipped.
  auto listed = cl::parse_proc_net_tcp(v4, false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].local.port, 0x438);
  EXPECT_EQ(listed[0].remote.port, 0xC350);
  EXPECT_EQ(listed[0].uid, 1000u);
  // IPv4 table addresses are stored as IPv4-mapped 16-byte addresses, so they compare directly
  // with IPv6 ones.
  std::array<uint8_t, 16> loop4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_EQ(listed[0].local.ip, loop4);

  const std::string v6 =
      "   0: 00000000000000000000000001000000:0438 0000000000000000FFFF00000100007F:C350 01 00000000:00000000 "
      "00:00000000 00000000    33        0 1 1\n";
  auto six = cl::parse_proc_net_tcp(v6, true);
  ASSERT_EQ(six.size(), 1u);
  std::array<uint8_t, 16> loop6{};
  loop6[15] = 1;
  EXPECT_EQ(six[0].local.ip, loop6);
  // A mapped address in the IPv6 table parses to the same bytes as the IPv4 loopback parsed above.
  EXPECT_EQ(six[0].remote.ip, loop4);
  EXPECT_EQ(six[0].uid, 33u);
}

TEST(Callers, SystemAccounts) {
  // The test expects 0, 999, 65534 and 4294967294 to count as system accounts, and 1000, 65533 and
  // 4294967295 not to.
  for (uint32_t uid : {0u, 999u, 65534u, 4294967294u}) EXPECT_TRUE(cl::is_system_account(uid)) << uid;
  for (uint32_t uid : {1000u, 65533u, 4294967295u}) EXPECT_FALSE(cl::is_system_account(uid)) << uid;
}

}  // namespace
