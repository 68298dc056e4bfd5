/*
 * Exercises the trust book's pairing rules through a NetTest fixture: questions posed about a
 * computer and the user's answers to them, introductions vouched for by a paired computer's
 * roster, and admit, which stores a paired record. Each test drives net->trust() directly and
 * reads the outcome back from the settings (the paired and blocked sets), from lines caught by
 * log::Capture, and from the NetEvents gathered with take. request_from is checked on its own,
 * reading the reply to a hello.
 */
#include "net/net.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

using protocol::Message;

// Two fresh ids: voucher is paired, and vouched is the computer its roster introduces.
class PairingTest : public NetTest {
 protected:
  std::string voucher = fresh_id();
  std::string vouched = fresh_id();
  // Pairs voucher, adopts a roster naming vouched so that it becomes the only open introduction,
  // then clears events so that each test counts only what follows. An ASSERT failing here returns
  // from introduce only, not from the test.
  void introduce() {
    pair(voucher, {"B", std::nullopt, false, false, 1});
    net->trust().adopt_roster(config, voucher, {RosterEntry{vouched, "C", "https://relay.example/", 500}});
    ASSERT_EQ(net->trust().introductions(), std::vector<std::string>{vouched});
    clear_events();
  }
};

TEST_F(PairingTest, RefusalsAndBlocks) {
  std::string id = fresh_id();
  // Each answer is to a question open about the computer.
  auto answer = [&](Answer a) {
    // The question is posed afresh before every answer, so each answer below reaches an open
    // question and takes effect.
    auto posed = net->trust().pose_question(config, id, "Laptop", "Linux", Ground::Near, true);
    ASSERT_TRUE(std::holds_alternative<TrustBook::Posed>(posed));
    net->trust().answer_request(config, id, a);
  };
  answer(Answer::NotNow);
  answer(Answer::NotNow);
  // Two NotNow answers in a row leave the computer refused.
  EXPECT_TRUE(net->trust().has_refused(id));
  answer(Answer::Block);
  answer(Answer::Block);
  // The second Block finds the computer already blocked, so only one BlockedChanged is raised.
  EXPECT_EQ(take<NetEvent::BlockedChanged>().size(), 1u);
  // Allowing takes it off the blocked list, and the settings hear of it.
  answer(Answer::Allow);
  // Allow also clears the earlier refusal.
  EXPECT_FALSE(net->trust().has_refused(id));
  EXPECT_FALSE(config.blocked->read()->contains(id));
  EXPECT_EQ(take<NetEvent::BlockedChanged>().size(), 1u);

  // An answer that nobody waits for (late, or about a computer that never asked) changes
  // nothing: it neither unblocks nor refuses.
  log::Capture logs;
  // Blocked by hand with no question open: neither the Allow nor the NotNow below reaches a
  // waiter, and the log line checked names the id in its short form.
  config.blocked->write()->insert(id);
  net->trust().answer_request(config, id, Answer::Allow);
  EXPECT_TRUE(config.blocked->read()->contains(id));
  config.blocked->write()->erase(id);
  net->trust().answer_request(config, id, Answer::NotNow);
  EXPECT_FALSE(net->trust().has_refused(id));
  EXPECT_TRUE(logs.contains("the answer about " + std::string(identity::short_(id)) + " changes nothing"));
  clear_events();

  answer(Answer::NotNow);
  // A pairing request of our own lifts the earlier refusal and makes the computer the only pending
  // one.
  net->trust().request_pairing(id);
  EXPECT_FALSE(net->trust().has_refused(id));
  EXPECT_EQ(net->trust().pending_requests(), std::set<std::string>{id});
  // Only the reason "declined" stops asking; "not paired" leaves the request pending.
  net->trust().stop_asking_if_declined(id, "not paired");
  EXPECT_TRUE(net->trust().is_pending(id));
  net->trust().stop_asking_if_declined(id, "declined");
  EXPECT_FALSE(net->trust().is_pending(id));
}

