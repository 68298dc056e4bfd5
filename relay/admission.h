// Which connections the relay takes, decided in pure code; the server acts on the verdict.
//
// Connections count by address block, since addresses cost an attacker little where they come in
// blocks: an IPv6 /64 (what one host or one home is given) is one block, while an IPv4 address
// is a block of its own (a campus or carrier NAT puts many people behind one /24, and IPv4
// addresses are what cost). A block holds at most `per_block` connections.
//
// Blocks nest in wider ranges, which one holder gets whole: an IPv6 /64 in its /56 in its /48 in
// its /32, an IPv4 address in its /24 in its /16. When the server is full, the oldest connection
// that has not proven a key gives way (one of the newcomer's own block, or of a range holding more
// than the newcomer's at the widest level where the two part); else a newcomer takes a proven
// client's place from the range holding the most: among the widest ranges first, and within its
// own range level by level down to its block, the first level where its range holds less than its
// share of the places there and at least two fewer than the largest. The place goes from the
// newest client of the largest block within the largest range. However many keys or blocks one
// range brings, it cannot keep everyone else out.
//
// Proving a key costs the server a TLS handshake first, which `HandshakeTurns` shares out.
//
// Not thread-safe: the server's event loop alone touches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace marrowvane_relay {

// The ranges an address counts in, widest first; the last is its block:
// {"198.51.0.0/16", "198.51.100.0/24", "198.51.100.7"},
// {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:200::/56", "2001:db8:1:2::/64"}.
using Ranges = std::vector<std::string>;
Ranges address_ranges(const marrowvane_transport::SocketAddr& address);

class Admission {
 public:
  Admission(size_t most, size_t per_block) : most_(most), per_block_(per_block) {}

  struct Verdict {
    enum class Kind {
      Take,       // take the newcomer, after cutting `cut` when there is one
      BlockFull,  // its block holds `per_block` already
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
  const Range* find(const std::string& range) const;
  // Whether the oldest of `unproven` gives way to a newcomer from `ranges`.
  bool gives_way(const std::set<uint64_t>& unproven, const Ranges& ranges) const;
  // The newest proven client of the largest block within `range`, by the largest range at each
  // level on the way down.
  std::optional<uint64_t> newest_proven_within(const std::string& range) const;

  size_t most_, per_block_;
  // Ids grow with each connection, so every order by id is by age.
  std::map<uint64_t, Open> open_;
  // Every range with a connection, and "" for everything.
  std::map<std::string, Range> ranges_;
};

// Turns at the work of TLS handshakes, of which `places` run at once (a handshake waiting for
// its client holds none). A free place goes to the range running the fewest, among the widest
// ranges first and then level by level down to a block, the one whose last turn is the longest
// ago among equals (a range new here first), and within the block to its oldest connection:
// ranges take turns as they share the places, so a newcomer from a range with nothing running is
// served next however many a flood from elsewhere has waiting, and many computers of one range
// with nobody else asking are all served in turn. Once `most_waiting` wait, a newcomer takes the
// turn of the oldest waiting connection of the range with the most waiting, at the widest level
// where another range than the newcomer's waits, or of its own range when that waits as many: from a
// block alone in waiting, nothing is closed.
class HandshakeTurns {
 public:
  HandshakeTurns(size_t places, size_t most_waiting) : places_(places), most_waiting_(most_waiting) {}

  // A connection that wants its handshake. Gives the waiting connection to close for it, which is
  // forgotten here already; none when nobody gives way.
  std::optional<uint64_t> wait(uint64_t id, const Ranges& ranges);
  // The connection whose handshake starts now, holding a place; none while every place is held
  // or nobody waits.
  std::optional<uint64_t> next();
  // Forgets a connection, waiting or running, whose place goes to the next; nothing for one
  // already forgotten.
  void done(uint64_t id);

  size_t running() const { return running_; }
  size_t waiting() const { return entries_.size() - running_; }

 private:
  struct Entry {
    Ranges ranges;
    bool running = false;
  };
  struct Range {
    size_t running = 0;
    // When it was last given a place, counted in places given.
    uint64_t last_turn = 0;
    // Of the whole range, oldest first.
    std::set<uint64_t> waiting;
    // The ranges one level narrower with connections waiting: by places running and then by their
    // last turn, the next to be served first; and by how many wait, the most last.
    std::set<std::tuple<size_t, uint64_t, std::string>> by_turn;
    std::set<std::pair<size_t, std::string>> by_waiting;
  };
  // Changes each range `ranges` count in, keeping their places in the orders of the ranges
  // around them; ranges left with nothing are forgotten.
  template <class F>
  void change(const Ranges& ranges, F&& f);

  size_t places_, most_waiting_;
  size_t running_ = 0;
  uint64_t turns_given_ = 0;
  std::map<uint64_t, Entry> entries_;
  // Every range with a connection, and "" for everything.
  std::map<std::string, Range> ranges_;
};

}  // namespace marrowvane_relay
