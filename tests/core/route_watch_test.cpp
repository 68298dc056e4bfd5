#include "core/route_watch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace marrowvane_core::route_watch {
namespace {

using namespace std::chrono_literals;

// One netlink message of `type` with a zeroed fixed part of `fixed` bytes and `attrs` after it.
std::vector<uint8_t> message(uint16_t type, size_t fixed, std::vector<uint8_t> attrs = {}) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(fixed) + attrs.size()));
  std::vector<uint8_t> out(NLMSG_ALIGN(h.nlmsg_len), 0);
  std::memcpy(out.data(), &h, sizeof h);
  if (!attrs.empty()) std::memcpy(out.data() + NLMSG_LENGTH(NLMSG_ALIGN(fixed)), attrs.data(), attrs.size());
  return out;
}

std::vector<uint8_t> attribute(uint16_t type, size_t payload, uint16_t claimed_len = 0) {
  rtattr a{};
  a.rta_type = type;
  a.rta_len = claimed_len ? claimed_len : static_cast<uint16_t>(RTA_LENGTH(payload));
  std::vector<uint8_t> out(RTA_ALIGN(RTA_LENGTH(payload)), 0);
  std::memcpy(out.data(), &a, sizeof a);
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RouteMessages, NewsIsCountedAndWhatDoesNotHoldIsSkipped) {
  const auto link = message(RTM_NEWLINK, sizeof(ifinfomsg), attribute(IFLA_IFNAME, 5));
  const auto addr = message(RTM_DELADDR, sizeof(ifaddrmsg), attribute(IFA_ADDRESS, 4));
  const auto route = message(RTM_NEWROUTE, sizeof(rtmsg));
  const auto done = message(NLMSG_DONE, 4);
  auto short_fixed = message(RTM_NEWADDR, 2);
  const auto bad_attr = message(RTM_NEWLINK, sizeof(ifinfomsg), attribute(IFLA_IFNAME, 4, 200));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t changes, skipped;
  } cases[] = {
      {"link, address and route", joined({link, addr, route}), 3, 0},
      {"markers are no news", joined({done, link}), 1, 0},
      {"a fixed part cut short", joined({short_fixed, route}), 1, 1},
      {"an attribute longer than its message", joined({bad_attr, link}), 1, 1},
      {"a header cut short", std::vector<uint8_t>(link.begin(), link.begin() + 10), 0, 1},
      {"a length beyond the datagram loses the rest", joined({link, std::vector<uint8_t>(link.begin(), link.end() - 4)}), 1, 1},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = read_messages(c.bytes);
    EXPECT_EQ(r.changes, c.changes) << c.what;
    EXPECT_EQ(r.skipped, c.skipped) << c.what;
  }
  // A header claiming less than itself cannot be walked past.
  auto tiny = link;
  uint32_t len = 4;
  std::memcpy(tiny.data(), &len, sizeof len);
  EXPECT_EQ(read_messages(tiny).skipped, 1u);
}

TEST(RouteChanges, AFlappingLinkGivesOneNoticePerQuietSpell) {
  Changes changes(300ms, 2s);
  const auto link = message(RTM_NEWLINK, sizeof(ifinfomsg));
  clock::Instant t{};
  EXPECT_FALSE(changes.due());
  // Up and down every 2 ms for a second.
  int notices = 0;
  for (int i = 0; i < 500; ++i, t += 2ms) {
    changes.read(link, t);
    notices += changes.take(t);
  }
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(changes.take(t + 297ms));
  EXPECT_TRUE(changes.take(t + 298ms));
  EXPECT_FALSE(changes.take(t + 1s));  // taken: nothing waits

  // Flapping that never pauses still gives a notice at the latest two seconds after it began.
  notices = 0;
  const clock::Instant began = t + 2s;
  for (t = began; t < began + 5s; t += 1ms) {
    changes.read(link, t);
    notices += changes.take(t);
  }
  EXPECT_EQ(notices, 2);

  // Skipped messages are no news; an overflow is.
  Changes quiet(300ms, 2s);
  quiet.read(message(RTM_NEWADDR, 1), t);
  EXPECT_FALSE(quiet.due());
  EXPECT_EQ(quiet.skipped(), 1u);
  quiet.overflowed(t);
  EXPECT_EQ(quiet.due(), t + 300ms);
}

}  // namespace
}  // namespace marrowvane_core::route_watch
