// Which connections the relay takes, decided in pure code; the server acts on the verdict.
//
// Connections count by address block, since addresses cost an attacker little where they come in
// blocks: an IPv6 /64 (what one host or one home is given) is one block, while an IPv4 address
// is a block of its own (a campus or carrier NAT puts many people behind one /24, and IPv4
// addresses are what cost). A block holds at most `per_block` connections.
//
// Blocks nest in wider ranges, which one holder gets whole: an IPv6 /64 in its /56 in its /48,
// an IPv4 address in its /24. When the server is full, the oldest connection that has not proven
// a key gives way (one of the newcomer's own block, or of a range holding more than the
// newcomer's at the widest level where the two part); else a newcomer takes a proven client's
// place from the range holding the most: among the widest ranges first, and within its own range
// level by level down to its block, the first level where its range holds less than its share of
// the places there and at least two fewer than the largest. The place goes from the newest client
// of the largest block within the largest range. However many keys or blocks one range brings, it
// cannot keep everyone else out.
//
// Proving a key costs the server a TLS handshake first. While many connections are proving theirs,
// a range (an IPv6 /48, an IPv4 /24) that is proving two or more and at least its share of them
// takes no further one until some are done: a flood of handshakes from one range cannot hold up
// everyone else's.
//
// Not thread-safe: the server's event loop alone touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace marrowvane_relay {

// The ranges an address counts in, widest first; the last is its block:
// {"198.51.100.0/24", "198.51.100.7"},
// {"2001:db8:1::/48", "2001:db8:1:200::/56", "2001:db8:1:2::/64"}.
using Ranges = std::vector<std::string>;
Ranges address_ranges(const marrowvane_transport::SocketAddr& address);

class Admission {
 public:
  Admission(size_t most, size_t per_block) : most_(most), per_block_(per_block) {}

  struct Verdict {
    enum class Kind {
      Take,       // take the newcomer, after cutting `cut` when there is one
      BlockFull,  // its block holds `per_block` already
      Proving,    // its range is proving more keys at once than its share
      Full,       // no room, and none the newcomer may claim
    };
    Kind kind = Kind::Take;
    std::optional<uint64_t> cut;
    bool cut_proven = false;
    // For a proven `cut`: the range its place was taken from, and the newcomer's range it went
    // to, at the level where the two were weighed.
    std::string cut_range, for_range;
  };
  // What to do with a newcomer from these ranges. Changes nothing: the caller reports what it did.
  Verdict decide(const Ranges& ranges) const;

  void opened(uint64_t id, const Ranges& ranges);
  void proven(uint64_t id);
  // Forgets a connection; nothing for one already forgotten.
  void closed(uint64_t id);

  size_t open() const { return open_.size(); }
  // Connections from a range or block, by its name.
  size_t held(const std::string& range) const;

 private:
  struct Open {
    Ranges ranges;
    bool proven = false;
  };
  struct Range {
    size_t held = 0;
    // Of the whole range, oldest first.
    std::set<uint64_t> proven, unproven;
    // The ranges one level narrower within it by how many connections they hold, the largest last.
    std::set<std::pair<size_t, std::string>> by_held;
  };
  // The range a connection counts in at `level`, where level 0 is everything.
  static const std::string& at_level(const Ranges& ranges, size_t level);
  const Range* find(const std::string& range) const;
  // Whether the oldest of `unproven` gives way to a newcomer from `ranges`.
  bool gives_way(const std::set<uint64_t>& unproven, const Ranges& ranges) const;
  // The newest proven client of the largest block within `range`, by the largest range at each
  // level on the way down.
  std::optional<uint64_t> newest_proven_within(const std::string& range) const;

  // From this many connections proving their keys in all, ranges are held to their share of them.
  static constexpr size_t kBusyProving = 256;

  size_t most_, per_block_;
  // The widest ranges with a connection still proving its key.
  size_t proving_ranges_ = 0;
  // Ids grow with each connection, so every order by id is by age.
  std::map<uint64_t, Open> open_;
  // Every range with a connection, and "" for everything.
  std::map<std::string, Range> ranges_;
};

}  // namespace marrowvane_relay
