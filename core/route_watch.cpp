/*
 * Listens on a netlink route socket for link, address and route news and turns each burst of them
 * into one call of the caller's callback. `watch` opens and binds the socket, then loops. It waits
 * with poll no longer than the stop check or the next due notice, then drains every datagram with
 * recv into `Changes::read`. That method counts well-formed messages through `read_messages` and
 * stamps the first and last news times, and an ENOBUFS overflow is stamped the same way. After
 * each wait, `Changes::take` checks whether the quiet spell or the longest delay has ended and, if
 * so, clears the stamps so the callback runs once.
 */
#include "core/route_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace marrowvane_core::route_watch {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::net";
// How long one wait may last before the watch looks at its stop request again.
constexpr int kStopCheckMs = 100;
constexpr size_t kReceiveBytes = 64 * 1024;

// The fixed part that follows the header of each kind of news; 0 for what is no news.
size_t fixed_part(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: return sizeof(ifinfomsg);
    case RTM_NEWADDR:
    case RTM_DELADDR: return sizeof(ifaddrmsg);
    case RTM_NEWROUTE:
    case RTM_DELROUTE: return sizeof(rtmsg);
    default: return 0;
  }
}

// Whether the attributes after the fixed part lie wholly inside the message.
bool attributes_hold(std::span<const uint8_t> attrs) {
  while (!attrs.empty()) {
    if (attrs.size() < sizeof(rtattr)) return false;
    rtattr a;
    std::memcpy(&a, attrs.data(), sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size()) return false;
    // RTA_ALIGN rounds the length up to a multiple of four; the min stops a last attribute whose
    // padding runs past the end from stepping outside the span.
    attrs = attrs.subspan(std::min<size_t>(attrs.size(), RTA_ALIGN(a.rta_len)));
  }
  return true;
}

}  // namespace

Reading read_messages(std::span<const uint8_t> bytes) {
  Reading out;
  while (!bytes.empty()) {
    nlmsghdr h;
    if (bytes.size() < sizeof h) {
      ++out.skipped;
      break;
    }
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > bytes.size()) {
      // Where the next message starts is unknown.
      ++out.skipped;
      break;
    }
    const auto body = bytes.subspan(sizeof h, h.nlmsg_len - sizeof h);
    // The next message starts at the aligned length; the min lets the loop end when the last
    // message's padding is missing.
    bytes = bytes.subspan(std::min<size_t>(bytes.size(), NLMSG_ALIGN(h.nlmsg_len)));
    const size_t fixed = fixed_part(h.nlmsg_type);
    if (fixed == 0) continue;  // errors, done and no-op markers, kinds not asked for
    // Attributes start at the fixed part rounded up to netlink alignment; the min keeps that start
    // inside the body.
    if (body.size() < fixed || !attributes_hold(body.subspan(std::min<size_t>(body.size(), NLMSG_ALIGN(fixed))))) {
      ++out.skipped;
      continue;
    }
    ++out.changes;
  }
  return out;
}

void Changes::note(clock::Instant now) {
  if (!first_) first_ = now;
  last_ = now;
}

void Changes::read(std::span<const uint8_t> bytes, clock::Instant now) {
  const Reading r = read_messages(bytes);
  if (r.skipped) {
    skipped_ += r.skipped;
    log::debug(kTarget, "skipped {} unreadable network change messages", r.skipped);
  }
  if (r.changes) note(now);
}

void Changes::overflowed(clock::Instant now) {
  log::debug(kTarget, "network change messages overflowed; the network is read again in full");
  note(now);
}

std::optional<clock::Instant> Changes::due() const {
  if (!first_) return std::nullopt;
  // Example: with quiet 300 ms and longest 2 s, news at t=0 and then every 100 ms keep pushing
  // last_+quiet ahead, so the notice falls due at t=2 s from first_+longest.
  return std::min(*last_ + quiet_, *first_ + longest_);
}

bool Changes::take(clock::Instant now) {
  auto when = due();
  if (!when || now < *when) return false;
  first_.reset();
  last_.reset();
  return true;
}

Status watch(const WatchOptions& options, std::stop_token stop) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail(Error::from_errno(errno).context("could not open the route socket"));
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return fail(Error::from_errno(errno).context("could not listen for network changes"));

  Changes changes(options.quiet, options.longest);
  std::vector<uint8_t> buffer(kReceiveBytes);
  while (!stop.stop_requested()) {
    int wait_ms = kStopCheckMs;
    if (auto due = changes.due()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock::now()).count();
      // duration_cast truncates, so the +1 keeps the wait from ending just short of the due time
      // and spinning. A due time already past clamps to 0, and poll then returns at once.
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, kStopCheckMs));
    }
    pollfd p{fd, POLLIN, 0};
    // A pending error is also read out through recv, where ENOBUFS is handled below.
    if (::poll(&p, 1, wait_ms) > 0 && (p.revents & (POLLIN | POLLERR))) {
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          changes.read(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), clock::now());
          continue;
        }
        if (n < 0 && errno == ENOBUFS) {
          // The socket stays usable after an overflow. The stamped notice is what tells the
          // receiver to read the whole network again.
          changes.overflowed(clock::now());
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // drained (EAGAIN), or a failure the next wait meets again
      }
    }
    if (changes.take(clock::now()) && options.changed) options.changed();
  }
  return {};
}

}  // namespace marrowvane_core::route_watch
