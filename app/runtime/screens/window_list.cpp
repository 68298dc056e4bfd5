/*
 * Answers peers' requests for this computer's window list. send_window_list refuses a peer that no
 * stream goes to, otherwise puts it on the shared waiting list; only the request that finds no
 * list creates one and starts run_listing on the blocking pool, and later ones just join.
 * run_listing takes the list once the platform has answered, so everyone who joined meanwhile gets
 * that one reply. TakeOnExit makes sure the list is taken on every way out, which resets it to
 * none so the next request starts a fresh listing.
 */
#include "app/runtime/screens/window_list.h"

#include <algorithm>

#include "app/runtime/screens/mirroring.h"
#include "app/runtime/step.h"
#include "core/protocol/windows.h"
#include "core/async/pool.h"

namespace marrowvane::runtime::window_list {

namespace {

namespace text = mc::protocol::window_text;
using mc::protocol::Message;

// Returns the waiting peers (an empty vector when none was set) and resets the list to none, the
// sign that no listing runs.
std::vector<std::string> take(WindowListWaiting& waiting) {
  auto list = waiting.lock();
  std::vector<std::string> peers = list->value_or(std::vector<std::string>{});
  list->reset();
  return peers;
}

// A refusal is a Windows message with no windows and no icons, carrying the reason text.
void refuse(marrowvane_net::Net* net, const std::vector<std::string>& peers, std::string_view reason) {
  if (!net) return;
  for (const auto& peer : peers) net->peers().send(peer, Message(Message::Windows{{}, std::string(reason), {}}));
}

// Takes the waiting list when the listing ends without having taken it.
class TakeOnExit {
 public:
  TakeOnExit(marrowvane_net::Net* net, WindowListWaiting& waiting) : net_(net), waiting_(waiting) {}
  TakeOnExit(const TakeOnExit&) = delete;
  TakeOnExit& operator=(const TakeOnExit&) = delete;
  ~TakeOnExit() {
    // Reached without take_now when platform->windows() threw, so the peers waiting are told it
    // could not list.
    if (!done_) refuse(net_, take(waiting_), text::kCouldNotList);
  }
  std::vector<std::string> take_now() {
    done_ = true;
    return take(waiting_);
  }

 private:
  marrowvane_net::Net* net_;
  WindowListWaiting& waiting_;
  bool done_ = false;
};

}  // namespace

void run_listing(std::shared_ptr<marrowvane_platform::Platform> platform, std::shared_ptr<marrowvane_net::Net> net,
                 std::shared_ptr<WindowListWaiting> waiting) {
  TakeOnExit guard(net.get(), *waiting);
  marrowvane_platform::WindowList list;
  try {
    list = platform->windows();
  } catch (const std::exception& e) {
    mc::log::warn(kTarget, "could not list the windows: {}", e.what());
    return;
  }
  // Taken only after the platform answered, so a peer that joined while the window system was
  // asked gets this same answer.
  const auto peers = guard.take_now();
  size_t bytes = 0;
  for (const auto& icon : list.icons) bytes += icon.png.size();
  mc::log::info(kTarget, "listing {} windows, with {} icons in {} bytes, for {} watcher(s)", list.windows.size(),
                list.icons.size(), bytes, peers.size());
  // Even without a network the list has been taken, so the next request still starts afresh.
  if (!net) return;
  for (const auto& peer : peers) net->peers().send(peer, Message(Message::Windows{list.windows, std::nullopt, list.icons}));
}

void send_window_list(SharedState& s, const std::string& peer) {
  // The video host's ledger, not the status's copy of it, which follows a step behind.
  const bool watching = !s.sending->host.lock()->streams_to(peer).empty();
  if (!watching) {
    mc::log::info(kTarget, "not listing the windows for {}: not watching", peer_name(s, peer));
    refuse(s.net.get(), {peer}, text::kNotWatching);
    return;
  }
  {
    auto list = s.window_list_waiting->lock();
    // A listing already runs: the peer joins it once, and a repeated request adds nothing.
    if (*list) {
      if (std::find((*list)->begin(), (*list)->end(), peer) == (*list)->end()) (*list)->push_back(peer);
      return;
    }
    *list = std::vector<std::string>{peer};
  }
  // The listing asks the window system and may wait on it: a job of the blocking pool.
  mc::async::run_blocking([platform = s.platform, net = s.net, waiting = s.window_list_waiting] {
    run_listing(platform, net, waiting);
  });
}

}  // namespace marrowvane::runtime::window_list
