/*
 * Tracks relay connections by the nested address ranges of their peers. Admission counts open
 * connections at every level from everything down to the peer's narrowest block, and decides
 * whether a newcomer gets in, needs someone cut or is refused. HandshakeTurns queues handshakes
 * with the same ranges and hands out a limited number of places so that no range gets ahead of its
 * siblings. Each class keeps per-range counts, plus indexes of sub-ranges ordered by those counts,
 * which every update has to re-key.
 */
#include "relay/admission.h"

#include <algorithm>

#include <fmt/format.h>

namespace marrowvane_relay {

Ranges address_ranges(const marrowvane_transport::SocketAddr& a) {
  if (!a.v6)
    return {fmt::format("{}.{}.0.0/16", a.ip[0], a.ip[1]), fmt::format("{}.{}.{}.0/24", a.ip[0], a.ip[1], a.ip[2]),
            fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3])};
  // 16-bit group i, built from bytes 2i and 2i+1 with the high byte first.
  auto group = [&](int i) { return a.ip[2 * i] << 8 | a.ip[2 * i + 1]; };
  // Groups print as lowercase hex with no leading zeros, and /56 keeps only the high byte of group
  // 3. Example: bytes 20 01 0d b8 00 01 ab cd give 2001:db8::/32, 2001:db8:1::/48,
  // 2001:db8:1:ab00::/56 and 2001:db8:1:abcd::/64.
  return {fmt::format("{:x}:{:x}::/32", group(0), group(1)),
          fmt::format("{:x}:{:x}:{:x}::/48", group(0), group(1), group(2)),
          fmt::format("{:x}:{:x}:{:x}:{:x}::/56", group(0), group(1), group(2), group(3) & 0xff00),
          fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3))};
}

namespace {
// Key of level 0 in both ranges_ maps: the range every connection counts in.
const std::string kEverything;

// The range a connection counts in at `level`, where level 0 is everything.
const std::string& at_level(const Ranges& ranges, size_t level) {
  // Level i above 0 is ranges[i-1], so n ranges give levels 0 to n.
  return level == 0 ? kEverything : ranges[level - 1];
}

}  // namespace

const Admission::Range* Admission::find(const std::string& range) const {
  auto it = ranges_.find(range);
  // nullptr when no open connection counts in the range, since closed forgets a range once it is
  // empty.
  return it == ranges_.end() ? nullptr : &it->second;
}

size_t Admission::held(const std::string& range) const {
  const Range* r = find(range);
  // An unknown range counts as holding nothing.
  return r ? r->held : 0;
}

// Asks whether the lowest id in unproven may be cut for a newcomer with `ranges`. At the first
// level where their ranges differ, it gives way only if its range holds more than the newcomer's.
// If all compared levels match, it shares the newcomer's block and gives way. Example: at the
// first difference, 5 held against 2 gives way; 2 against 5 does not.
bool Admission::gives_way(const std::set<uint64_t>& unproven, const Ranges& ranges) const {
  if (unproven.empty()) return false;
  const Ranges& theirs = open_.at(*unproven.begin()).ranges;
  for (size_t i = 0; i < theirs.size() && i < ranges.size(); ++i)
    if (theirs[i] != ranges[i]) return held(theirs[i]) > held(ranges[i]);
  return true;
}

// Walks down from `name` and returns the highest proven id in the narrowest range it reaches. At
// each step it moves into the fullest sub-range that still has a proven connection. It returns
// nullopt only when `name` is unknown or has nothing proven. proven() adds an id at every level,
// so once the loop is entered it ends with a value.
std::optional<uint64_t> Admission::newest_proven_within(const std::string& name) const {
  const Range* range = find(name);
  while (range && !range->proven.empty()) {
    const Range* narrower = nullptr;
    // by_held ascends by count, so walking from rbegin tries the fullest sub-range first.
    for (auto it = range->by_held.rbegin(); it != range->by_held.rend() && !narrower; ++it)
      if (const Range* r = find(it->second); r && !r->proven.empty()) narrower = r;
    if (!narrower) return *range->proven.rbegin();
    range = narrower;
  }
  return std::nullopt;
}

