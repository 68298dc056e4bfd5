// Forgetting computers here or in the whole group, and the records that keep an older
// forgetting from undoing a newer pairing.
#include <algorithm>

#include "core/identity.h"
#include "core/log.h"
#include "core/utf8.h"
#include "net/net.h"

namespace marrowvane_net {
namespace {

// True when every code point is white space, so an empty string counts as blank and is never taken
// as a name.
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!utf8::is_white_space(utf8::next(s, i))) return false;
  return true;
}

// A time ahead of this clock is lowered to now, so it can't outrank events that happen later.
uint64_t no_later_than_now(uint64_t at) { return std::min(at, clock::wall_ms()); }

}  // namespace

// Returns the id with the smallest time, looking only at ids in among when only_among is set, or
// nullopt when nothing qualifies.
std::optional<std::string> oldest_forgotten(const std::map<std::string, uint64_t>& map,
                                            const std::set<std::string>& among, bool only_among) {
  const std::string* best = nullptr;
  uint64_t best_at = 0;
  for (const auto& [id, at] : map) {
    if (only_among && !among.contains(id)) continue;
    // The map is in id order, so the first of equal times stays.
    if (!best || at < best_at) {
      best = &id;
      best_at = at;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Drops notes whose id is in neither map, then marks the notes as checked.
void prune_forgotten_notes(Forgetting& state) {
  std::erase_if(state.forgotten_notes, [&](const auto& kv) {
    return !state.forgotten.contains(kv.first) && !state.forgotten_here.contains(kv.first);
  });
  state.notes_unchecked = false;
}

// Checks only the ids that just left a map, unless a load marked the notes unchecked, in which
// case it scans them all.
void prune_forgotten_notes(Forgetting& state, const std::vector<std::string>& left) {
  if (state.notes_unchecked) return prune_forgotten_notes(state);
  for (const auto& id : left)
    if (!state.forgotten.contains(id) && !state.forgotten_here.contains(id)) state.forgotten_notes.erase(id);
}

bool TrustBook::note_forgotten(const std::string& id, uint64_t at, ForgetScope scope, std::optional<std::string> name,
                         std::optional<std::string> by) {
  // Not an id, or not in its canonical form.
  if (identity::canonical(id) != id) return false;
  return note_canonical_forgotten(id, at, scope, std::move(name), std::move(by));
}

// Group and Heard go to the group-wide map and Here to the local one; a time not later than the
// one already stored is refused. On success a non-blank name is stored in the note, and for
// group-wide scopes its by is replaced and undone cleared. Introductions of and by the id are then
// dropped and a change event is sent. Returns whether the forgetting was recorded.
bool TrustBook::note_canonical_forgotten(const std::string& id, uint64_t at, ForgetScope scope,
                                         std::optional<std::string> name, std::optional<std::string> by) {
  if (net_.is_own(id)) return false;
  uint64_t t = no_later_than_now(at);
  // Only a computer that leaves a map here can leave its note behind.
  std::vector<std::string> left;
  {
    auto f = forgetting_.lock();
    if (scope != ForgetScope::Here) {
      auto it = f->forgotten.find(id);
      if (it != f->forgotten.end() && it->second >= t) return false;
      auto note = f->forgotten_notes.find(id);
      // After an undo, a group-wide forgetting is refused until it is more than kUndoneMargin
      // later than the undone one; the sum is capped at UINT64_MAX instead of wrapping.
      if (note != f->forgotten_notes.end() && note->second.undone && it != f->forgotten.end()) {
        uint64_t limit = it->second > UINT64_MAX - kUndoneMargin ? UINT64_MAX : it->second + kUndoneMargin;
        if (t <= limit) return false;
      }
      // Group clears the heard-only mark; Heard sets it only when the entry is new, so an existing
      // entry is never demoted.
      if (scope == ForgetScope::Group) f->heard_only.erase(id);
      else if (it == f->forgotten.end()) f->heard_only.insert(id);
      f->forgotten[id] = t;
      // Over the cap, heard-only entries go first, oldest first, then the oldest of all; ties fall
      // to the smallest id.
      while (f->forgotten.size() > kForgottenCap) {
        auto victim = oldest_forgotten(f->forgotten, f->heard_only, true);
        if (!victim) victim = oldest_forgotten(f->forgotten, {}, false);
        f->forgotten.erase(*victim);
        f->heard_only.erase(*victim);
        left.push_back(std::move(*victim));
      }
      // The new entry may itself be the oldest and get evicted, which counts as not recorded.
      if (!f->forgotten.contains(id)) {
        prune_forgotten_notes(*f, left);
        return false;
      }
    } else {
      auto it = f->forgotten_here.find(id);
      if (it != f->forgotten_here.end() && it->second >= t) return false;
      f->forgotten_here[id] = t;
      while (f->forgotten_here.size() > kForgottenCap) {
        auto victim = oldest_forgotten(f->forgotten_here, {}, false);
        f->forgotten_here.erase(*victim);
        left.push_back(std::move(*victim));
      }
      if (!f->forgotten_here.contains(id)) {
        prune_forgotten_notes(*f, left);
        return false;
      }
    }
    // Creates the note if absent; a Here scope leaves by and undone as they were.
    auto& note = f->forgotten_notes[id];
    if (name && !blank(*name)) note.name = *name;
    if (scope != ForgetScope::Here) {
      note.by = std::move(by);
      note.undone = false;
    }
    prune_forgotten_notes(*f, left);
  }
  drop_introductions(id);
  net_.emit(NetEvent::ForgottenChanged{id});
  return true;
}

// Records from a peer are canonicalised, with unreadable ids dropped and times clamped to now.
// Over the cap, only the newest kForgottenCap are kept, reversed so they are applied oldest first.
// Each is recorded as Group if paired here, else as Heard, with the sender as by; only recorded
// ones are returned.
std::vector<Forgotten> TrustBook::apply_forgotten(const Shared<PairedMap>& paired, const std::string& from,
                                            std::vector<Forgotten> list) {
  std::vector<Forgotten> records;
  // Only a capacity hint; the loop may push more.
  records.reserve(std::min(list.size(), kForgottenCap * 2));
  for (auto& r : list) {
    auto id = identity::canonical(r.id);
    if (!id) continue;
    records.push_back(Forgotten{std::move(*id), no_later_than_now(r.at)});
  }
  if (records.size() > kForgottenCap) {
    std::stable_sort(records.begin(), records.end(), [](const Forgotten& a, const Forgotten& b) { return a.at > b.at; });
    records.resize(kForgottenCap);
    std::reverse(records.begin(), records.end());
  }
  std::vector<Forgotten> out;
  for (auto& r : records) {
    std::optional<std::string> name;
    {
      auto map = paired.read();
      if (auto it = map->find(r.id); it != map->end()) name = it->second.name;
    }
    bool recorded = note_canonical_forgotten(r.id, r.at, name ? ForgetScope::Group : ForgetScope::Heard, name,
                                             std::optional<std::string>(from));
    if (!recorded) continue;
    bool removed = false;
    {
      auto map = paired.write();
      auto it = map->find(r.id);
      // A pairing made after the forgetting survives it: a pairing since 1000 with a forgetting at
      // 900 stays, while one forgotten at 1200 goes.
      if (it != map->end() && it->second.since <= r.at) {
        map->erase(it);
        removed = true;
      }
    }
    if (removed) {
      log::info(kTarget, "{} was forgotten elsewhere in the group; dropping it", identity::short_(r.id));
      remove_pending(r.id);
      net_.emit(NetEvent::Unpaired{r.id});
      net_.peers().disconnect(r.id);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Sorted by time, oldest first; equal times keep the map's id order.
std::vector<Forgotten> TrustBook::forgotten_list() const {
  std::vector<Forgotten> out;
  {
    auto f = forgetting_.lock();
    out.reserve(f->forgotten.size());
    for (const auto& [id, at] : f->forgotten) out.push_back(Forgotten{id, at});
  }
  std::stable_sort(out.begin(), out.end(), [](const Forgotten& a, const Forgotten& b) { return a.at < b.at; });
  return out;
}

// Refused while the id is paired. A local forgetting is erased, but a group-wide one is kept and
// its note marked undone, which holds back group-wide forgettings within kUndoneMargin of it.
// Returns whether anything changed.
bool TrustBook::undo_forgetting(const Shared<PairedMap>& paired, const std::string& id) {
  if (paired.read()->contains(id)) return false;
  bool here_removed = false;
  bool group_changed = false;
  {
    auto f = forgetting_.lock();
    here_removed = f->forgotten_here.erase(id) > 0;
    if (f->forgotten.contains(id)) {
      auto& note = f->forgotten_notes[id];
      if (!note.undone) {
        note.undone = true;
        group_changed = true;
      }
    }
    prune_forgotten_notes(*f, {id});
  }
  if (!here_removed && !group_changed) return false;
  log::info(kTarget, "taking back the forgetting of {}", identity::short_(id));
  net_.emit(NetEvent::ForgottenChanged{id});
  return true;
}

std::map<std::string, uint64_t> TrustBook::forgotten() const { return forgetting_.lock()->forgotten; }
std::map<std::string, uint64_t> TrustBook::forgotten_here() const { return forgetting_.lock()->forgotten_here; }
std::map<std::string, ForgettingNote> TrustBook::forgotten_notes() const { return forgetting_.lock()->forgotten_notes; }

bool TrustBook::heard_only(const std::string& id) const { return forgetting_.lock()->heard_only.contains(id); }

// Times are clamped to now and heard-only marks are reset, so loaded entries are evicted only
// after heard-only ones added later; the notes are rechecked in full at the next prune.
void TrustBook::load_forgotten(std::map<std::string, uint64_t> map) {
  for (auto& [_, at] : map) at = no_later_than_now(at);
  auto f = forgetting_.lock();
  f->forgotten = std::move(map);
  f->heard_only.clear();
  f->notes_unchecked = true;
}

void TrustBook::load_forgotten_here(std::map<std::string, uint64_t> map) {
  for (auto& [_, at] : map) at = no_later_than_now(at);
  auto f = forgetting_.lock();
  f->forgotten_here = std::move(map);
  f->notes_unchecked = true;
}

void TrustBook::load_forgotten_notes(std::map<std::string, ForgettingNote> notes) {
  auto f = forgetting_.lock();
  f->forgotten_notes = std::move(notes);
  // A forgetting this computer learnt from the forgotten computer itself is its own business:
  // it was forgotten here only.
  for (const auto& [id, note] : f->forgotten_notes) {
    if (note.by != id) continue;
    auto it = f->forgotten.find(id);
    if (it == f->forgotten.end()) continue;
    uint64_t at = it->second;
    f->forgotten.erase(it);
    // If a local entry already exists, the later of the two times stays.
    auto [here, inserted] = f->forgotten_here.emplace(id, at);
    if (!inserted) here->second = std::max(here->second, at);
  }
  // A full scan, since replacing all notes can leave any of them without an entry.
  prune_forgotten_notes(*f);
}

// Pending, trust-lost and dial mismatch state are cleared either way. An id that was not paired is
// only disconnected, with no forgetting recorded. A paired one is forgotten group-wide and
// announced to all peers when everywhere is set; otherwise it is forgotten here and disconnected.
void TrustBook::unpair(const Shared<PairedMap>& paired, const std::string& id, bool everywhere) {
  std::optional<config::Paired> removed;
  {
    auto map = paired.write();
    if (auto it = map->find(id); it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
  remove_pending(id);
  clear_trust_lost(id);
  net_.dials().clear_mismatch(id);
  if (!removed) {
    net_.peers().disconnect(id);
    return;
  }
  note_forgotten(id, clock::wall_ms(), everywhere ? ForgetScope::Group : ForgetScope::Here, removed->name,
                 std::nullopt);
  net_.emit(NetEvent::Unpaired{id});
  if (everywhere) net_.peers().broadcast(protocol::Message::unpaired(id));
  else net_.peers().disconnect(id);
}

// Does nothing while the old id is still connected or if it was not paired. It records no
// forgetting, but tells all peers the old id is unpaired.
void TrustBook::retire(const Shared<PairedMap>& paired, const std::string& former_id) {
  if (net_.peers().is_connected(former_id)) return;
  if (paired.write()->erase(former_id) == 0) return;
  log::info(kTarget, "{} changed its id; forgetting the old one", identity::short_(former_id));
  remove_pending(former_id);
  net_.emit(NetEvent::Unpaired{former_id});
  net_.peers().broadcast(protocol::Message::unpaired(former_id));
}

// Only the reason "not paired", from a computer paired here, counts; the log line is written once
// per id until the mark is cleared.
void TrustBook::note_trust_lost(const Shared<PairedMap>& paired, const std::string& id, std::string_view reason) {
  if (reason != "not paired" || !paired.read()->contains(id)) return;
  if (trust_lost_.lock()->insert(id).second)
    log::info(kTarget, "{} no longer trusts this computer", identity::short_(id));
}

std::set<std::string> TrustBook::no_longer_trust_us() const {
  auto t = trust_lost_.lock();
  return std::set<std::string>(t->begin(), t->end());
}

bool TrustBook::lost_trust_of(const std::string& id) const { return trust_lost_.lock()->contains(id); }

void TrustBook::clear_trust_lost(const std::string& id) { trust_lost_.lock()->erase(id); }

// A blank name or an unchanged one does nothing.
void TrustBook::rename_paired(const Shared<PairedMap>& paired, const std::string& id, const std::string& name) {
  if (blank(name)) return;
  std::optional<config::Paired> changed;
  {
    auto map = paired.write();
    auto it = map->find(id);
    if (it == map->end() || it->second.name == name) return;
    it->second.name = name;
    changed = it->second;
  }
  net_.emit(NetEvent::Paired{id, *changed});
}

bool TrustBook::has_refused(const std::string& id) const { return refused_.lock()->contains(id); }

// Acts only if the id was blocked, and then also forgets an earlier refusal.
void TrustBook::unblock(const Shared<BlockedSet>& blocked, const std::string& id) {
  if (blocked.write()->erase(id) == 0) return;
  refused_.lock()->erase(id);
  net_.emit(NetEvent::BlockedChanged{id});
}

// The text is canonicalised when it is an id, and used as is otherwise. When it names this
// computer, the sender has forgotten us: its pairing is removed, it is recorded as forgotten here
// with itself as by, and true is returned. Otherwise the named id is forgotten group-wide if
// paired here, or as heard if not. It is then removed, the news is passed on to all peers, and
// false is returned.
bool TrustBook::on_unpaired(const Shared<PairedMap>& paired, const std::string& from, const std::string& text) {
  std::string id = identity::canonical(text).value_or(text);
  if (id == net_.id()) {
    std::optional<std::string> name;
    {
      auto map = paired.write();
      if (auto it = map->find(from); it != map->end()) {
        name = it->second.name;
        map->erase(it);
      }
    }
    // Unpaired is sent only if the sender was paired.
    if (name) net_.emit(NetEvent::Unpaired{from});
    note_forgotten(from, clock::wall_ms(), ForgetScope::Here, name, from);
    return true;
  }
  std::optional<std::string> name;
  {
    auto map = paired.read();
    if (auto it = map->find(id); it != map->end()) name = it->second.name;
  }
  note_forgotten(id, clock::wall_ms(), name ? ForgetScope::Group : ForgetScope::Heard, name, from);
  bool removed = paired.write()->erase(id) > 0;
  if (removed) {
    net_.emit(NetEvent::Unpaired{id});
    net_.peers().broadcast(protocol::Message::unpaired(id));
  }
  return false;
}

}  // namespace marrowvane_net
