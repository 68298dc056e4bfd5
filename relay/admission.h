// Which connections the relay takes, decided in pure code; the server acts on the verdict.
//
// Connections count by address block, since addresses cost an attacker little where they come in
// blocks: an IPv6 /64 (what one host or one home is given) is one block, while an IPv4 address
// is a block of its own (a campus or carrier NAT puts many people behind one /24, and IPv4
// addresses are what cost). A block holds at most `per_block` connections. When the server is
// full, the oldest connection that has not proven a key gives way (one of the newcomer's own
// block or of a block holding more); else a newcomer whose block holds less than its share of
// the server, and less than the largest block, takes the place of that block's newest client:
// however many proven keys a few blocks bring, they cannot keep everyone else out.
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

#include "transport/transport.h"

namespace marrowvane_relay {

// The block an address counts in: "198.51.100.7", "2001:db8:1:2::/64".
std::string address_block(const marrowvane_transport::SocketAddr& address);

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
    // The block `cut` belongs to.
    std::string cut_block;
  };
  // What to do with a newcomer from `block`. Changes nothing: the caller reports what it did.
  Verdict decide(const std::string& block) const;

  void opened(uint64_t id, const std::string& block);
  void proven(uint64_t id);
  // Forgets a connection; nothing for one already forgotten.
  void closed(uint64_t id);

  size_t open() const { return open_.size(); }
  size_t held(const std::string& block) const;

 private:
  struct Open {
    std::string block;
    bool proven = false;
  };
  struct Block {
    size_t held = 0;
    std::set<uint64_t> proven, unproven;  // oldest first
  };

  size_t most_, per_block_;
  // Ids grow with each connection, so every order by id is by age.
  std::map<uint64_t, Open> open_;
  std::set<uint64_t> unproven_;
  std::map<std::string, Block> blocks_;
  // Blocks by how many connections they hold, the largest last.
  std::set<std::pair<size_t, std::string>> by_held_;
};

}  // namespace marrowvane_relay
