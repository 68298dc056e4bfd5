// The services' state that only the runtime thread touches: no locks. Another thread that
// needs a change here posts a command to the loop (`post`); tests call the handlers on their
// own thread while no loop runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/protocol/message.h"

namespace marrowvane::runtime {

// One computer's presence, for the notices that a computer came or went.
struct Presence {
  enum class Kind : uint8_t { Online, WentOffline, Announced };
  Kind kind = Kind::Online;
  std::string name;
  marrowvane_core::clock::Instant at{};
};
struct PresenceTable {
  std::map<std::string, Presence> peers;
  marrowvane_core::clock::Instant built{};
};

// The computer last told something, and what it was told.
template <class T>
struct Told {
  std::string peer;
  T value{};
};

struct RuntimeServices {
  PresenceTable presence;
  // What the desk was last told to show of this computer, and until when the note stays.
  std::optional<Told<uint8_t>> desk_note;
  std::optional<marrowvane_core::clock::Instant> desk_note_deadline;
  std::optional<marrowvane_core::clock::Instant> last_resume_attempt;
  // Since when an update waits for nothing to be going on.
  std::optional<marrowvane_core::clock::Instant> idle_since;
  // When a peer's request to look for an update was last taken.
  std::optional<marrowvane_core::clock::Instant> update_asked;
  // Per (computer, screen): when that computer was last told its screen is not watched here.
  std::map<std::pair<std::string, uint32_t>, marrowvane_core::clock::Instant> unwatched_streams;
  // The (peer, port) forward counts last seen and this computer's paths as last shared.
  std::map<std::pair<std::string, uint16_t>, uint64_t> forward_counts;
  std::optional<marrowvane_core::protocol::Paths> last_shared_paths;
};

}  // namespace marrowvane::runtime
