/*
 * Builds the status copies that callers get and decides when two statuses count as the same.
 * status_snapshot copies the status under the feed lock, then fills in the in-flight count and the
 * updater's fields after letting that lock go. status_equal tries plain equality first and
 * compares paths component by component only when that fails. screen_candidates lists the
 * extending computers reached directly, sorted by name and then by id.
 */
#include "app/runtime/status_rules.h"

#include <algorithm>

#include "app/runtime/clipboard/shared_clipboard.h"

namespace marrowvane::runtime {

namespace fs = std::filesystem;

ipc::Status status_snapshot(SharedState& s) {
  // The status lock is a temporary here, so it is released at the end of this statement, before
  // the transfer counts take their own locks.
  ipc::Status copy = *s.feed.status.lock();
  copy.sends_in_flight = shared_clipboard::sends_in_flight(s, copy.connected);
  // Until the updater has started, both stay as the status has them.
  if (s.updater) {
    // When the updater has no state yet, update and quitting_for_update keep the copied values.
    if (auto state = s.updater->state()) {
      copy.update = std::move(*state);
      copy.quitting_for_update = s.quitting_for_update.load();
    }
  }
  return copy;
}

// Walks both paths component by component, skipping empty ones. A trailing separator yields an
// empty last component, so "a/b/" matches "a/b", while "/a" and "a" differ at the root.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  auto skip = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip(ai, a);
    skip(bi, b);
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

namespace {

bool same_report(const std::optional<ipc::ReportOutcome>& a, const std::optional<ipc::ReportOutcome>& b) {
  // Two absent values are equal; one absent and one present are not.
  if (!a || !b) return !a && !b;
  if (a->kind != b->kind) return false;
  using K = ipc::ReportOutcome::Kind;
  // Each kind compares only the fields it uses, so leftovers in the other fields never count as a
  // change.
  switch (a->kind) {
    case K::Writing: case K::Stopped: return true;
    case K::Saved: return same_path(a->path, b->path);
    case K::Failed: case K::Sent: case K::NotSent: return a->text == b->text;
    case K::Sending: return a->sent == b->sent && a->total == b->total;
  }
  return false;
}

bool same_unsaved(const std::optional<ipc::Unsaved>& a, const std::optional<ipc::Unsaved>& b) {
  if (!a || !b) return !a && !b;
  return a->since_ms == b->since_ms && a->line == b->line && same_path(a->dir, b->dir);
}

}  // namespace

bool status_equal(const ipc::Status& a, const ipc::Status& b) {
  if (a == b) return true;
  if (!same_report(a.report, b.report) || !same_unsaved(a.unsaved, b.unsaved)) return false;
  // Only the spelling of a path may differ: compare the rest with those two made alike. Rare,
  // so the copy is no burden.
  if (a.report == b.report && a.unsaved == b.unsaved) return false;
  ipc::Status alike = b;
  alike.report = a.report;
  alike.unsaved = a.unsaved;
  return a == alike;
}

std::vector<std::string> screen_candidates(const std::map<std::string, mc::device::DeviceInfo, std::less<>>& peers,
                                           const std::set<std::string>& direct) {
  // Pairs of name and id sort by name first and then by id, and the id taken is the one in the
  // description, not the map key.
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [id, info] : peers)
    if (info.extending && direct.contains(info.id)) found.emplace_back(info.name, info.id);
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (auto& [_, id] : found) ids.push_back(std::move(id));
  return ids;
}

}  // namespace marrowvane::runtime