// Checks a newcomer in this order. No ranges gives Full, and a full block gives BlockFull. Room
// under most_ returns the Verdict as constructed. Otherwise an unproven connection is cut for it,
// or a proven one is taken from an over-large range, and if neither is possible the result is
// Full.
Admission::Verdict Admission::decide(const Ranges& ranges) const {
  Verdict v;
  if (ranges.empty()) {
    v.kind = Verdict::Kind::Full;
    return v;
  }
  // per_block_ caps the narrowest range. Example: with 4, a fifth connection from one block gets
  // BlockFull even if there is room overall.
  if (held(ranges.back()) >= per_block_) {
    v.kind = Verdict::Kind::BlockFull;
    return v;
  }
  if (open_.size() < most_) return v;
  // A flood of silent connections cannot keep a computer with a key out: the oldest without a
  // proof gives way, from the newcomer's own block or from a range that holds more; a newcomer
  // still proving its key is not pushed out by a range larger than its own.
  std::vector<const std::set<uint64_t>*> candidates;
  // Candidates, widest first: the unproven set of everything, then at each level that of the
  // fullest sub-range. The loop stops at the first of the newcomer's ranges that nothing counts
  // in.
  for (size_t level = 0; level < ranges.size(); ++level) {
    const Range* within = find(at_level(ranges, level));
    if (!within) break;
    if (level == 0) candidates.push_back(&within->unproven);
    // by_held lists only ranges with held above 0, which closed keeps in ranges_, so this find
    // does not return null.
    if (!within->by_held.empty()) candidates.push_back(&find(within->by_held.rbegin()->second)->unproven);
  }
  // Last comes the newcomer's own block.
  if (const Range* own = find(ranges.back())) candidates.push_back(&own->unproven);
  for (const auto* unproven : candidates) {
    if (!gives_way(*unproven, ranges)) continue;
    // The kind stays as constructed, so the newcomer is admitted and v.cut names the connection to
    // close.
    v.cut = *unproven->begin();
    return v;
  }
  v.kind = Verdict::Kind::Full;
  // Widest level first: within everything, then within the newcomer's own range at each level.
  for (size_t level = 0; level < ranges.size(); ++level) {
    const Range* within = find(at_level(ranges, level));
    if (!within || within->by_held.empty()) break;
    const auto& [largest_held, largest] = *within->by_held.rbegin();
    const std::string& own_range = ranges[level];
    size_t own = held(own_range);
    // The fair share of `within`, counting the newcomer's range as one more if it is new. Example:
    // 10 held by A=8 and B=2 with the newcomer in B gives share 5, and 2<5, 3<8, so A loses its
    // newest proven connection. With the newcomer in a new range C, share is 10/3=3, and 0<3, 1<8.
    size_t share = within->held / (within->by_held.size() + (own == 0 ? 1 : 0));
    // Moving one place from the largest range to a smaller one never makes the smaller the
    // larger, so two ranges cannot take places back and forth.
    if (largest != own_range && own < share && own + 1 < largest_held) {
      // nullopt when nothing in `largest` is proven; the loop then moves on to a narrower level.
      if (auto cut = newest_proven_within(largest)) {
        v.kind = Verdict::Kind::Take;
        v.cut = cut;
        v.cut_proven = true;
        v.cut_range = largest;
        v.for_range = own_range;
        return v;
      }
    }
    // A range new here has nothing within it to even out.
    if (own == 0) break;
  }
  // Full: nobody unproven gave way and no range was over its share.
  return v;
}

// Counts a new connection as unproven at every level, widest first, so each parent already exists
// for the at() lookup. Empty ranges or a repeated id change nothing. The parent's by_held entry is
// re-keyed, because the count is part of its ordering.
void Admission::opened(uint64_t id, const Ranges& ranges) {
  if (ranges.empty() || !open_.emplace(id, Open{ranges, false}).second) return;
  for (size_t level = 0; level <= ranges.size(); ++level) {
    const std::string& name = at_level(ranges, level);
    auto& range = ranges_[name];
    if (level > 0) {
      auto& within = ranges_.at(at_level(ranges, level - 1));
      within.by_held.erase({range.held, name});
      within.by_held.insert({range.held + 1, name});
    }
    ++range.held;
    range.unproven.insert(id);
  }
}

// Moves the id from unproven to proven at every level, so cuts pass over it and Take can find it.
// Unknown or already proven ids are ignored.
void Admission::proven(uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end() || it->second.proven) return;
  it->second.proven = true;
  for (size_t level = 0; level <= it->second.ranges.size(); ++level) {
    auto& range = ranges_.at(at_level(it->second.ranges, level));
    range.unproven.erase(id);
    range.proven.insert(id);
  }
}

// Reverses opened. At each level, narrowest first, it removes the id, lowers held and re-keys the
// parent's by_held entry. The entry is dropped at a count of 1, so by_held lists only ranges still
// in ranges_. Unknown ids are ignored.
void Admission::closed(uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  const Ranges& ranges = it->second.ranges;
  // The block first: a range is forgotten once empty, after the ranges within it.
  for (size_t level = ranges.size() + 1; level-- > 0;) {
    const std::string& name = at_level(ranges, level);
    auto range = ranges_.find(name);
    if (level > 0) {
      auto& within = ranges_.at(at_level(ranges, level - 1));
      within.by_held.erase({range->second.held, name});
      if (range->second.held > 1) within.by_held.insert({range->second.held - 1, name});
    }
    range->second.proven.erase(id);
    range->second.unproven.erase(id);
    if (--range->second.held == 0) ranges_.erase(range);
  }
  open_.erase(it);
}

