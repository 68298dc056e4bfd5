#include "platform/linux/callers.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/error.h"
#include "core/files.h"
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

// One dump of the kernel's TCP sockets of one family.
marrowvane_core::Status dump_family(int family, std::vector<Listed>& out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(Error::from_errno(errno).context("no sock_diag socket"));
  timeval limit{1, 0};  // the kernel answers at once; never wait long on it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.request.sdiag_family = static_cast<uint8_t>(family);
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("sock_diag refused the request"));
  }
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err).context("sock_diag did not answer"));
    }
    if (n == 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = EIO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        ::close(fd);
        return fail(Error::from_errno(err).context("sock_diag failed"));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      bool v4 = d->idiag_family == AF_INET;
      out.push_back({from_words(d->id.idiag_src, v4, ntohs(d->id.idiag_sport)),
                     from_words(d->id.idiag_dst, v4, ntohs(d->id.idiag_dport)), d->idiag_uid});
    }
  }
  ::close(fd);
  return {};
}

Result<std::vector<Listed>> from_netlink() {
  std::vector<Listed> out;
  for (int family : {AF_INET, AF_INET6})
    if (auto r = dump_family(family, out); !r) return fail(r.error());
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
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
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

Caller identify(const sockaddr* program_end, const sockaddr* proxy_end) { return identify(program_end, proxy_end, {}); }

Caller identify(const sockaddr* program_end, const sockaddr* proxy_end, const Sources& sources) {
  auto local = endpoint_of(program_end);
  auto remote = endpoint_of(proxy_end);
  if (!local || !remote) return {};
  Result<std::vector<Listed>> table = fail("not asked");
  if (sources.netlink) {
    table = from_netlink();
    if (!table) log::debug(kTarget, "could not read the list of TCP connections: {:#}", table.error());
  }
  if (!table) {
    table = from_proc(sources.proc_root);
    if (!table) {
      log::debug(kTarget, "could not read the list of TCP connections: {:#}", table.error());
      return {};
    }
  }
  for (const Listed& l : *table) {
    if (!(l.local == *local && l.remote == *remote)) continue;
    if (l.uid == ::getuid()) return {Caller::Kind::this_user, {}};
    if (is_system_account(l.uid)) return {Caller::Kind::system_account, {}};
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> scratch(4096);
    if (::getpwuid_r(l.uid, &pw, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name)
      return {Caller::Kind::other_account, found->pw_name};
    return {Caller::Kind::other_account, fmt::format("account {}", l.uid)};
  }
  return {};
}

}  // namespace marrowvane_platform::linux_::callers
