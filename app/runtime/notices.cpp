/*
 * Decides whether a notification may show, whether anything shared is active now, and what the
 * coming-online and going-offline texts say. toast returns early when the announce_computers
 * setting is off, or when window_in_front_at holds a time less than 40 seconds ago. sharing_in_use
 * checks the engine first, then a copy of the status, then the overlay curtain.
 */
#include "app/runtime/notices.h"

#include <fmt/format.h>

#include "app/runtime/state.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {
constexpr auto kWindowQuiet = std::chrono::seconds(40);
}  // namespace

void toast(SharedState& s, const std::string& key, const std::string& body) {
  if (!s.config.lock()->announce_computers) return;
  {
    auto in_front = s.window_in_front_at.lock();
    if (*in_front) {
      const auto now = s.now();
      // A stamp in the future counts as recent too, so it also holds the notice back. For example,
      // a stamp 10 s ago gives 10 < 40, so nothing is shown.
      if (**in_front > now || now - **in_front < kWindowQuiet) return;
    }
  }
  s.platform->toast(marrowvane_platform::Toast{key, "Marrowvane", body, std::nullopt});
}

bool sharing_in_use(SharedState& s) {
  // Copying the status here ends its lock before the engine lock is taken, so the two locks are
  // never held together.
  const ipc::Status status = *s.feed.status.lock();
  {
    auto engine = s.pointer.engine.lock();
    if (*engine && ((*engine)->mode.remote() || (*engine)->controlled_by)) return true;
  }
  if (!status.mirroring.empty() || status.watching || status.driver || !status.extended.empty()) return true;
  for (const auto& [id, n] : status.routing_for)
    if (n > 0) return true;
  for (const auto& [port, table] : status.visits)
    for (const auto& [id, n] : table)
      if (n > 0) return true;
  for (const auto& row : status.clip_history)
    if (row.state.kind == ipc::TransferState::Kind::moving) return true;
  if (status.sends_in_flight > 0) return true;
  return marrowvane_platform::overlay::curtained();
}

std::string presence_notice(const CameOnline& came) { return fmt::format("{} is online", came.name); }

std::string presence_notice(const WentOffline& went) {
  const auto& n = went.names;
  switch (n.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("{} went offline", n[0]);
    case 2:
      return fmt::format("{} and {} went offline", n[0], n[1]);
    default:
      // Three or more names, such as {A, B, C}, give "A and 2 others went offline".
      return fmt::format("{} and {} others went offline", n[0], n.size() - 1);
  }
}

}  // namespace marrowvane::runtime