// Applies f at every level while keeping each parent's by_turn and by_waiting right. Their keys
// hold running, last_turn and the waiting count, so a sub-range's entries come out before f and go
// back after. Only ranges with something waiting are indexed. A sub-range with nothing waiting or
// running is erased, but level 0 never is. operator[] creates ranges that are missing, so f can
// work on them.
template <class F>
void HandshakeTurns::change(const Ranges& ranges, F&& f) {
  auto parted = [&](size_t level) {
    auto& within = ranges_[at_level(ranges, level - 1)];
    const std::string& name = ranges[level - 1];
    return std::pair<Range&, Range&>(within, ranges_[name]);
  };
  for (size_t level = 1; level <= ranges.size(); ++level) {
    auto [within, range] = parted(level);
    if (range.waiting.empty()) continue;
    within.by_turn.erase({range.running, range.last_turn, ranges[level - 1]});
    within.by_waiting.erase({range.waiting.size(), ranges[level - 1]});
  }
  for (size_t level = 0; level <= ranges.size(); ++level) f(ranges_[at_level(ranges, level)]);
  for (size_t level = ranges.size(); level >= 1; --level) {
    auto [within, range] = parted(level);
    if (!range.waiting.empty()) {
      within.by_turn.insert({range.running, range.last_turn, ranges[level - 1]});
      within.by_waiting.insert({range.waiting.size(), ranges[level - 1]});
    } else if (range.running == 0) {
      ranges_.erase(ranges[level - 1]);
    }
  }
}

// Queues the id for a turn; empty ranges or a known id return nullopt and change nothing. At
// most_waiting_, one waiting id is closed and returned, chosen widest level first. The fullest
// sub-range loses its lowest id if it is not the newcomer's and holds more. Otherwise, with two or
// more waiting sub-ranges, the newcomer's own range loses its lowest id. If no level picks one,
// nothing closes. Example: X waiting 2 and the newcomer's Y waiting 1, so X's lowest id closes.
std::optional<uint64_t> HandshakeTurns::wait(uint64_t id, const Ranges& ranges) {
  if (ranges.empty() || entries_.contains(id)) return std::nullopt;
  std::optional<uint64_t> closed;
  if (waiting() >= most_waiting_) {
    auto waiting_in = [&](const std::string& name) {
      auto it = ranges_.find(name);
      return it == ranges_.end() ? size_t{0} : it->second.waiting.size();
    };
    for (size_t level = 0; level < ranges.size() && !closed; ++level) {
      auto within = ranges_.find(at_level(ranges, level));
      if (within == ranges_.end() || within->second.by_waiting.empty()) break;
      const auto& [most, largest] = *within->second.by_waiting.rbegin();
      const size_t own = waiting_in(ranges[level]);
      if (largest != ranges[level] && most > own)
        closed = *ranges_.at(largest).waiting.begin();
      else if (within->second.by_waiting.size() > 1)
        closed = *ranges_.at(ranges[level]).waiting.begin();
    }
    // Removes it from waiting before the newcomer is added.
    if (closed) done(*closed);
  }
  entries_.emplace(id, Entry{ranges, false});
  change(ranges, [&](Range& range) { range.waiting.insert(id); });
  return closed;
}

// Gives a turn while running_ is under places_. Starting at everything, it steps into the
// sub-range with the least by_turn key, meaning the fewest running and then the earliest last
// turn. It stops at a range with no waiting sub-ranges and takes its lowest waiting id. Each range
// of that entry then gets the new turn count as last_turn.
std::optional<uint64_t> HandshakeTurns::next() {
  if (running_ >= places_) return std::nullopt;
  auto everything = ranges_.find(kEverything);
  if (everything == ranges_.end() || everything->second.waiting.empty()) return std::nullopt;
  const Range* range = &everything->second;
  while (!range->by_turn.empty()) range = &ranges_.at(std::get<2>(*range->by_turn.begin()));
  const uint64_t id = *range->waiting.begin();
  auto& entry = entries_.at(id);
  entry.running = true;
  ++running_;
  ++turns_given_;
  change(entry.ranges, [&](Range& r) {
    r.waiting.erase(id);
    ++r.running;
    r.last_turn = turns_given_;
  });
  return id;
}

// Ends a running turn, freeing a place for next(), or withdraws a waiting id; unknown ids are
// ignored. running is copied out so the lambda knows which count to undo.
void HandshakeTurns::done(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const bool running = it->second.running;
  change(it->second.ranges, [&](Range& r) {
    if (running) --r.running;
    else r.waiting.erase(id);
  });
  if (running) --running_;
  entries_.erase(it);
}

}  // namespace marrowvane_relay
