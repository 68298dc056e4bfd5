/*
 * Runs a link test to one peer and the repeating ring of this computer as coroutine tasks. Each
 * link test stage is stored in the shared status, and the view is marked changed. The ring task
 * holds only a weak pointer to the state. It locks that pointer for each tick and lets it go
 * before sleeping, so the state can end while the task waits.
 */
#include "app/runtime/tasks.h"

#include "app/runtime/loop.h"
#include "app/runtime/peers/networking.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"
#include "core/async/time.h"

namespace marrowvane::runtime {

void publish_link_test(SharedState& s, const std::string& id, mc::probe::LinkTest test) {
  s.feed.status.lock()->link_tests[id] = std::move(test);
  changed(s);
}

mc::async::Task<void> link_test_task(State s, std::string id) {
  auto publish = [s, id](mc::probe::LinkTest stage) { publish_link_test(*s, id, std::move(stage)); };
  std::optional<mc::probe::LinkTest> result;
  // With no networking or the peer not connected, no test runs; the not-connected result is
  // published at once.
  if (!s->net || !s->net->peers().is_connected(id)) {
    result = mc::probe::LinkTest::not_connected(s->wall_ms());
    publish(*result);
  } else {
    auto run = run_link_test(*s, id, publish);
    // An empty result means the session ended before the test began.
    result = co_await std::move(run);
    // The session ended before the test began: the entry marked running must not stay so.
    if (!result) {
      result = mc::probe::LinkTest::not_connected(s->wall_ms());
      publish(*result);
    }
  }
  if (result) mc::log::info(kTarget, "link test to {}: {}", peer_name(*s, id), result->summary());
}

mc::async::Task<void> ring_task(std::weak_ptr<SharedState> weak, uint64_t number) {
  for (;;) {
    {
      auto s = weak.lock();
      if (!s || !ring_tick(*s, number)) co_return;
    }
    auto pause = mc::async::sleep_for(kRingBeepEvery);
    // When the awaited sleep gives false, the ring task ends.
    if (!co_await std::move(pause)) co_return;
  }
}

bool start_ring_task(SharedState& s, uint64_t number) {
  auto ex = runtime_handle(s);
  // With no runtime handle, nothing is spawned.
  if (!ex) return false;
  mc::async::spawn(*ex, ring_task(s.weak_from_this(), number));
  return true;
}

}  // namespace marrowvane::runtime
