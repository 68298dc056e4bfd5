// Window lists for the peers watching this computer's screen.
#include <chrono>
#include <thread>

#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/window_list.h"
#include "core/protocol/windows.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using Kind = Message::Kind;

// A platform whose window listing waits until the test lets it go, or fails.
class SlowPlatform : public marrowvane_platform::MemoryPlatform {
 public:
  // Sets `entered` and wakes waiters before blocking, so wait_entered returns only once a listing
  // is under way; the call then stays on `cv` until release, and throws when `fail` is set.
  // `released` is never reset, so after one release every later listing runs straight through.
  marrowvane_platform::WindowList windows() const override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    if (fail) throw std::runtime_error("the window server went away");
    return MemoryPlatform::windows();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void wait_entered() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // These are mutable because windows() is const and still has to lock and record that it was
  // entered.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool entered = false;
  bool released = false;
  bool fail = false;
};

class WindowListTest : public CoreFixture {
 protected:
  // The fixture and the state share the one SlowPlatform, so every listing started by handling an
  // event blocks on it.
  WindowListTest() {
    slow = std::make_shared<SlowPlatform>();
    platform = slow;
    s->platform = slow;
  }
  // Delivers a WindowsRequest from peer `id` as if it had come in from the network.
  void ask(const std::string& id) { handle_net_event(*s, marrowvane_net::NetEvent::Message{id, Message::WindowsRequest{}}); }
  // A stream of screen 0 to the peer, in the video host's ledger.
  void watch(const std::string& id) {
    const auto monitors = s->local_info->read()->monitors;
    s->sending->host.lock()->request(id, {0, 1280, 720, 30, {"h264"}, std::nullopt}, monitors, true, true,
                                     mc::video::Profile::Direct);
  }
  // Polls the inbox every 2 ms for up to 2000 tries, about four seconds, and takes the first
  // message as a Windows answer; on time out it records a failure and returns an empty answer.
  static Message::Windows next(Peer& p) {
    for (int i = 0; i < 2000; ++i) {
      if (auto m = p.inbox.try_recv()) return *m->message.get_if<Kind::Windows>();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  // A listing is running exactly while window_list_waiting holds a list, the peers that wait for
  // its result.
  bool idle() { return !s->window_list_waiting->lock()->has_value(); }
  void wait_idle() {
    for (int i = 0; i < 2000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::shared_ptr<SlowPlatform> slow;
};

TEST_F(WindowListTest, APeerThatIsNotWatchingIsTurnedDownAndStartsNoListing) {
  Peer a = connect("A", "Ay");
  ask("A");
  auto answer = next(a);
  EXPECT_EQ(answer.reason, std::string(mc::protocol::window_text::kNotWatching));
  EXPECT_TRUE(answer.windows.empty() && answer.icons.empty());
  EXPECT_TRUE(idle());
}

// Whether a peer watches is the video host's to say: the status's copy of the streams, which
// follows a step behind, counts for nothing either way.
TEST_F(WindowListTest, WatchingIsWhatTheVideoHostSends) {
  Peer a = connect("A", "Ay");
  s->feed.status.lock()->mirroring.push_back({"A", 0, {}});
  ask("A");
  EXPECT_EQ(next(a).reason, std::string(mc::protocol::window_text::kNotWatching));

  s->feed.status.lock()->mirroring.clear();
  watch("A");
  ask("A");
  // The listing this ask starts blocks until released, so the release must come before the answer
  // is awaited.
  slow->release();
  EXPECT_EQ(next(a).reason, std::nullopt);
  wait_idle();
  // Once the host's stream to A stops, the next ask is turned down again.
  ASSERT_TRUE(s->sending->host.lock()->stop("A", 0));
  ask("A");
  EXPECT_EQ(next(a).reason, std::string(mc::protocol::window_text::kNotWatching));
}

TEST_F(WindowListTest, PeersAskingDuringOneListingShareItInTheOrderTheyAsked) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  watch("A");
  watch("B");
  slow->script([](auto& f) { f.windows.windows = {mc::protocol::WindowEntry{.id = 1, .app = "Editor"}}; });
  ask("A");
  // Waiting until the listing is inside windows() makes the two asks below arrive while it runs.
  slow->wait_entered();
  ask("A");
  ask("B");
  // A's second ask adds no second entry: each peer is held once, in the order it first asked.
  EXPECT_EQ(**s->window_list_waiting->lock(), (std::vector<std::string>{"A", "B"}));
  slow->release();
  auto for_a = next(a), for_b = next(b);
  EXPECT_EQ(for_a.windows.size(), 1u);
  EXPECT_EQ(for_a, for_b);
  EXPECT_EQ(for_a.reason, std::nullopt);
  wait_idle();
  // A's second ask brought no answer of its own.
  EXPECT_TRUE(a.received().empty()) << "one answer for two asks";
}

TEST_F(WindowListTest, AListingThatFailsAnswersEveryoneAndTheNextAskStartsAfresh) {
  Peer a = connect("A", "Ay");
  Peer b = connect("B", "Bee");
  watch("A");
  watch("B");
  slow->fail = true;
  ask("A");
  slow->wait_entered();
  // B asks while the failing listing blocks, so A and B are both waiting when it throws.
  ask("B");
  slow->release();
  EXPECT_EQ(next(a).reason, std::string(mc::protocol::window_text::kCouldNotList));
  EXPECT_EQ(next(b).reason, std::string(mc::protocol::window_text::kCouldNotList));
  wait_idle();
  EXPECT_TRUE(idle()) << "the waiting list was taken";
  // With fail cleared and released still true, the fresh listing runs without blocking.
  slow->fail = false;
  ask("A");
  EXPECT_EQ(next(a).reason, std::nullopt);
}

}  // namespace
}  // namespace marrowvane::runtime
