// Pairing asked for from a window, and what the network's trust lists become in the settings
// and the engine.
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/requests.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using R = ipc::Request;

// Fixture for pairing requests; its helper records a computer as paired in both places the tests
// read back.
class PairingTest : public CoreFixture {
 protected:
  // Writes the shared paired map and the settings' paired list, because unpairing is checked
  // against both.
  void pair(const std::string& id, const std::string& name) {
    s->paired->write()->emplace(id, mc::config::Paired{name});
    s->config.lock()->paired.emplace(id, mc::config::Paired{name});
  }
};

TEST_F(PairingTest, AskingToPairClearsAnEarlierFailureLineAndAnsweringDropsTheQuestion) {
  // A failure row for C is put in first, so the test can show that asking to pair removes it.
  s->feed.status.lock()->auth_failures["C"] = ipc::AuthFailure{"Cee", {"refused", false}, 1};
  apply_request(s, R::RequestPairing{"C"});
  EXPECT_FALSE(s->feed.status.lock()->auth_failures.contains("C"));
  EXPECT_TRUE(s->net->trust().is_pending("C"));
  // Cancelling takes C out of the pending set that RequestPairing put it in.
  apply_request(s, R::CancelPending{"C"});
  EXPECT_FALSE(s->net->trust().is_pending("C"));

  // D's question is open, as when D connected and asked.
  auto posed = s->net->trust().pose_question(*s->net_config, "D", "Dee", "Linux", marrowvane_net::Ground::Near, true);
  // The rest of the test needs an open question for D, so it stops here if the trust book did not
  // pose one.
  ASSERT_TRUE(std::holds_alternative<marrowvane_net::TrustBook::Posed>(posed));
  // The status row is filled in by hand, matching the question posed above, so the answer has a
  // row to drop.
  s->feed.status.lock()->pair_requests["D"] = {mc::net::Asker{"Dee", "Linux", std::nullopt}, 1};
  // A Block answer removes D's question row and puts D in the shared blocked set.
  apply_request(s, R::AnswerRequest{"D", ipc::AnswerKind::Block});
  EXPECT_FALSE(s->feed.status.lock()->pair_requests.contains("D"));
  EXPECT_TRUE(s->blocked->read()->contains("D"));
}

// Unpairing with Here flips the session's stop switch and tells no one; Everywhere sends
// "Unpaired" to other peers and leaves the link open.
TEST_F(PairingTest, UnpairingHereClosesTheLinkAndEverywhereTellsEveryPeer) {
  struct Case {
    ipc::Reach reach;
    bool told;
  };
  // Each case is run with the same fixture; the trace names the case when an expectation fails.
  for (const auto& c : {Case{ipc::Reach::Here, false}, Case{ipc::Reach::Everywhere, true}}) {
    SCOPED_TRACE(c.told ? "everywhere" : "here");
    // A fresh generated id per case keeps the two cases' entries apart in the shared maps.
    const std::string id = mc::identity::Identity::generate().id();
    pair(id, "Bee");
    // B's session with a stop switch the test can read.
    mc::async::Watch<bool> stop(false);
    // The session is registered with the test's own stop watch, so closing the link shows up as
    // stop becoming true.
    auto [m_tx, m_rx] = mc::async::channel<marrowvane_net::Outgoing>(marrowvane_net::PeerTable::kMessagesQueued);
    s->net->peers().register_(id, m_tx, mc::async::channel<marrowvane_net::Blob>(4).first,
                      mc::async::channel<marrowvane_net::VideoFrame>(2).first, nullptr, stop, false, {}, false);
    // E is a bystander peer whose received message kinds show whether other peers were told.
    Peer e = connect("E", "Eee");
    apply_request(s, R::Unpair{id, c.reach});
    EXPECT_FALSE(s->paired->read()->contains(id));
    EXPECT_FALSE(s->config.lock()->paired.contains(id));
    auto kinds = e.kinds();
    // Any number of "Unpaired" messages counts as told.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Unpaired") > 0, c.told);
    EXPECT_EQ(stop.get(), !c.told) << "unpaired here: the link closes";
    // Everywhere lands the id in the forgotten list, Here in forgotten_here.
    auto forgotten = c.told ? s->config.lock()->forgotten : s->config.lock()->forgotten_here;
    EXPECT_TRUE(forgotten.contains(id)) << "the saved lists carry it";
  }
}

