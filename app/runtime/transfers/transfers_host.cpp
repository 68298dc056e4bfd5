// The transfers family (transfers.h): the receiving side of this run and the host through which
// it reaches the runtime. The host holds the record only weakly, so the core's receiving side,
// which keeps its host for the life of the process, never keeps the runtime alive; once the
// runtime is gone every operation takes a quiet fallback.
#include <fmt/format.h>

#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "app/runtime/transfers/transfers_exchange.h"
#include "core/async/pool.h"
#include "core/identity.h"
#include "core/transfer/space.h"

namespace marrowvane::runtime::transfers {

namespace {

namespace incoming = mc::transfer::incoming;
// Passed to incoming::Incoming as its third argument in start, once per receiving side; 100 ms.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Renders an mc::Error with the alternate "{:#}" spec, the same form the log lines use, so host
// methods can hand a failure back as one plain string.
std::string chain(const mc::Error& e) { return fmt::format("{:#}", e); }

// Every method first locks the weak record and takes a quiet fallback when it is gone: sends and
// notes are dropped, a name falls back to the short identity, and new_staging reports that the app
// is closing.
class RuntimeHost final : public incoming::Host {
 public:
  explicit RuntimeHost(std::weak_ptr<SharedState> state) : state_(std::move(state)) {}

  void send(const std::string& peer, mc::protocol::Message message) override {
    if (auto s = state_.lock(); s && s->net) s->net->peers().send(peer, std::move(message));
  }
  // Without the record the peer is still named, by the short form of its identity.
  std::string name(const std::string& peer) override {
    if (auto s = state_.lock()) return peer_name(*s, peer);
    return std::string(mc::identity::short_(peer));
  }
  // Byte counts become mebibytes by dividing by 1048576: for example 5242880 of 10485760 bytes
  // reads "5.0 MB of 10.0 MB".
  void progress(const std::string& peer, const std::string&, uint64_t received, uint64_t total) override {
    auto s = state_.lock();
    if (!s) return;
    shared_clipboard::set_transfer_line(*s, fmt::format("Receiving from {}: {:.1f} MB of {:.1f} MB", peer_name(*s, peer),
                                                        static_cast<double>(received) / 1048576.0,
                                                        static_cast<double>(total) / 1048576.0));
  }
  // Records the failure in the history and drops the status transfer line, so a failed item leaves
  // no stale "Receiving" text behind.
  void failed(const std::string& peer, uint64_t seq, uint16_t item, const std::string& text) override {
    auto s = state_.lock();
    if (!s) return;
    mc::log::debug(kTransfersLog, "item {} of {} from {} failed: {}", item, seq, mc::identity::short_(peer), text);
    note_receive_failed(*s, peer, seq, item, text);
    shared_clipboard::remove_transfer_line(*s);
  }
  void arrived(const std::string& peer, uint64_t seq, uint16_t item, mc::protocol::ClipItem clip,
               std::vector<uint8_t> bytes) override {
    auto s = state_.lock();
    if (!s) return;
    // Placing runs on the Clipboard lane of the blocking pool, not on the caller's thread; the job
    // captures the strong pointer, so the record stays alive until the item is placed even if the
    // runtime is closing meanwhile.
    mc::async::run_blocking(mc::async::Lane::Clipboard, [s, peer, seq, item, clip = std::move(clip), bytes = std::move(bytes)]() mutable {
      shared_clipboard::place_item(*s, peer, seq, item, clip, std::move(bytes));
    });
  }
  // There are three ways to fail: no record, no staging area, or the new folder cannot be made. On
  // success the optional is always engaged.
  tl::expected<std::optional<fs::path>, std::string> new_staging() override {
    auto s = state_.lock();
    if (!s) return tl::unexpected(std::string("the app is closing"));
    if (!s->exchange->staging) return tl::unexpected(std::string("there is no folder to gather received files in"));
    auto folder = staging::new_folder(*s->exchange->staging);
    if (!folder) return tl::unexpected(chain(folder.error()));
    return std::optional<fs::path>(*folder);
  }
  tl::expected<fs::path, std::string> keep_file(const std::optional<fs::path>& folder, const std::string& name,
                                                fs::path file) override {
    // With no folder for the set, the file stays where it already is and its own path is the
    // result.
    if (!folder) return file;
    auto kept = staging::save_file(*folder, name, file, false);
    if (!kept) return tl::unexpected(chain(kept.error()));
    return *kept;
  }
  // Needs no record, so it keeps working while the runtime closes.
  std::optional<uint64_t> free_space(const fs::path& folder) override { return mc::transfer::space::free_space(folder); }
  void files_settled(const std::string& peer, uint64_t seq, incoming::FileSet set) override {
    auto s = state_.lock();
    if (!s) return;
    std::optional<fs::path> entry = set.folder;
    // On the list before the job starts, so a tidying meanwhile keeps the folder.
    if (entry) s->exchange->saving.lock()->push_back(*entry);
    // Saving runs on the Files lane; save_received_files removes the entry pushed above from the
    // saving list once it is done.
    mc::async::run_blocking(mc::async::Lane::Files, [s, peer, seq, set = std::move(set), entry]() mutable {
      save_received_files(*s, peer, seq, std::move(set), std::move(entry));
    });
  }

 private:
  // Weak, so this host, which the receiving side keeps for the life of the process, never keeps
  // the runtime alive.
  std::weak_ptr<SharedState> state_;
};

}  // namespace

std::shared_ptr<Exchange> make_exchange() { return std::make_shared<Exchange>(); }

// Without a staging folder, exchange.incoming stays null, and on_file_offer, on_peer_gone and
// on_peer_back then take their zero-count fallbacks.
void start(SharedState& s, std::optional<fs::path> staging_dir) {
  if (!staging_dir) {
    mc::log::warn(kTransfersLog, "there is no folder to gather received files in: files cannot be received");
    return;
  }
  auto& exchange = *s.exchange;
  // Partly received files are gathered under "partial" inside the staging folder. The host is
  // attached last, once staging exists for new_staging to use.
  exchange.staging = std::make_unique<staging::Staging>(*staging_dir);
  exchange.incoming = std::make_shared<incoming::Incoming>(*staging_dir / "partial", "this computer", kProgressEvery);
  // weak_from_this only yields a live pointer when the record is owned by a shared_ptr.
  exchange.incoming->set_host(std::make_unique<RuntimeHost>(s.weak_from_this()));
}


}  // namespace marrowvane::runtime::transfers
