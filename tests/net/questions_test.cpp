// Questions about arriving computers and the admission decision around them, on the in-memory
// transport with a manual clock.
#include <gtest/gtest.h>

#include <deque>

#include "memory_peers.h"
#include "net/admission.h"
#include "support.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::start;
using testing::drain;
using testing::fresh_id;

// Fixture that gives each test its own Net, whose events go to `events`, beside the in-memory
// connections, clock and context of MemoryPeers that the tests use (conn_a, conn_b, ctx, time,
// poll, advance).
struct Questions : marrowvane_test::MemoryPeers {
  NetConfig config{identity::Identity::generate()};
  async::Receiver<NetEvent> events;
  std::shared_ptr<Net> net;

  void SetUp() override {
    MemoryPeers::SetUp();
    // A capacity of SIZE_MAX keeps the channel from filling, so every event a test later counts is
    // still there.
    auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
    events = std::move(rx);
    net = Net::new_(config.secret_key.public_key(), std::nullopt, std::move(tx));
  }
  void TearDown() override {
    // Pending waits end with the connection before the clock they follow goes away.
    conn_a->close(0, "done");
    // Runs the pending work so the close is handled before the fixture is gone.
    poll();
  }
  template <class E>
  size_t count() {
    size_t n = 0;
    for (auto& e : drain(events)) n += e.get_if<E>() != nullptr;
    return n;
  }
  static device::DeviceInfo device(std::string id) {
    device::DeviceInfo d;
    d.id = std::move(id);
    d.name = "Laptop";
    d.os = device::Os::Linux;
    return d;
  }
  // Poses a question and keeps it open; the reason when it was not put.
  std::optional<std::string> pose(std::deque<TrustBook::Posed>& held, const std::string& id, Ground g, bool exempt = false) {
    auto put = net->trust().pose_question(config, id, "Laptop", "Linux", g, exempt);
    if (auto* why = std::get_if<std::string>(&put)) return *why;
    held.push_back(std::move(std::get<TrustBook::Posed>(put)));
    return std::nullopt;
  }
  // Starts asking on conn_b about `id` on the Near path; the returned handle reports done() and
  // get() once the asking ends.
  marrowvane_test::Started<Asked> ask(const std::string& id, bool exempt = false) {
    return start(ctx, ask_about_arrival(net, config, device(id), Ground::Near, exempt, conn_b));
  }
};

// Refusal texts are compared word for word, so they must match what pose_question returns.
constexpr std::string_view kWaiting = "another computer is waiting for an answer here";
constexpr std::string_view kTooMany = "too many requests to be let in lately; try again later";

// Only one non-exempt question per kind of path may wait. Trace: a is held on Near, so b is
// refused on Near but put on Far; exempt c is put on Near anyway. That makes three QuestionAsked
// events. After a is dropped, c still holds Near, so d is refused. The front is then b's Far
// question and the back is c's, put one after the other.
TEST_F(Questions, OneComputerAtATimePerPathAndExemptQuestionsPass) {
  std::deque<TrustBook::Posed> held;
  std::string a = fresh_id(), b = fresh_id(), c = fresh_id(), d = fresh_id();
  EXPECT_EQ(pose(held, a, Ground::Near), std::nullopt);
  EXPECT_EQ(pose(held, b, Ground::Near), std::optional<std::string>(kWaiting));
  EXPECT_EQ(pose(held, b, Ground::Far), std::nullopt) << "the other kind of path has no waiting question";
  EXPECT_EQ(pose(held, c, Ground::Near, true), std::nullopt) << "an exempt question skips the check";
  EXPECT_EQ(count<NetEvent::QuestionAsked>(), 3u);
  held.pop_front();  // a's question withdrawn; c's exempt one still waits on Near
  EXPECT_EQ(pose(held, d, Ground::Near), std::optional<std::string>(kWaiting));
  EXPECT_EQ(held.front().guard.token() + 1, held.back().guard.token()) << "numbers keep rising";
}

TEST_F(Questions, FiveQuestionsInTenMinutesPerPath) {
  log::Capture logs;
  // Each loop's `held` ends with its iteration, withdrawing the question so the next one is not
  // refused as waiting. The stamps land at 0, 60, 120, 180 and 240 s, and the clock stands at 300
  // s afterwards.
  for (int i = 0; i < 5; ++i) {
    std::deque<TrustBook::Posed> held;
    EXPECT_EQ(pose(held, fresh_id(), Ground::Near), std::nullopt) << i;
    time.clock.advance(60s);
  }
  std::deque<TrustBook::Posed> held;
  std::string sixth = fresh_id();
  EXPECT_EQ(pose(held, sixth, Ground::Near), std::optional<std::string>(kTooMany));
  EXPECT_TRUE(logs.contains("not asking about " + std::string(identity::short_(sixth)) + ": too many requests lately"));
  EXPECT_EQ(pose(held, fresh_id(), Ground::Far), std::nullopt) << "each kind of path keeps its own window";
  held.clear();
  EXPECT_EQ(pose(held, fresh_id(), Ground::Near, true), std::nullopt) << "exempt: asked, and no stamp taken";
  held.clear();
  // The first stamp is 300 s old: at 600 s it no longer counts; the refusal left no stamp.
  time.clock.advance(299s);
  EXPECT_EQ(pose(held, sixth, Ground::Near), std::optional<std::string>(kTooMany));
  time.clock.advance(1s);
  EXPECT_EQ(pose(held, sixth, Ground::Near), std::nullopt);
}

