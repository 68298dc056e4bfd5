#include "platform/linux/callers.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"

namespace marrowvane_platform::linux_::callers {

namespace log = marrowvane_core::log;
using marrowvane_core::Error;
using marrowvane_core::fail;
using marrowvane_core::Result;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::callers::imp";

std::optional<Endpoint> endpoint_of(const sockaddr* a) {
  if (!a) return std::nullopt;
  Endpoint e;
  if (a->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, a, sizeof in);
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (a->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, a, sizeof in6);
    std::memcpy(e.ip.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

Endpoint from_words(const uint32_t words[4], bool v4, uint16_t port) {
  Endpoint e;
  if (v4) {
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, &words[0], 4);
  } else {
    std::memcpy(e.ip.data(), words, 16);
  }
  e.port = port;
  return e;
}

bool is_v4_mapped(const Endpoint& e) {
  static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), e.ip.begin());
}

// What the kernel's exact lookup answered: the socket's owner, no such socket, or a failure of
// the lookup itself (the caller then reads the tables another way).
struct Exact {
  enum class Kind { found, not_found, failed } kind = Kind::failed;
  uint32_t uid = 0;
  Error error{"not asked"};
};

// The calling thread's sock_diag socket, opened at its first lookup and kept, so that a lookup
// costs one send and one receive. A lookup that goes wrong closes it: no late answer is ever
// left on a socket that is used again.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { drop(); }
  // The socket, opened when there is none; -1 with errno set when it cannot be.
  int get() {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return -1;
    timeval limit{1, 0};  // the kernel answers at once; never wait long on it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd_;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

Exact ask_on(DiagSocket& diag, const Endpoint& local, const Endpoint& remote) {
  Exact out;
  int fd = diag.get();
  if (fd < 0) {
    out.error = Error::from_errno(errno).context("no sock_diag socket");
    return out;
  }
  // Both ends IPv4 (also an IPv6 socket speaking IPv4) are asked as IPv4: the kernel keeps such
  // connections in its IPv4 tables.
  bool v4 = is_v4_mapped(local) && is_v4_mapped(remote);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  const uint32_t sequence = diag.next_sequence();
  msg.header.nlmsg_seq = sequence;
  msg.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = ~0u;
  inet_diag_sockid& id = msg.request.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  std::memcpy(id.idiag_src, local.ip.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(id.idiag_dst, remote.ip.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    out.error = Error::from_errno(errno).context("sock_diag refused the request");
    return out;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.error = Error::from_errno(errno).context("sock_diag did not answer");
    return out;
  }
  // Walked by hand: NLMSG_OK and NLMSG_NEXT compare the kernel's unsigned lengths with a signed
  // count. A message must fit in what was read, whole.
  const size_t got = static_cast<size_t>(n);
  auto message_at = [&buf, got](size_t at) -> nlmsghdr* {
    if (at > got || got - at < sizeof(nlmsghdr)) return nullptr;
    auto* h = reinterpret_cast<nlmsghdr*>(buf + at);
    return h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= got - at ? h : nullptr;
  };
  for (size_t at = 0; nlmsghdr* h = message_at(at); at += NLMSG_ALIGN(h->nlmsg_len)) {
    if (h->nlmsg_seq != sequence) {
      out.error = Error("sock_diag answered another question");
      return out;
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
      int err = EIO;
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) {
        out.kind = Exact::Kind::not_found;
        return out;
      }
      out.error = Error::from_errno(err).context("sock_diag failed");
      return out;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    bool answer_v4 = d->idiag_family == AF_INET;
    // A lookup by address can land on a listener at the local port when no connection
    // matches; only the connection itself counts.
    if (from_words(d->id.idiag_src, answer_v4, ntohs(d->id.idiag_sport)) != local ||
        from_words(d->id.idiag_dst, answer_v4, ntohs(d->id.idiag_dport)) != remote) {
      out.kind = Exact::Kind::not_found;
      return out;
    }
    out.kind = Exact::Kind::found;
    out.uid = d->idiag_uid;
    return out;
  }
  out.error = Error("sock_diag gave no answer");
  return out;
}

// Asks sock_diag for the one TCP socket with this local and remote end. The kernel finds it by
// its hash, so this costs the same however many sockets the machine has.
Exact ask_for_socket(const Endpoint& local, const Endpoint& remote) {
  thread_local DiagSocket diag;
  Exact out = ask_on(diag, local, remote);
  if (out.kind == Exact::Kind::failed) diag.drop();
  return out;
}

Result<std::vector<Listed>> from_proc(const std::filesystem::path& root) {
  std::vector<Listed> out;
  bool any = false;
  Error last("no TCP tables");
  for (auto [name, v6] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
    auto text = marrowvane_core::files::read(root / "net" / name);
    if (!text) {
      last = text.error();
      continue;
    }
    any = true;
    auto part = parse_proc_net_tcp(*text, v6);
    out.insert(out.end(), part.begin(), part.end());
  }
  if (!any) return fail(last);
  return out;
}

bool hex_word(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = marrowvane_core::hex::digit_value(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order.
bool read_address(std::string_view field, bool v6, Endpoint& out) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon);
  uint32_t port = 0;
  if (!hex_word(field.substr(colon + 1), port) || port > 0xffff) return false;
  uint32_t words[4] = {};
  size_t count = v6 ? 4 : 1;
  if (addr.size() != count * 8) return false;
  for (size_t i = 0; i < count; ++i)
    if (!hex_word(addr.substr(i * 8, 8), words[i])) return false;
  out = from_words(words, !v6, static_cast<uint16_t>(port));
  return true;
}

}  // namespace

bool is_system_account(uint32_t uid) { return uid < 1000 || uid == 65534 || uid == 4294967294u; }

std::vector<Listed> parse_proc_net_tcp(std::string_view text, bool v6) {
  std::vector<Listed> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
      if (fields.size() == 8) break;
    }
    // sl, local, remote, state, queues, timer, retransmits, uid
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') continue;
    Listed l;
    if (!read_address(fields[1], v6, l.local) || !read_address(fields[2], v6, l.remote)) continue;
    uint64_t uid = 0;
    bool ok = !fields[7].empty() && fields[7].size() <= 10;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') ok = false;
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || uid > UINT32_MAX) continue;
    l.uid = static_cast<uint32_t>(uid);
    out.push_back(l);
  }
  return out;
}

