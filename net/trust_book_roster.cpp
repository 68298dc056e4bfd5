// Rosters: this computer's trust group as sent in a handshake, and taking in the computers a
// trusted peer vouches for.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "core/identity.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "net/net.h"

namespace marrowvane_net {
// Bytes one entry takes when it is written alone as JSON, by a writer built the same way as the
// one fit_roster measures with.
size_t roster_entry_size(const RosterEntry& entry) {
  json::Writer w(false, 160);
  protocol::write_json(w, entry);
  return w.str().size();
}

// Trims the roster in place until its measured size fits TrustBook::kRosterBudget. Relays are
// dropped first, longest first, and then whole entries from the end. A roster that fits at the
// start comes back untouched.
void fit_roster(std::vector<RosterEntry>& roster) {
  // Every entry is measured once, appended to one writer (top-level values are written with no
  // separator), and the size is kept as a running sum; only an entry that loses its relay is
  // measured again.
  json::Writer w(false, 256 * roster.size() + 256);
  auto measure = [&](const RosterEntry& e) {
    size_t before = w.str().size();
    protocol::write_json(w, e);
    return w.str().size() - before;
  };
  std::vector<size_t> sizes(roster.size());
  size_t size = 0;
  // Each entry counts its JSON bytes plus one byte of overhead. sizes[i] keeps the entry's own
  // length so that the steps below can adjust the sum.
  for (size_t i = 0; i < roster.size(); ++i) size += (sizes[i] = measure(roster[i])) + 1;
  if (size <= TrustBook::kRosterBudget) return;
  std::vector<std::pair<size_t, size_t>> relayed;  // relay length, index
  for (size_t i = 0; i < roster.size(); ++i)
    if (roster[i].relay) relayed.emplace_back(roster[i].relay->size(), i);
  // Longest first; among equal lengths, the roster's order.
  std::sort(relayed.begin(), relayed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  // Stops as soon as the sum fits, which leaves later relays in place. Example: relays of lengths
  // 30, 50 and 30 at indexes 0, 1 and 2 are dropped in the order 1, 0, 2.
  for (auto [_, i] : relayed) {
    if (size <= TrustBook::kRosterBudget) return;
    roster[i].relay.reset();
    // The entry without its relay is written again to the same writer. Only the writer's growth
    // matters, so its earlier content never needs clearing; the new length then replaces the old
    // one in the running sum.
    size_t now = measure(roster[i]);
    size = size - sizes[i] + now;
    sizes[i] = now;
  }
  // Still over budget with every relay gone: entries leave from the end, each taking its length
  // plus the one byte back out of the sum. The paired map's iteration order therefore decides
  // which computers are left out.
  while (size > TrustBook::kRosterBudget && !roster.empty()) {
    size -= sizes[roster.size() - 1] + 1;
    roster.pop_back();
  }
  log::warn(kTarget, "the trust group is too large for one handshake; {} of it goes in each", roster.size());
}

// Snapshots every paired computer as a roster entry, then trims the list to the handshake budget.
std::vector<RosterEntry> TrustBook::roster(const Shared<PairedMap>& paired) const {
  std::vector<RosterEntry> out;
  {
    auto map = paired.read();
    out.reserve(map->size());
    for (const auto& [id, p] : *map) out.push_back(RosterEntry{id, p.name, p.relay, p.since});
  }
  // The read guard ended with the block above, so the measuring in fit_roster runs without holding
  // the paired map.
  fit_roster(out);
  return out;
}

// True when the latest record of forgetting id is at or after since. A group forgetting counts
// only when no note marks it undone, a forgetting made here always counts, and the later of the
// two wins. Example: forgotten at 500 but undone, forgotten here at 300, since 400 gives latest
// 300, so false; without the undo, latest is 500, so true. With no record at all the result is
// false.
bool TrustBook::forgotten_since(const std::string& id, uint64_t since) const {
  auto f = forgetting_.lock();
  std::optional<uint64_t> latest;
  auto note = f->forgotten_notes.find(id);
  bool undone = note != f->forgotten_notes.end() && note->second.undone;
  if (auto it = f->forgotten.find(id); it != f->forgotten.end() && !undone) latest = it->second;
  if (auto it = f->forgotten_here.find(id); it != f->forgotten_here.end())
    latest = std::max(latest.value_or(0), it->second);
  return latest && *latest >= since;
}

// Drops every forgetting record for id. The event fires only if a group or local forgetting was
// actually erased, and only after the lock is released; erasing only a note or a heard_only entry
// emits nothing.
void TrustBook::clear_forgetting(const std::string& id) {
  bool changed = false;
  {
    auto f = forgetting_.lock();
    f->heard_only.erase(id);
    f->forgotten_notes.erase(id);
    changed = f->forgotten.erase(id) > 0;
    changed = f->forgotten_here.erase(id) > 0 || changed;
  }
  if (changed) net_.emit(NetEvent::ForgottenChanged{id});
}

namespace {

// The look-alike keys of the names asked names are compared with, each made once: a key is a
// trip through ICU, and every question is compared with this computer's and every paired name.
// A key depends on its name alone, so a renamed computer simply looks up its new name.
class NameKeys {
 public:
  // The cache never holds more entries than this: when it reaches the bound, it is emptied whole
  // before the next key is added.
  static constexpr size_t kKept = 4 * TrustBook::kMaxPaired;

  // Returns the cached key, computing and storing it on a miss. The reference is good only until
  // the next call, which may clear the map, so callers compare it at once while they hold the
  // lock.
  const std::string& of(const std::string& name) {
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    // Names no longer in use go too, now and then.
    if (keys_.size() >= kKept) keys_.clear();
    return keys_.emplace(name, device::confusable_skeleton(name)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

// One cache for the whole process, built on first use; every use goes through its lock.
Locked<NameKeys>& name_keys() {
  static Locked<NameKeys> keys;
  return keys;
}

}  // namespace

// Returns the asked name, trimmed and marked, when its look-alike key matches this computer's name
// or a paired computer's name; otherwise it returns the name exactly as given. Asked entries are
// never already paired, so a match always means a different computer. Example: asked "Desk " while
// a paired computer is named "Desk" gives "Desk (not the Desk already paired)".
std::string label_lookalike(const NetConfig& config, std::string_view name) {
  std::string t(utf8::trim(name));
  // An empty key looks like nothing (as device::looks_alike has it).
  const std::string key = device::confusable_skeleton(t);
  if (key.empty()) return std::string(name);
  {
    auto own = config.device->read();
    // The own name is checked first, and its read guard is released before the paired map is read.
    if (name_keys().lock()->of(own->name) == key) return t + " (not this computer)";
  }
  {
    auto paired = config.paired->read();
    auto keys = name_keys().lock();
    for (const auto& [id, p] : *paired)
      if (keys->of(p.name) == key) return fmt::format("{} (not the {} already paired)", t, t);
  }
  return std::string(name);
}

// Sorts a vouching peer's roster. An entry that passes every check is paired at once when the
// voucher speaks for the account; otherwise it goes to asks for a person to decide. Runs under the
// caller's write guard on paired, which it changes directly.
void TrustBook::take_vouched(PairedMap& paired, const Shared<BlockedSet>& blocked_set, const std::string& from,
                       std::vector<RosterEntry> roster, std::vector<RosterEntry>& asks,
                       std::vector<RosterEntry>& let_in) {
  uint64_t now_ms = clock::wall_ms();
  auto blocked = blocked_set.read();
  // The voucher speaks for the account if it is in on_account_ or if its own paired record came by
  // way of the account.
  bool account_word = on_account_.lock()->contains(from);
  if (!account_word)
    if (auto it = paired.find(from); it != paired.end()) account_word = it->second.via_account;
  size_t taken = 0;
  for (auto& entry : roster) {
    // An entry whose id does not canonicalize is skipped; the rest are compared in canonical form.
    auto id = identity::canonical(entry.id);
    if (!id) continue;
    entry.id = *id;
    if (entry.id == from || net_.is_own(entry.id)) continue;
    if (paired.contains(entry.id)) continue;
    // Only entries that are let in count toward kLetInPerRoster; entries sent to asks do not. Once
    // this cap or the paired limit is hit, the rest of the roster is dropped, not just this entry.
    if (taken >= kLetInPerRoster || paired.size() > kMaxPaired) {
      log::warn(kTarget, "{} vouches for more computers than one roster may bring in; leaving the rest",
                identity::short_(from));
      break;
    }
    if (blocked->contains(entry.id)) {
      log::info(kTarget, "{} vouches for {}, which is blocked here", identity::short_(from), identity::short_(entry.id));
      continue;
    }
    if (revoked_.lock()->contains(entry.id)) {
      log::info(kTarget, "{} vouches for {}, which the account has let go; leaving it out", identity::short_(from),
                identity::short_(entry.id));
      continue;
    }
    // A since later than this computer's clock is pulled back to now, so a peer cannot date its
    // word past a forgetting recorded here. Example: since 9,000 with now at 5,000 becomes 5,000,
    // and a forgetting at 6,000 still wins.
    entry.since = std::min(entry.since, now_ms);
    if (forgotten_since(entry.id, entry.since)) {
      log::info(kTarget, "{} vouches for {}, which was forgotten since; leaving it out", identity::short_(from),
                identity::short_(entry.id));
      continue;
    }
    // A group forgetting at or after since that a note marks undone: forgotten_since let the entry
    // through, but it still goes to a person rather than straight in. The block below releases the
    // lock before clear_forgetting takes it again.
    bool undone_here = false;
    {
      auto f = forgetting_.lock();
      auto note = f->forgotten_notes.find(entry.id);
      auto group = f->forgotten.find(entry.id);
      undone_here = note != f->forgotten_notes.end() && note->second.undone && group != f->forgotten.end() &&
                    group->second >= entry.since;
    }
    if (account_word && !undone_here) {
      clear_forgetting(entry.id);
      config::Paired record{entry.name, entry.relay, false, true, entry.since};
      paired[entry.id] = record;
      net_.emit(NetEvent::Paired{entry.id, record, true});
      let_in.push_back(std::move(entry));
      ++taken;
      continue;
    }
    // A computer already refused here is dropped quietly instead of being asked about again.
    if (refused_.lock()->contains(entry.id)) continue;
    asks.push_back(std::move(entry));
  }
}

// Raises one question per asked entry, naming the voucher so it cannot be taken for a look-alike
// computer. Each asked entry is recorded in introductions_ under a per-voucher cap and an overall
// cap.
void TrustBook::ask_about_vouched(const NetConfig& config, const std::string& from, const std::string& from_name,
                            std::vector<RosterEntry> asks) {
  if (asks.empty()) return;
  std::string vouched_by = utf8::trim(from_name).empty() ? std::string(identity::short_(from)) : from_name;
  {
    // Named with its key when this computer or another paired one goes by a name that looks the
    // same: the person asked must know which of them vouches.
    std::vector<std::pair<std::string, std::string>> names;
    {
      auto own = config.device->read();
      names.emplace_back(own->id, own->name);
    }
    {
      auto paired = config.paired->read();
      for (const auto& [id, p] : *paired) names.emplace_back(id, p.name);
    }
    // The names were copied out under each read guard in turn, so told_apart runs with no guard
    // held.
    std::vector<device::Named> others;
    for (const auto& [id, name] : names) others.push_back({id, name});
    vouched_by = device::told_apart(from, vouched_by, others);
  }
  for (auto& entry : asks) {
    clock::Instant now = clock::now();
    bool too_many = false;
    {
      auto intro = introductions_.lock();
      // Introductions older than kIntroductionLapse are dropped first, so the caps count only live
      // ones.
      std::erase_if(*intro, [&](const auto& kv) { return kv.second.at <= now - kIntroductionLapse; });
      size_t by_from = std::count_if(intro->begin(), intro->end(), [&](const auto& kv) { return kv.second.by == from; });
      // An id already being asked about is replaced, not counted again. A new id is left out once
      // this voucher has kAsksPerVoucher live introductions or all vouchers together have
      // kAsksInAll.
      too_many = !intro->contains(entry.id) && (by_from >= kAsksPerVoucher || intro->size() >= kAsksInAll);
      if (!too_many) (*intro)[entry.id] = Introduction{from, entry, now, false};
    }
    if (too_many) {
      log::warn(kTarget, "{} vouches for more computers than are asked about at once; leaving out {}",
                identity::short_(from), identity::short_(entry.id));
      continue;
    }
    log::info(kTarget, "{} vouches for {}; asking before letting it in", identity::short_(from),
              identity::short_(entry.id));
    std::string label = label_lookalike(config, entry.name);
    if (utf8::trim(label).empty()) label = std::string(identity::short_(entry.id));
    net_.emit(NetEvent::QuestionAsked{entry.id, std::move(label), "", vouched_by});
  }
}

// Takes a roster from a paired peer: it returns the entries let in at once and raises questions
// for the rest.
std::vector<RosterEntry> TrustBook::adopt_roster(const NetConfig& config, const std::string& from,
                                           std::vector<RosterEntry> roster) {
  std::vector<RosterEntry> asks;
  std::vector<RosterEntry> let_in;
  std::string from_name;
  {
    auto paired = config.paired->write();
    auto it = paired->find(from);
    // A peer that was unpaired in the meantime has no say here.
    if (it == paired->end()) {
      log::info(kTarget, "a roster from {}, which is no longer trusted here; ignored", identity::short_(from));
      return {};
    }
    from_name = it->second.name;
    take_vouched(*paired, *config.blocked, from, std::move(roster), asks, let_in);
  }
  // Runs after the write guard above is released, because ask_about_vouched and label_lookalike
  // read config.paired themselves.
  ask_about_vouched(config, from, from_name, std::move(asks));
  if (!let_in.empty()) net_.dials().wake();
  return let_in;
}

}  // namespace marrowvane_net