// Unpairing here must remove the computer from the settings on disk and from the engine's layout,
// mark it forgotten in the engine, and post a SaveLayout.
TEST_F(PairingTest, AnUnpairedComputerLeavesTheSavedSettingsAndTheLayout) {
  const std::string id = mc::identity::Identity::generate().id();
  pair(id, "Bee");
  (*s->pointer.engine.lock())->layout.positions[id] = {3840, 0};
  // A last_seen entry is given so its removal from the saved settings can be checked.
  s->config.lock()->last_seen[id] = 123;
  apply_request(s, R::Unpair{id, ipc::Reach::Here});
  // Reads the settings back from disk, so these checks cover what was written, not the in-memory
  // copy.
  const auto saved = mc::config::Config::load();
  EXPECT_FALSE(saved.last_seen.contains(id));
  EXPECT_FALSE(saved.paired.contains(id));
  EXPECT_TRUE(saved.forgotten_here.contains(id));
  {
    // The engine lock is held only in this block, so it is released before posted() runs.
    auto engine = s->pointer.engine.lock();
    EXPECT_FALSE((*engine)->layout.positions.contains(id));
    EXPECT_TRUE((*engine)->forgotten.contains(id));
  }
  bool stored = false;
  for (auto& c : posted()) stored |= c.get_if<RuntimeCommand::SaveLayout>() != nullptr;
  EXPECT_TRUE(stored) << "the layout change is saved";
}

// Save_forgotten must not hand the engine a computer that is still connected: it stays out of the
// engine's forgotten set and keeps its layout position.
TEST_F(PairingTest, AForgottenComputerStillConnectedKeepsItsPlace) {
  const std::string id = mc::identity::Identity::generate().id();
  pair(id, "Bee");
  Peer b = connect(id);
  (*s->pointer.engine.lock())->layout.positions[id] = {3840, 0};
  // Forgotten by the network while the engine still has it connected.
  s->net->trust().unpair(*s->paired, id, false);
  // The network must have recorded the local forgetting before the engine is synced from it.
  ASSERT_TRUE(s->net->trust().forgotten_here().contains(id));
  pairing::save_forgotten(*s);
  auto engine = s->pointer.engine.lock();
  EXPECT_FALSE((*engine)->forgotten.contains(id));
  EXPECT_TRUE((*engine)->layout.positions.contains(id));
}

// Is_paired answers from the shared paired map.
TEST_F(PairingTest, IsPairedReadsTheSharedMap) {
  EXPECT_FALSE(pairing::is_paired(*s, "B"));
  pair("B", "Bee");
  EXPECT_TRUE(pairing::is_paired(*s, "B"));
}

// An account service played by the test, signed in.
class SignedIn final : public account_sync::Account {
 public:
  // Stub account: only signed_in() matters here, and the other two calls return false at once.
  bool sync_if_due(SharedState&, const mc::async::Executor&, std::chrono::seconds) override { return false; }
  bool spawn_account_sync(SharedState&, const mc::async::Executor&) override { return false; }
  bool signed_in() const override { return true; }
};

// While signed in, only a computer added via the account and unpaired everywhere is handed to the
// account task; the other cases unpair at once.
TEST_F(PairingTest, UnpairingEverywhereWhileSignedInTakesAccountComputersOffTheAccount) {
  s->account = std::make_shared<SignedIn>();
  struct Case {
    std::string name;
    bool via_account;
    ipc::Reach reach;
    bool taken_off;
  };
  for (const auto& c : {Case{"account, everywhere", true, ipc::Reach::Everywhere, true},
                        Case{"by hand, everywhere", false, ipc::Reach::Everywhere, false},
                        Case{"account, here", true, ipc::Reach::Here, false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = mc::identity::Identity::generate().id();
    s->paired->write()->emplace(id, mc::config::Paired{.name = "Bee", .via_account = c.via_account});
    s->config.lock()->paired.emplace(id, mc::config::Paired{.name = "Bee", .via_account = c.via_account});
    // Drains commands posted earlier, so only this unpair's commands are counted.
    posted();
    apply_request(s, R::Unpair{id, c.reach});
    std::vector<std::string> taken_off;
    for (auto& command : posted())
      if (auto* t = command.get_if<RuntimeCommand::TakeOffAccount>()) taken_off.push_back(t->id);
    EXPECT_EQ(taken_off, c.taken_off ? std::vector<std::string>{id} : std::vector<std::string>{});
    EXPECT_EQ(s->feed.status.lock()->removing.contains(id), c.taken_off);
    // A computer handed to the account stays paired and is marked as being removed.
    EXPECT_EQ(s->paired->read()->contains(id), c.taken_off) << "the account task unpairs it later";
  }

  // Taking back a forgetting that never happened starts no account sync.
  s->account_sync_wanted = false;
  // An id that was never forgotten leaves account_sync_wanted false.
  apply_request(s, R::UndoForgetting{"never-forgotten"});
  EXPECT_FALSE(s->account_sync_wanted.load());
}

}  // namespace
}  // namespace marrowvane::runtime