// The deadline is 60 s from the first asking. At 40 s a second ask for the same peer ends the
// first as TakenOver. It raises no new QuestionAsked (the count is 0 because the first was drained
// at 103) and no withdrawal. At 40 + 19 = 59 s it still waits; at 60 s it ends Unanswered, and
// only then is the question withdrawn and logged.
TEST_F(Questions, ANewerConnectionTakesTheQuestionOverAndKeepsItsDeadline) {
  std::string peer = fresh_id();
  auto first = ask(peer);
  EXPECT_FALSE(first.done());
  EXPECT_EQ(count<NetEvent::QuestionAsked>(), 1u);
  advance(40s);
  auto second = ask(peer);
  poll();
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get().kind, Asked::Kind::TakenOver);
  EXPECT_EQ(count<NetEvent::QuestionAsked>(), 0u);
  EXPECT_EQ(count<NetEvent::QuestionWithdrawn>(), 0u) << "the taken-over holder withdraws nothing";
  advance(19s);
  EXPECT_FALSE(second.done());
  log::Capture logs;
  advance(1s);
  ASSERT_TRUE(second.done()) << "60 s from the first asking, not from the takeover";
  EXPECT_EQ(second.get().kind, Asked::Kind::Unanswered);
  EXPECT_EQ(count<NetEvent::QuestionWithdrawn>(), 1u);
  EXPECT_TRUE(logs.contains("the question about " + std::string(identity::short_(peer)) + " is withdrawn"));
}

TEST_F(Questions, AnswersAndAClosedConnectionEndTheWait) {
  struct Case {
    std::optional<Answer> answer;
    Asked::Kind kind;
    size_t withdrawn;
  };
  // Each ask is exempt, so neither the one-per-path check nor the rate window can refuse a case.
  // An answer ends the wait without a withdrawal; closing conn_a ends it as Unanswered with one
  // QuestionWithdrawn.
  for (auto [answer, kind, withdrawn] : {Case{Answer::Allow, Asked::Kind::LetIn, 0},
                                         Case{Answer::NotNow, Asked::Kind::Declined, 0},
                                         Case{std::nullopt, Asked::Kind::Unanswered, 1}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string peer = fresh_id();
    auto asked = ask(peer, true);
    EXPECT_FALSE(asked.done());
    if (answer)
      net->trust().answer_request(config, peer, *answer);
    else
      conn_a->close(0, "gone");
    poll();
    ASSERT_TRUE(asked.done()) << "no wait for the deadline";
    EXPECT_EQ(asked.get().kind, kind);
    EXPECT_EQ(count<NetEvent::QuestionWithdrawn>(), withdrawn);
  }
}

// The introduction of `vouched` from the paired voucher's roster holds for 70 s. At 69 s admission
// is still held back with the waiting reason and no rejection log; at 70 s it is rejected as not
// paired, and that is logged.
TEST_F(Questions, AdmissionOfAnIntroducedComputerThatDidNotAsk) {
  std::string voucher = fresh_id(), vouched = fresh_id();
  (*config.paired->write())[voucher] = config::Paired{"B", std::nullopt, false, false, 1};
  net->trust().adopt_roster(config, voucher, {protocol::RosterEntry{vouched, "C", std::nullopt, 500}});
  // Each call captures its own logs and expects decide_admission to finish at once, without
  // waiting on the clock.
  auto decide = [&] {
    log::Capture logs;
    auto d = start(ctx, decide_admission(net, config, vouched, false, Ground::Near, device(vouched), conn_b));
    EXPECT_TRUE(d.done());
    return std::pair(d.get().reason, logs.contains("rejecting " + std::string(identity::short_(vouched)) + ": not paired"));
  };
  time.clock.advance(69s);
  EXPECT_EQ(decide(), std::pair(std::string("waiting for somebody there to let this computer in"), false));
  time.clock.advance(1s);
  EXPECT_EQ(decide(), std::pair(std::string("not paired"), true));
}

}  // namespace
}  // namespace marrowvane_net