TEST_F(PairingTest, AllowingAnIntroductionWithinSeventySecondsLetsItIn) {
  introduce();
  FakeSession s;
  s.register_with(*net, fresh_id(), nullptr, false);
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  net->dials().set_waker(waker);
  // At 60 s the open question is withdrawn, yet the introduction stays answerable: the Allow at 65
  // s still lets vouched in.
  clock.advance(60s);
  net->trust().withdraw_lapsed_introductions(clock.now());
  EXPECT_EQ(take<NetEvent::QuestionWithdrawn>().size(), 1u);
  clock.advance(5s);
  log::Capture logs;
  net->trust().answer_request(config, vouched, Answer::Allow);
  ASSERT_TRUE(paired(vouched));
  // The saved record takes its name and relay from the roster entry, is not marked introduced, and
  // is dated with the wall clock at the moment of the answer.
  auto rec = config.paired->read()->at(vouched);
  EXPECT_EQ(rec.name, "C");
  EXPECT_EQ(rec.relay, "https://relay.example/");
  EXPECT_FALSE(rec.introduced);
  EXPECT_EQ(rec.since, clock.wall_ms());
  EXPECT_TRUE(logs.contains(fmt::format("letting in {}, which {} vouched for", identity::short_(vouched),
                                        identity::short_(voucher))));
  // The session registered for another computer is sent a roster holding just vouched, and the
  // dialler's waker is queued once.
  auto sent = s.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto roster = sent[0].get_if<Message::Kind::Roster>();
  ASSERT_TRUE(roster && roster->size() == 1);
  EXPECT_EQ((*roster)[0].id, vouched);
  EXPECT_EQ(waker.queued(), 1u);
  EXPECT_EQ(take<NetEvent::Paired>().size(), 1u);
}

TEST_F(PairingTest, LapsedOrOrphanedIntroductionsLetNobodyIn) {
  introduce();
  // At 70 s the introduction has lapsed: Allow lets nobody in, and the introduction is dropped
  // from the list.
  clock.advance(70s);
  net->trust().answer_request(config, vouched, Answer::Allow);
  EXPECT_FALSE(paired(vouched));
  EXPECT_TRUE(net->trust().introductions().empty());

  introduce();
  // With voucher no longer paired, the introduction is orphaned, and Allow is refused with a log
  // line naming voucher.
  config.paired->write()->erase(voucher);
  log::Capture logs;
  net->trust().answer_request(config, vouched, Answer::Allow);
  EXPECT_FALSE(paired(vouched));
  EXPECT_TRUE(logs.contains(fmt::format("{} that vouched for it is no longer trusted", identity::short_(voucher))));
}

TEST_F(PairingTest, QuestionsAnsweredTakenOverAndWithdrawn) {
  std::string asker = fresh_id();
  auto pose = [&](Ground g) {
    return std::get<TrustBook::Posed>(net->trust().pose_question(config, asker, "Laptop", "Linux", g, false));
  };
  // Posing a second question about the same asker takes over the first: only one QuestionAsked is
  // raised, and only the first guard's token counts as taken over.
  std::optional<TrustBook::Posed> first(pose(Ground::Near));
  TrustBook::Posed second = pose(Ground::Near);
  // The taken-over answer sender was dropped: its asker sees the channel end.
  EXPECT_EQ(first->answer.try_recv(), std::nullopt);
  EXPECT_TRUE(net->trust().question_taken_over(asker, first->guard.token()));
  EXPECT_FALSE(net->trust().question_taken_over(asker, second.guard.token()));
  EXPECT_EQ(take<NetEvent::QuestionAsked>().size(), 1u);
  log::Capture logs;
  // Dropping the taken-over question withdraws nothing, since the second one is still open.
  first.reset();
  EXPECT_TRUE(take<NetEvent::QuestionWithdrawn>().empty());
  // An introduction reaching 60 s while the question is open is not withdrawn from the window.
  pair(voucher);
  // The roster introduces the asker itself, so the introduction and the open question concern one
  // computer.
  net->trust().adopt_roster(config, voucher, {RosterEntry{asker, "Laptop", std::nullopt, 0}});
  clock.advance(61s);
  net->trust().withdraw_lapsed_introductions(clock.now());
  EXPECT_TRUE(take<NetEvent::QuestionWithdrawn>().empty());
  net->trust().answer_request(config, asker, Answer::Allow);
  EXPECT_EQ(second.answer.try_recv(), std::optional<bool>(true));
  // Once the question has been answered, dropping its guard neither withdraws it nor logs a
  // withdrawal.
  second.guard.drop();
  EXPECT_TRUE(take<NetEvent::QuestionWithdrawn>().empty());
  EXPECT_FALSE(logs.contains("is withdrawn"));

  // An unanswered question whose guard is dropped is withdrawn, raising one event and one log
  // line.
  TrustBook::Posed third = pose(Ground::Far);
  third.guard.drop();
  EXPECT_EQ(take<NetEvent::QuestionWithdrawn>().size(), 1u);
  EXPECT_TRUE(logs.contains("the question about " + std::string(identity::short_(asker)) + " is withdrawn"));
}

