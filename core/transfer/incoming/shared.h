// The state behind an `Incoming` handle, and the finishing and settling steps every operation
// ends in. Internal to the receiving side (incoming*.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/transfer/incoming/host.h"
#include "core/transfer/incoming/incoming.h"
#include "core/transfer/reassembler.h"
#include "core/transfer/space.h"

namespace marrowvane_core::transfer::incoming {

inline constexpr std::string_view kTarget = "marrowvane_core::transfer::incoming";

using SendKey = std::pair<std::string, uint64_t>;

struct State {
  explicit State(std::function<void(writer::Written)> on_written) : reassembler(std::move(on_written)) {}
  Reassembler reassembler;
  std::optional<clock::Instant> last_progress;
  std::map<SendKey, FileSet> sets;
  // The sends that came as file offers.
  std::set<SendKey> file_sends;
};

struct Shared {
  Shared(fs::path partial_folder, std::string local, clock::Duration every,
         std::function<void(writer::Written)> on_written)
      : partial_files(std::move(partial_folder)),
        local_name(std::move(local)),
        progress_every(every),
        state(std::move(on_written)) {}

  // The installed host, or Nobody.
  Host& host();

  PartialFiles partial_files;
  const std::string local_name;
  const clock::Duration progress_every;
  std::mutex mutex;
  State state;  // guarded by mutex

  std::mutex host_mutex;  // guards installing the host only
  std::unique_ptr<Host> installed;
  std::atomic<Host*> host_ptr{nullptr};
};

// The cancel message of a send's kind.
protocol::Message cancel_message(bool file_send, uint64_t seq, uint16_t item, std::string reason);

// Acts on one outcome of an arriving item. Called without the lock.
void finish_incoming(Shared& s, const std::string& peer, uint64_t seq, uint16_t item, Outcome outcome);
// Books one file item as saved or failed in its set; hands the set over when none is pending.
void settle_incoming(Shared& s, const std::string& peer, uint64_t seq, uint16_t item,
                     std::optional<std::pair<fs::path, std::string>> saved, std::optional<std::string> failure);

}  // namespace marrowvane_core::transfer::incoming
