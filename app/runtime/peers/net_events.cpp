// The loop family (loop.h). What the network reports: endpoint and relay state, sightings,
// computers coming and going, pairing questions, trust lists, and peers' messages and frames.
#include <chrono>

#include "app/instance.h"
#include "app/runtime/history/connection_history.h"
#include "app/runtime/loop.h"
#include "app/runtime/peers/message_routes.h"
#include "app/runtime/peers/peer_sessions.h"
#include "app/runtime/paths.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "core/async/pool.h"
#include "core/identity.h"

namespace marrowvane::runtime {

namespace {

using marrowvane_net::NetEvent;
using Kind = mc::protocol::Message::Kind;
namespace log = mc::log;

// Frames for a screen nobody watches are answered at most this often.
constexpr auto kNotWatchingGap = std::chrono::seconds(2);

// Frames of a screen this computer does not watch: one entry and one "Not watching." per screen
// every 2 s at most.
void video_frame(SharedState& s, NetEvent::VideoFrame& e) {
  const uint32_t monitor = e.frame.monitor;
  if (screens::is_watched(s, e.from, monitor)) return screens::on_watched_frame(s, std::move(e));
  bool tell = false;
  {
    auto* table = &s.services.unwatched_streams;
    auto key = std::make_pair(e.from, monitor);
    auto it = table->find(key);
    if (it == table->end() || s.now() - it->second >= kNotWatchingGap) {
      (*table)[key] = s.now();
      tell = true;
    }
  }
  if (tell && s.net)
    s.net->peers().send(e.from, mc::protocol::Message(mc::protocol::Message::MirrorStop{monitor, "Not watching.", false}));
}

// Returns whether the view is to be marked.
bool peer_message(SharedState& s, NetEvent::Message& e) {
  // Messages from computers that are not connected (any longer) change nothing.
  if (!s.net || !s.net->peers().is_connected(e.from)) return false;
  return route_peer_message(s, e.from, e.message);
}

void save_blocked(SharedState& s, const std::string& id) {
  log::info(kTarget, "blocked list changed for {}", mc::identity::short_(id));
  std::optional<mc::config::Snapshot> snapshot;
  {
    auto config = s.config.lock();
    config->blocked = *s.blocked->read();
    snapshot.emplace(config->snapshot());
  }
  if (auto saved = snapshot->save(); !saved)
    log::error("marrowvane::runtime::pairing", "saving config failed: {:#}", saved.error());
  s.feed.status.lock()->pair_requests.erase(id);
}

// Where a copy's pairing questions can be answered, as its log says. A window copy has the
// question on screen; a served core is answered by a window of another process; a copy without a
// window or a socket cannot answer at all.
std::string answer_hint(const SharedState& s) {
  if (s.with_window.load()) return {};
  if (s.feed.serving.load()) return "; answer it in a window: marrowvane --connect";
  return "; this copy runs without a window and cannot answer it: quit it and start marrowvane with its window "
         "(or with --serve, then answer with marrowvane --connect), and let the other computer ask again";
}

// A headless copy leaves its questions beside its lock, so that a second start can tell why no
// window comes and what is waiting.
void note_questions_for_second_start(SharedState& s) {
  if (s.with_window.load() || s.feed.serving.load() || !s.net) return;
  const auto folder = mc::config::Config::dir();
  if (!folder) return;
  std::vector<std::string> lines;
  {
    auto status = s.feed.status.lock();
    for (const auto& [id, asked] : status->pair_requests) {
      if (asked.first.introduced_by) continue;
      lines.push_back(fmt::format("{} ({}) asks to be let in; both computers show the words \"{}\".", asked.first.name,
                                  mc::identity::short_(id), mc::identity::pairing_words(s.net->id(), id)));
    }
  }
  // Off the runtime's thread, in the order asked: the aside thread runs its jobs one by one, so an
  // older note never lands over a newer one, and the stop waits for it before the note is removed.
  mc::async::run_aside(
      [folder = std::move(*folder), lines = std::move(lines)] { instance::note_waiting_questions(folder, lines); });
}

}  // namespace

void handle_net_event(SharedState& s, NetEvent event) {
  bool mark = true;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NetEvent::Listening>) {
          s.feed.status.lock()->endpoint = std::make_pair(e.id, e.port);
        } else if constexpr (std::is_same_v<E, NetEvent::NetworkFailed>) {
          s.feed.status.lock()->net_error = e.error;
        } else if constexpr (std::is_same_v<E, NetEvent::RelayStatus>) {
          s.feed.status.lock()->relay = std::make_pair(e.relay, e.connected);
        } else if constexpr (std::is_same_v<E, NetEvent::Sighted>) {
          auto status = s.feed.status.lock();
          auto& slot = status->discovered[e.discovered.id];
          mark = !(slot.first == e.discovered);
          slot = {e.discovered, s.wall_ms()};
        } else if constexpr (std::is_same_v<E, NetEvent::Connected>) {
          peer_connected(s, e);
        } else if constexpr (std::is_same_v<E, NetEvent::Disconnected>) {
          mark = peer_disconnected(s, e);
        } else if constexpr (std::is_same_v<E, NetEvent::PathChanged>) {
          path_changed(s, e);
        } else if constexpr (std::is_same_v<E, NetEvent::AuthFailed>) {
          // Turned away as not paired: the account may know that computer by now.
          if (e.recheck && s.account)
            if (auto ex = runtime_handle(s)) s.account->sync_if_due(s, *ex, account_sync::kSyncWhileMissing);
          connection_history::note_failure(s, e.id, e.name, mc::history::Ending::Refused, e.text);
          s.feed.status.lock()->auth_failures[e.id] = ipc::AuthFailure{e.name, {e.text, e.by_us}, s.wall_ms()};
        } else if constexpr (std::is_same_v<E, NetEvent::QuestionAsked>) {
          // Only a window answers; a core without one would otherwise keep the asker waiting
          // in silence.
          if (s.net)
            log::info(kTarget, "{} ({}) asks to be let in; both computers show the words \"{}\"{}", e.label,
                      mc::identity::short_(e.id), mc::identity::pairing_words(s.net->id(), e.id), answer_hint(s));
          s.feed.status.lock()->pair_requests[e.id] = {mc::net::Asker{e.label, e.platform, e.vouched_by}, s.wall_ms()};
          note_questions_for_second_start(s);
        } else if constexpr (std::is_same_v<E, NetEvent::QuestionWithdrawn>) {
          s.feed.status.lock()->pair_requests.erase(e.id);
          note_questions_for_second_start(s);
        } else if constexpr (std::is_same_v<E, NetEvent::ConfirmationWait>) {
          auto status = s.feed.status.lock();
          if (e.waiting)
            status->confirming[e.id] = {mc::net::Asker{e.name, {}, std::nullopt}, s.wall_ms()};
          else
            mark = status->confirming.erase(e.id) > 0;
        } else if constexpr (std::is_same_v<E, NetEvent::Paired>) {
          // A record that changed, as it may at a reconnection, is no new pairing.
          if (e.new_pairing) log::info(kTarget, "paired with {} ({})", e.record.name, mc::identity::short_(e.id));
          pairing::save_forgotten(s);
          if (s.net) s.net->dials().retry(e.id);
        } else if constexpr (std::is_same_v<E, NetEvent::Unpaired>) {
          peer_unpaired(s, e.id);
        } else if constexpr (std::is_same_v<E, NetEvent::BlockedChanged>) {
          save_blocked(s, e.id);
        } else if constexpr (std::is_same_v<E, NetEvent::ForgottenChanged>) {
          pairing::save_forgotten(s);
        } else if constexpr (std::is_same_v<E, NetEvent::MismatchChanged>) {
          // A mismatch that cleared is no failed connection.
          if (s.net && s.net->dials().mismatched().contains(e.id))
            connection_history::note_failure(s, e.id, peer_name(s, e.id), mc::history::Ending::Mismatch,
                                             "it runs a version this one cannot talk to");
        } else if constexpr (std::is_same_v<E, NetEvent::Message>) {
          mark = peer_message(s, e);
        } else if constexpr (std::is_same_v<E, NetEvent::Blob>) {
          mark = false;
          shared_clipboard::on_chunk(s, std::move(e), s.net ? s.net->peers().sharing_stopped() : std::nullopt);
        } else if constexpr (std::is_same_v<E, NetEvent::VideoFrame>) {
          mark = false;
          video_frame(s, e);
        } else if constexpr (std::is_same_v<E, NetEvent::TunnelsChanged>) {
          log::debug(kTarget, "{} {} sending its internet traffic through this computer", peer_name(s, e.id),
                     e.open ? "is" : "stopped");
          routing::refresh_stats(s);
        } else if constexpr (std::is_same_v<E, NetEvent::LinkInDoubt>) {
          // The View reads the session's own flag; the streams keep going by the path.
          log::debug(kTarget, "the link to {} {}", peer_name(s, e.id), e.in_doubt ? "is being proved" : "answered in time");
        }
      },
      event.value);
  if (mark) changed(s);
}

}  // namespace marrowvane::runtime
