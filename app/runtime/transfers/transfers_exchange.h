// The transfers' part of the runtime record: the receiving side of this run, its staging folder,
// the staging folders being saved from, the hashes of files offered before and the end of the
// clipboard notice. Set up once by `transfers::start` before other threads see the record; the
// rest guards itself, each field under its own lock, taken alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/clipboard/clip_history.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/transfers/staging.h"
#include "core/async/locked.h"
#include "core/clock.h"
#include "core/transfer/chunks.h"
#include "core/transfer/incoming/incoming.h"

namespace marrowvane::runtime::transfers {

// A file offered before: its hash holds while its size and change time stay the same.
struct SharedFile {
  uint64_t size = 0;
  std::optional<int64_t> modified_ns;
  std::string hash;
};

struct Exchange {
  std::shared_ptr<marrowvane_core::transfer::incoming::Incoming> incoming;
  std::unique_ptr<staging::Staging> staging;
  // Staging sub-folders whose files a saving job is putting in place: tidying leaves them.
  marrowvane_core::async::Locked<std::vector<fs::path>> saving;
  marrowvane_core::async::Locked<std::map<fs::path, SharedFile>> shared_files;
  // Per peer: the hash of the plain text it last sent here or was sent from here.
  marrowvane_core::async::Locked<std::map<std::string, std::string>> last_text;
  // Per peer: the plain text it last sent here, the alternative of its formatted text.
  marrowvane_core::async::Locked<std::map<std::string, std::string>> text_in;
  // Per peer: the clipboard offer made to it last, served while it is current. A copy offered to
  // several peers has an offer for each, sharing the same buffers.
  marrowvane_core::async::Locked<std::map<std::string, marrowvane_core::transfer::OutgoingClipboard>> last_offer;
  // What this computer last put on its clipboard or offered.
  marrowvane_core::async::Locked<shared_clipboard::Placed> placed;
  // The peer's copy (peer, offer) asked for last: only it is put on the clipboard when it comes.
  marrowvane_core::async::Locked<std::optional<std::pair<std::string, uint64_t>>> newest_wanted;
  // Every copy exchanged or held back; each change ends by republishing its rows.
  marrowvane_core::async::Locked<clip_history::ClipHistory> history;
  // When the clipboard notice shown now goes; none for a transfer line.
  marrowvane_core::async::Locked<std::optional<marrowvane_core::clock::Instant>> notice_until;
};

}  // namespace marrowvane::runtime::transfers
