// The receiving side of clipboard and file transfers: one per running core. Offers enter through
// `receive` (items of a clipboard offer the runtime chose) and `file_offer`; chunks, cancels and
// departures follow; everything that leaves goes through the installed `Host`.
//
// Threads: every operation may be called from the runtime thread; the writer thread reports
// through its callback; `sends_arriving` and `gathering` from any thread. One mutex guards all
// changing state, and the host is never called with it held. The writer's callback holds only a
// weak reference, so the receiving side ends when its last handle goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/sync.h"
#include "core/clock.h"
#include "core/protocol/clipboard.h"
#include "core/transfer/incoming/host.h"
#include "core/transfer/space.h"

namespace marrowvane_core::transfer::incoming {

// Limits on what one peer may have on its way here.
inline constexpr size_t kMaxSendsPerPeer = 16;
inline constexpr uint64_t kMaxFilesPerPeer = 1'000;
inline constexpr uint64_t kMaxBytesPerPeer = uint64_t{1} << 40;
inline constexpr uint64_t kFreeSpaceReserve = uint64_t{1} << 30;
// Entries of one file offer looked at, and its bytes.
inline constexpr size_t kMaxFileOfferEntries = 200;
inline constexpr uint64_t kMaxFileOfferBytes = uint64_t{1} << 40;

// What a peer's cancel meant.
enum class CancelFor : uint8_t {
  // An incoming item was stopped.
  Incoming = 0,
  // Not an incoming item: the cancel concerns one of this computer's sends.
  OurSend = 1,
  // The sender gave up on an item that is no longer here: nothing to do.
  Nothing = 2,
};

struct Shared;

class Incoming {
 public:
  Incoming(fs::path partial_folder, std::string local_name, clock::Duration progress_every);

  // Only the first host takes effect; a later one is dropped with a warning.
  void set_host(std::unique_ptr<Host> host);

  // Registers the chosen items of an offer and asks for each; file items beyond the limits
  // are turned down. `held`: files of a clipboard offer already here, not fetched again.
  void receive(const std::string& peer, uint64_t seq, bool files,
               const std::vector<std::pair<uint16_t, protocol::ClipItem>>& items,
               const std::optional<fs::path>& folder, const std::map<uint16_t, Held>& held);
  // A file offer: the files accepted and asked for (0 for none, or no staging folder).
  uint64_t file_offer(const std::string& peer, uint64_t seq, const std::vector<protocol::ClipItem>& items);

  void on_chunk(const std::string& peer, protocol::Blob blob, async::Permit permit);
  // A chunk that may not be taken any more: its item fails with the reason.
  void refuse_chunk(const std::string& peer, protocol::Blob blob, const std::string& reason);
  void sender_done(const std::string& peer, uint64_t seq, uint16_t item);
  CancelFor cancelled(const std::string& peer, uint64_t seq, uint16_t item, const std::string& reason,
                      std::optional<bool> from_sender);
  // A newer clipboard offer from the peer: its older clipboard items go (file sends stay).
  std::vector<std::pair<uint64_t, uint16_t>> clipboard_replaced(const std::string& peer);
  // The staging folders of the sets being gathered, for tidying around.
  std::vector<fs::path> gathering() const;
  // The peer of every file send arriving, once per send.
  std::vector<std::string> sends_arriving() const;

  // The peer went away: file sends that can resume are parked; gives the items still to come.
  uint64_t interrupted(const std::string& peer, bool resumable);
  // The peer is back: parked files carry on; gives the FileResume messages sent.
  size_t resume(const std::string& peer, bool resumable);
  // Gives up stalled items.
  void expire(clock::Instant now);

  PartialFiles& partial_files();

  // Tests: ends the writer thread as a thread that died would.
  void end_writer_for_testing();

 private:
  std::shared_ptr<Shared> shared_;
};

// Removes a finished or unwanted file; one already gone is no failure.
void delete_file(const fs::path& path);

}  // namespace marrowvane_core::transfer::incoming