namespace {

Caller caller_of(uint32_t uid) {
  if (uid == ::getuid()) return {Caller::Kind::ThisAccount, {}};
  if (is_system_account(uid)) return {Caller::Kind::System, {}};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> scratch(4096);
  if (::getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name)
    return {Caller::Kind::Other, found->pw_name};
  return {Caller::Kind::Other, fmt::format("account {}", uid)};
}

}  // namespace

Caller identify(const sockaddr* program_end, const sockaddr* proxy_end) { return identify(program_end, proxy_end, {}); }

std::optional<Caller> identify_quickly(const sockaddr* program_end, const sockaddr* proxy_end) {
  auto local = endpoint_of(program_end);
  auto remote = endpoint_of(proxy_end);
  if (!local || !remote) return Caller{Caller::Kind::NotFound, {}};
  Exact exact = ask_for_socket(*local, *remote);
  if (exact.kind == Exact::Kind::not_found) return Caller{Caller::Kind::NotFound, {}};
  if (exact.kind != Exact::Kind::found) return std::nullopt;
  if (exact.uid == ::getuid()) return Caller{Caller::Kind::ThisAccount, {}};
  if (is_system_account(exact.uid)) return Caller{Caller::Kind::System, {}};
  return std::nullopt;
}

Caller identify(const sockaddr* program_end, const sockaddr* proxy_end, const Sources& sources) {
  auto local = endpoint_of(program_end);
  auto remote = endpoint_of(proxy_end);
  if (!local || !remote) return Caller{Caller::Kind::NotFound, {}};
  std::optional<uint32_t> uid;
  if (sources.netlink) {
    Exact exact = ask_for_socket(*local, *remote);
    if (exact.kind == Exact::Kind::not_found) return Caller{Caller::Kind::NotFound, {}};
    if (exact.kind == Exact::Kind::found) uid = exact.uid;
    else log::debug(kTarget, "could not ask the kernel for the connection: {:#}", exact.error);
  }
  if (!uid) {
    auto table = from_proc(sources.proc_root);
    if (!table) {
      log::debug(kTarget, "could not read the list of TCP connections: {:#}", table.error());
      return Caller{Caller::Kind::NotFound, {}};
    }
    for (const Listed& l : *table)
      if (l.local == *local && l.remote == *remote) {
        uid = l.uid;
        break;
      }
    if (!uid) return Caller{Caller::Kind::NotFound, {}};
  }
  return caller_of(*uid);
}

}  // namespace marrowvane_platform::linux_::callers