TEST_F(PairingTest, AdmitChecksWelcomeAndStoresTheRecord) {
  std::string peer = fresh_id();
  log::Capture logs;
  net->trust().request_pairing(peer);
  // A request cancelled before admit makes a Requested admission fail, and the log line names the
  // LetIn reason in parentheses.
  net->trust().cancel_pending(peer);
  EXPECT_FALSE(net->trust().admit(config, peer, "P", std::nullopt, {}, clock.wall_ms(), LetIn::Requested));
  EXPECT_TRUE(logs.contains("is no longer welcome; not trusting it") && logs.contains("(Requested)"));

  net->trust().request_pairing(peer);
  // With the request still pending, admit succeeds, clears the pending request and raises Paired
  // with new_pairing set; the returned list holds one entry.
  auto in = net->trust().admit(config, peer, "P", "https://r.example/", {}, clock.wall_ms(), LetIn::Requested);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 1u);
  EXPECT_FALSE(net->trust().is_pending(peer));
  const auto paired_now = take<NetEvent::Paired>();
  ASSERT_EQ(paired_now.size(), 1u);
  EXPECT_TRUE(paired_now[0].new_pairing);
  // The same again changes nothing.
  auto again = net->trust().admit(config, peer, "P", std::nullopt, {}, clock.wall_ms(), LetIn::Paired);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(take<NetEvent::Paired>().empty());
  EXPECT_EQ(config.paired->read()->at(peer).relay, "https://r.example/");
  // Back under another name: the record changes, and it is no new pairing.
  ASSERT_TRUE(net->trust().admit(config, peer, "P2", std::nullopt, {}, clock.wall_ms(), LetIn::Paired));
  const auto renamed = take<NetEvent::Paired>();
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_FALSE(renamed[0].new_pairing);
  EXPECT_EQ(config.paired->read()->at(peer).name, "P2");

  // A forgetting at or after the moment it was let in makes it unwelcome.
  std::string late = fresh_id();
  // Both calls read the same clock.wall_ms(), so the forgetting and the admission share one
  // instant, which is the boundary case.
  net->trust().note_forgotten(late, clock.wall_ms(), ForgetScope::Here, std::nullopt, std::nullopt);
  EXPECT_FALSE(net->trust().admit(config, late, "L", std::nullopt, {}, clock.wall_ms(), LetIn::Allowed));
  std::string blocked = fresh_id();
  // A blocked id is refused under LetIn::Allowed too.
  config.blocked->write()->insert(blocked);
  EXPECT_FALSE(net->trust().admit(config, blocked, "X", std::nullopt, {}, clock.wall_ms(), LetIn::Allowed));
}

TEST(RequestFrom, ReadsTheAnswerToTheHello) {
  // An Auth gives its flag, a Rejected becomes an error prefixed "rejected: ", and a ping becomes
  // "expected auth".
  EXPECT_EQ(request_from(Message(Message::Auth{true})).value(), true);
  EXPECT_EQ(request_from(Message(Message::Rejected{"declined"})).error().message(), "rejected: declined");
  EXPECT_EQ(request_from(Message::ping(1)).error().message(), "expected auth");
}

}  // namespace
}  // namespace marrowvane_net::testing
