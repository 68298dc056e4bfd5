/*
 * These tests check pure session and tunnel rules. They cover which pointer messages pass by
 * sequence number and key, how a session's end maps to a history Ending, when a link counts as
 * changed, how versions are clipped, and which tunnel targets are served here, sent on or refused.
 * They also check how addresses are ordered and how refusals are worded.
 */
#include "net/rules.h"

#include <gtest/gtest.h>

#include "net/session.h"
#include "net/tunnel.h"

namespace marrowvane_net {
namespace {

using protocol::Message;

Message move_seq(uint64_t seq) {
  Message::MouseMove m;
  m.seq = seq;
  return Message(m);
}
Message mirror_seq(uint32_t monitor, uint64_t seq) {
  Message::MirrorPointer m;
  m.monitor = monitor;
  m.seq = seq;
  return Message(m);
}

// Per key, a sequence number must be greater than the last one accepted: 6 passes, then 5 and 6
// fail, while 0 always passes. Monitor 3 is its own key, and a clipboard message is not tracked.
// Adding 40 monitor keys caps the table at kAcceptKeys, and the pointer key is kept.
TEST(SessionRules, AcceptDropsStalePointerMessagesPerKey) {
  AcceptTable t;
  EXPECT_TRUE(accept(t, move_seq(6)));
  EXPECT_FALSE(accept(t, move_seq(5)));
  EXPECT_FALSE(accept(t, move_seq(6)));
  EXPECT_TRUE(accept(t, move_seq(0))) << "seq 0 always passes";
  EXPECT_TRUE(accept(t, mirror_seq(3, 1))) << "each monitor counts on its own";
  EXPECT_TRUE(accept(t, Message::clipboard("x")));
  for (uint32_t m = 10; m < 50; ++m) accept(t, mirror_seq(m, 1));
  EXPECT_EQ(t.size(), kAcceptKeys);
  EXPECT_TRUE(t.contains(PointerKey::pointer())) << "the greatest keys go first";
}

TEST(SessionRules, EndingsFollowReasonThenCloseReason) {
  using marrowvane_transport::CloseKind;
  using marrowvane_transport::CloseReason;
  struct Case {
    SessionEnd end;
    std::string text;
    std::optional<CloseReason> close;
    bool paired;
    history::Ending want;
  };
  // replaced maps to WeClosed while still paired and to Forgotten otherwise. For a lost session,
  // the close kind decides: ApplicationClosed gives TheyClosed, TimedOut gives TimedOut,
  // VersionMismatch gives Protocol, and Reset gives Lost. A detail is appended to the text after a
  // colon.
  std::vector<Case> cases = {
      {SessionEnd::closed(), "closed", std::nullopt, true, history::Ending::WeClosed},
      {SessionEnd::unpaired(), "unpaired", std::nullopt, true, history::Ending::Forgotten},
      {SessionEnd::replaced(), "replaced", std::nullopt, true, history::Ending::WeClosed},
      {SessionEnd::replaced(), "replaced", std::nullopt, false, history::Ending::Forgotten},
      {SessionEnd::protocol(), "handshake message after handshake", std::nullopt, true, history::Ending::Protocol},
      {SessionEnd::lost(), "connection lost", std::nullopt, true, history::Ending::Lost},
      {SessionEnd::lost(), "connection lost", CloseReason{CloseKind::ApplicationClosed, 0, "bye"}, true,
       history::Ending::TheyClosed},
      {SessionEnd::lost("x"), "connection lost: x", CloseReason{CloseKind::TimedOut, 0, ""}, true,
       history::Ending::TimedOut},
      {SessionEnd::write_failed("x"), "write failed: x", CloseReason{CloseKind::LocallyClosed, 0, ""}, true,
       history::Ending::WeClosed},
      {SessionEnd::lost(), "connection lost", CloseReason{CloseKind::VersionMismatch, 0, ""}, true,
       history::Ending::Protocol},
      {SessionEnd::lost(), "connection lost", CloseReason{CloseKind::Reset, 0, ""}, true, history::Ending::Lost},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.end.text(), c.text);
    EXPECT_EQ(ended_as(c.end, c.close, c.paired), c.want) << c.text;
  }
}

// A change needs the larger of 10 ms and a fifth of the old rtt. From 100 the bar is 20, so 115
// does not count and 120 does. From 30 the bar is 10, so 39 does not count and 40 does. A switch
// to direct, or a first known rtt, always counts.
TEST(SessionRules, PathChangesNeedTenMillisecondsOrAFifth) {
  auto link = [](std::optional<uint32_t> rtt, bool direct = true) {
    Link l;
    l.rtt_ms = rtt;
    l.direct = direct;
    return l;
  };
  EXPECT_FALSE(path_changed(link(100), link(115)));
  EXPECT_TRUE(path_changed(link(100), link(120)));
  EXPECT_FALSE(path_changed(link(30), link(39)));
  EXPECT_TRUE(path_changed(link(30), link(40)));
  EXPECT_TRUE(path_changed(link(30, false), link(30, true)));
  EXPECT_TRUE(path_changed(link(std::nullopt), link(30)));
}

TEST(SessionRules, VersionsAreClipped) {
  // Spaces and parentheses are dropped while "-+." stay, and the result is cut to 32 characters.
  // The protocol names list the newer one first.
  EXPECT_EQ(discovery::clip_version("1.2.3-beta+7 (x86)"), "1.2.3-beta+7x86");
  EXPECT_EQ(discovery::clip_version(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(alpns(), (std::vector<std::string>{"marrowvane/4", "marrowvane/3"}));
}

TEST(TunnelRules, WeighTreatsLoopbackLiteralsAsThisComputer) {
  std::set<uint16_t> open{8080};
  // Loopback names, in any case and with a trailing dot, as well as unspecified and v4-mapped
  // loopback addresses, are served here. An open port passes even with sharing off (the second
  // argument). A port missing from `open` is refused even with sharing on.
  for (std::string host : {"localhost", "LOCALHOST.", "127.0.0.1", "127.9.9.9", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    auto d = weigh(TunnelRequest{host, 8080}, false, open, "Bravo");
    EXPECT_EQ(d.kind, TunnelDecision::Kind::Local) << host;
    auto closed = weigh(TunnelRequest{host, 22}, true, open, "Bravo");
    EXPECT_EQ(closed.kind, TunnelDecision::Kind::Refused) << host;
    EXPECT_EQ(closed.reason,
              "Port 22 on Bravo is not open to other computers; it can be opened under Settings \u2192 Port forwards");
  }
  // Any other host is sent on only when sharing is on; with it off the failure is NotAllowed.
  auto off = weigh(TunnelRequest{"example.com", 443}, false, open, "Bravo");
  EXPECT_EQ(off.failure, TunnelFailure::NotAllowed);
  EXPECT_EQ(off.reason, "Internet sharing is switched off on Bravo.");
  EXPECT_EQ(weigh(TunnelRequest{"example.com", 443}, true, open, "Bravo").kind, TunnelDecision::Kind::Remote);
  EXPECT_EQ(weigh(TunnelRequest{"", 443}, true, open, "Bravo").reason, "No host was given.");
}

TEST(TunnelRules, RefusedHereAndTakingTurns) {
  auto ip = [](const char* t) { return *IpAddr::parse(t); };
  std::vector<IpAddr> own{ip("192.168.1.5")};
  // Loopback, unspecified, link-local, broadcast and multicast addresses are refused, as are this
  // computer's own addresses, also in v4-mapped form.
  for (auto t : {"127.0.0.1", "0.0.0.0", "169.254.1.1", "255.255.255.255", "224.0.0.1", "::", "::1", "ff02::1",
                 "fe80::1", "192.168.1.5", "::ffff:192.168.1.5"})
    EXPECT_TRUE(refused_here(ip(t), own)) << t;
  for (auto t : {"192.168.1.6", "8.8.8.8", "2001:db8::1"}) EXPECT_FALSE(refused_here(ip(t), own)) << t;

  auto sa = [&](const char* t) { return SocketAddr{ip(t), 1, 0}; };
  // The two families alternate, each in its own order, starting with the family of the first
  // address; the leftover ::3 comes last.
  auto turns = taking_turns({sa("::1"), sa("::2"), sa("1.1.1.1"), sa("::3"), sa("2.2.2.2")});
  std::vector<std::string> got;
  for (auto& a : turns) got.push_back(a.ip.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "1.1.1.1", "::2", "2.2.2.2", "::3"}));
  EXPECT_TRUE(taking_turns({}).empty());
}

TEST(TunnelRules, RefusalsDescribeThemselves) {
  Refusal not_connected{Refusal::NotConnected{}};
  EXPECT_EQ(not_connected.describe(), "The computer this traffic goes through is not connected.");
  // With no text, the failure's name is shown in parentheses.
  Refusal refused{Refusal::Refused{"", TunnelFailure::Refused}};
  EXPECT_EQ(refused.describe(), "Refused by the other computer (Refused).");
  Refusal unreachable{Refusal::Unreachable{"no answer in time"}};
  EXPECT_EQ(unreachable.describe(),
            "The other computer could not be reached: no answer in time");
}

}  // namespace
}  // namespace marrowvane_net
