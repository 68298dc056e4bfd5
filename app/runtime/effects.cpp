// The engine step family (step.h). Carrying out an engine step's effects: messages to peers, cursor
// work (dropped when a later step already had its say), injected input, and commands for the loop.
#include <chrono>

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "core/log.h"
#include "platform/overlay.h"

namespace marrowvane::runtime {

namespace {

using Kind = mc::protocol::Message::Kind;
using mc::engine::Injected;
namespace log = mc::log;

// Clipboard text is noted for the peer before sending. Enter and Leave notices are kept in step
// order for each peer. A notice from an older step is dropped, so a late step cannot undo a newer
// one.
void send_message(SharedState& s, uint64_t step, std::string to, mc::protocol::Message message) {
  std::optional<std::string> clip;
  if (auto* text = message.get_if<Kind::Clipboard>()) {
    shared_clipboard::note_peer_clipboard(s, to, *text);
    // The text is copied before the message is moved into the send, so that note_copy_sent can
    // record afterwards whether it got through.
    clip = *text;
  }
  bool sent = false;
  const Kind kind = message.kind();
  if (kind != Kind::Enter && kind != Kind::Leave) {
    // Without a network this stays false, and the drop is logged below.
    sent = s.net && s.net->peers().send(to, std::move(message));
  } else {
    // Takes the pointer's locks together. The marks lock is let go as soon as the stamp is
    // updated, and the engine lock before anything is sent.
    auto held = s.pointer.lock_together();
    uint64_t& last = (*held.marks)->pointer_notices[to];
    // An equal step passes. With last at 7, a notice from step 5 is dropped and one from step 7 is
    // sent. A dropped notice returns before the desk peers and the drop log are touched.
    if (step < last) {
      log::debug("marrowvane::runtime::driving", "not telling {} the pointer {}: a later step has", to,
                 kind == Kind::Enter ? "arrived" : "left");
      return;
    }
    last = step;
    held.marks.reset();
    auto& sharing = *held.screen_sharing;
    std::optional<std::string> leave_to;
    // A picture drive ends on any Enter, or on a Leave sent to the peer holding it. Typing on the
    // picture then stops, and the platform learns whether typing still goes somewhere.
    if (sharing->picture_drive && (kind == Kind::Enter || *sharing->picture_drive == to)) {
      std::string drive = std::move(*sharing->picture_drive);
      sharing->picture_drive.reset();
      if (auto& e = **held.engine) {
        e->on_picture = false;
        e->type_on_picture(std::nullopt, false);
        s.platform->set_typing_on_picture(e->typing_to.has_value());
      }
      // Another peer that held the drive gets a Leave of its own, sent first. With the drive at
      // "B" and Enter to "A", "B" gets Leave, then "A" gets Enter.
      if (drive != to) leave_to = std::move(drive);
    }
    held.engine.reset();
    if (s.net) {
      if (leave_to) s.net->peers().send(*leave_to, mc::protocol::Message(mc::protocol::Message::Leave{}));
      sent = s.net->peers().send(to, std::move(message));
    }
  }
  // The peer leaves the desk list even when the Leave could not be sent.
  if (kind == Kind::Leave) s.feed.status.lock()->desk_peers.erase(to);
  if (!sent) log::debug(kTarget, "dropping message for disconnected peer {}", to);
  if (clip) shared_clipboard::note_copy_sent(s, to, *clip, sent);
}

// Carries out one injected input. A non-move input made while the lock screen is shown is counted
// as a visit by the peer driving this computer. With the login window in front, it also wakes the
// display at most once a second.
void inject(SharedState& s, const Injected& input) {
  const bool pointer_move =
      std::holds_alternative<Injected::MoveTo>(input.value) || std::holds_alternative<Injected::MoveBy>(input.value);
  // The lock-screen query: 255 means it cannot tell.
  if (!pointer_move && s.platform->lock_screen_shown() != 255) {
    std::optional<std::string> driver;
    {
      auto engine = s.pointer.engine.lock();
      if (*engine) driver = (*engine)->controlled_by;
    }
    if (driver) {
      std::string name = peer_name(s, *driver);
      s.lock_screen_visits.lock()->reached(name);
    }
  }
  if (s.login_window_in_front.load()) {
    bool wake = false;
    {
      auto last = s.last_display_wake.lock();
      auto now = s.now();
      // Without an earlier wake this wakes at once. If the clock has gone back behind the stamp,
      // nothing wakes until it passes the stamp again.
      if (!*last || (now >= **last && now - **last >= std::chrono::seconds(1))) {
        *last = now;
        wake = true;
      }
    }
    if (wake) {
      log::info(kTarget, "the screen saver is in front; waking the display again for the computer driving this one");
      s.platform->wake_display();
    }
  }
  s.platform->inject(input);
  // Only pointer moves redraw, and only while windows follow the live pointer.
  if (pointer_move && s.feed.live_pointer.load()) mark_changed(s);
}

}  // namespace

// Effects run in the order given. Grab and Warp only act for a step at least as late as the last
// cursor step. Clipboard, layout, driver, enable, wake and escape work is posted to the loop as
// commands.
void apply_effects(SharedState& s, uint64_t step, Effects effects) {
  for (auto& effect : effects) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Effect::Send>) {
            send_message(s, step, e.to.str(), std::move(e.message));
          } else if constexpr (std::is_same_v<E, Effect::Broadcast>) {
            if (s.net) s.net->peers().broadcast(e.message);
          } else if constexpr (std::is_same_v<E, Effect::Grab>) {
            {
              auto marks = s.pointer.marks.lock();
              if (step >= marks->last_cursor_step) {
                marks->last_cursor_step = step;
                s.platform->set_grab(e.on);
              } else {
                log::debug(kTarget, "not grabbing ({}): a later step has had its say about the cursor", e.on);
              }
            }
            // Runs after the marks lock is let go, whether or not the grab was applied.
            check_secure_input(s);
          } else if constexpr (std::is_same_v<E, Effect::Warp>) {
            auto marks = s.pointer.marks.lock();
            if (step >= marks->last_cursor_step) {
              marks->last_cursor_step = step;
              s.platform->warp_cursor(e.x, e.y);
            }
          } else if constexpr (std::is_same_v<E, Effect::Inject>) {
            inject(s, e.input);
          } else if constexpr (std::is_same_v<E, Effect::TakeClipboard>) {
            post(s, RuntimeCommand::SetClipboardText{std::move(e.text), std::move(e.from)});
          } else if constexpr (std::is_same_v<E, Effect::SendClipboard>) {
            post(s, RuntimeCommand::SendClipboard{std::move(e.to)});
          } else if constexpr (std::is_same_v<E, Effect::StoreLayout>) {
            post(s, RuntimeCommand::SaveLayout{});
          } else if constexpr (std::is_same_v<E, Effect::Changed>) {
            changed(s);
          } else if constexpr (std::is_same_v<E, Effect::AskToPair>) {
            log::info(kTarget, "asking {} to pair: Pair was clicked on the offer at its edge", peer_name(s, e.id));
            pairing::request_pairing(s, e.id);
          } else if constexpr (std::is_same_v<E, Effect::SetEnabled>) {
            post(s, RuntimeCommand::SetEnabled{e.on});
          } else if constexpr (std::is_same_v<E, Effect::SetDriver>) {
            post(s, RuntimeCommand::SetDriver{std::move(e.id)});
          } else if constexpr (std::is_same_v<E, Effect::NextDriver>) {
            post(s, RuntimeCommand::NextDriver{});
          } else if constexpr (std::is_same_v<E, Effect::Wake>) {
            post(s, RuntimeCommand::Wake{std::move(e.id)});
          } else if constexpr (std::is_same_v<E, Effect::EscapeChord>) {
            // The curtain and the local block come off here at once, before the loop sees the
            // command.
            marrowvane_platform::overlay::set_curtain(std::nullopt);
            s.platform->set_local_block(false);
            post(s, RuntimeCommand::EscapeChord{});
          }
        },
        effect.value);
  }
}

}  // namespace marrowvane::runtime
