/*
 * Builds the receiving side's shared state and routes the writer's reports back into the
 * reassembler, installs the host once, and supplies the default host's answers and the cancel
 * message for each kind of send.
 */
#include "core/transfer/incoming/incoming.h"

#include "core/identity.h"
#include "core/log.h"
#include "core/transfer/incoming/shared.h"
#include "core/transfer/writer.h"

namespace marrowvane_core::transfer::incoming {

std::string Nobody::name(const std::string& peer) { return std::string(identity::short_(peer)); }

std::optional<uint64_t> Nobody::free_space(const fs::path& folder) { return space::free_space(folder); }

// The acquire load pairs with set_host's release store, so an installed host is seen fully built;
// until then a static Nobody answers.
Host& Shared::host() {
  static Nobody nobody;
  Host* h = host_ptr.load(std::memory_order_acquire);
  return h ? *h : nobody;
}

protocol::Message cancel_message(bool file_send, uint64_t seq, uint16_t item, std::string reason) {
  if (file_send) return protocol::body::FileCancel{seq, item, std::move(reason), false};
  return protocol::body::ClipboardCancel{seq, item, std::move(reason), false};
}

// Shared owns the writer callback, so the callback holds only a weak reference to avoid a cycle. A
// report arriving before self is filled, or after Shared is gone, finds nothing and is dropped.
Incoming::Incoming(fs::path partial_folder, std::string local_name, clock::Duration progress_every) {
  // The writer reports through a weak reference filled in once the state exists.
  auto self = std::make_shared<std::weak_ptr<Shared>>();
  shared_ = std::make_shared<Shared>(std::move(partial_folder), std::move(local_name), progress_every,
                                     [self](writer::Written report) {
                                       auto s = self->lock();
                                       if (!s) return;
                                       const std::string peer = report.peer;
                                       const uint64_t seq = report.seq;
                                       const uint16_t item = report.item;
                                       std::optional<Outcome> outcome;
                                       {
                                         std::lock_guard lock(s->mutex);
                                         outcome = s->state.reassembler.written(std::move(report));
                                       }
                                       // A report that needs no action gives no outcome.
                                       if (outcome) finish_incoming(*s, peer, seq, item, std::move(*outcome));
                                     });
  *self = shared_;
}

// A separate host_mutex guards installation. A second host is destroyed on return, and the first
// stays.
void Incoming::set_host(std::unique_ptr<Host> host) {
  std::lock_guard lock(shared_->host_mutex);
  if (shared_->installed) {
    log::warn(kTarget, "incoming transfers already have a host");
    return;
  }
  shared_->installed = std::move(host);
  shared_->host_ptr.store(shared_->installed.get(), std::memory_order_release);
}

PartialFiles& Incoming::partial_files() { return shared_->partial_files; }

void Incoming::end_writer_for_testing() {
  std::lock_guard lock(shared_->mutex);
  shared_->state.reassembler.writer().end_thread_for_testing();
}

// Warnings are logged under this side's target.
void delete_file(const fs::path& path) { writer::delete_file_warning_as(path, kTarget); }

}  // namespace marrowvane_core::transfer::incoming
