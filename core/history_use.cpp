// What each connection is used for, and for how long: timed uses count whole seconds across
// stops and restarts without losing the fractions; counted uses only count.
#include <algorithm>

#include "core/history.h"

namespace marrowvane_core::history {

namespace {

// Clipboard, files and forward are only counted; all other kinds are timed in seconds.
bool timed(Kind k) { return k != Kind::clipboard && k != Kind::files && k != Kind::forward; }

}  // namespace

// Returns the use of this kind, adding it if absent. used stays sorted by kind, and the search is
// repeated because sorting moves the new entry.
Use& Session::use_of(Kind kind) {
  for (auto& u : used)
    if (u.kind == kind) return u;
  used.push_back(Use{.kind = kind});
  std::stable_sort(used.begin(), used.end(), [](const Use& a, const Use& b) { return a.kind < b.kind; });
  for (auto& u : used)
    if (u.kind == kind) return u;
  return used.back();  // not reached: the use was just added
}

// Adds only whole elapsed seconds and advances each start by exactly those, so the fraction
// carries into the next settle. Example: since 1,000 and now 3,700 add 2 seconds and leave since
// at 3,000. A clock stepped back resets since to now.
void Session::settle(uint64_t now) {
  for (auto& [kind, since] : running) {
    const uint64_t elapsed = now > since ? (now - since) / 1000 : 0;
    count_up(use_of(kind).secs, elapsed);
    since = std::min(now, since) + elapsed * 1000;
  }
}

Session* Log::open_session(std::string_view peer) {
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
    if (!it->ended_as && it->peer == peer) return &*it;
  return nullptr;
}

// For each open session, compares the timed kinds wanted for its peer with those running. On any
// difference it settles, and stopped kinds move their leftover milliseconds into carried.
// Restarted kinds backdate their start by that leftover: 700 ms carried and a restart at 10,000
// start from 9,300. Returns whether any session changed.
bool Log::in_use(uint64_t now, const std::set<std::pair<std::string, Kind>>& active) {
  bool changed = false;
  for (auto& session : sessions) {
    if (session.ended_as) continue;
    std::set<Kind> wanted;
    for (auto it = active.lower_bound({session.peer, Kind::pointer_out}); it != active.end() && it->first == session.peer;
         ++it)
      if (timed(it->second)) wanted.insert(it->second);
    std::set<Kind> running;
    for (const auto& [kind, _] : session.running) running.insert(kind);
    if (wanted == running) continue;
    changed = true;
    session.settle(now);
    for (auto it = session.running.begin(); it != session.running.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      session.carried[it->first] = now > it->second ? now - it->second : 0;
      it = session.running.erase(it);
    }
    for (Kind kind : wanted) {
      uint64_t since = now;
      if (auto c = session.carried.find(kind); c != session.carried.end()) {
        since = now > c->second ? now - c->second : 0;
        session.carried.erase(c);
      }
      session.running.try_emplace(kind, since);
      // Makes the use appear even before its first whole second.
      session.use_of(kind);
    }
  }
  return changed;
}

void Log::screen(std::string_view peer, Kind kind, const std::optional<std::string>& codec,
                 std::array<uint32_t, 2> size) {
  Session* session = open_session(peer);
  if (!session) return;
  Use& use = session->use_of(kind);
  if (codec) use.codec = codec;
  use.size = size;
}

}  // namespace marrowvane_core::history
