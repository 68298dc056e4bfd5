// The loop's commands: work posted by effects, requests, watchers and the settings routine.
#include "app/runtime/input/engine_actions.h"
#include "app/runtime/loop.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/pushes.h"
#include "app/runtime/paths.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "app/runtime/tasks.h"
#include "core/async/pool.h"

namespace marrowvane::runtime {

namespace {

using C = RuntimeCommand;
using marrowvane_platform::PowerEvent;

void save_layout(SharedState& s) {
  mc::layout::Layout layout;
  std::map<std::string, mc::device::DeviceInfo> known;
  {
    auto engine = s.pointer.engine.lock();
    if (!*engine) return;
    layout = (*engine)->layout;
    known.insert((*engine)->known.begin(), (*engine)->known.end());
  }
  save_config(s, [&](mc::config::Config& c) {
    c.layout = std::move(layout);
    c.known_devices = std::move(known);
  });
  s.account_sync_wanted = true;
}

// Sleep brings the pointer home and lets the computer sleep; waking redials every paired computer
// at once, since back-offs earned while asleep say nothing about the network now, and makes
// every session that lived through the sleep prove its link: the peer may have given it up.
// After a sleep longer than a quiet session lives, it certainly has: those sessions end at once.
void on_power(SharedState& s, PowerEvent event) {
  switch (event) {
    case PowerEvent::Sleep:
      mc::log::info(kTarget, "going to sleep");
      if (s.net) s.net->going_to_sleep();
      return_home(s);
      s.platform->keep_awake(false);
      break;
    case PowerEvent::Wake: {
      mc::log::info(kTarget, "awake again");
      std::vector<std::string> paired;
      if (s.paired)
        for (const auto& entry : *s.paired->read()) paired.push_back(entry.first);
      if (s.net) {
        for (const auto& id : paired) s.net->dials().retry(id);
        s.net->woke(paired);
      }
      refresh_local_monitors(s);
      bool driven = false;
      {
        auto engine = s.pointer.engine.lock();
        driven = *engine && (*engine)->controlled_by.has_value();
      }
      if (driven && s.config.lock()->keep_awake) s.platform->keep_awake(true);
      break;
    }
    case PowerEvent::DesktopSwitch:
      mc::log::info(kTarget, "input went to another desktop; the pointer comes home");
      engine_input_lost(s);
      break;
    case PowerEvent::PowerOff:
      // The watcher ends the session itself, on its own thread, before posting anything.
      break;
  }
}

// One link test per computer at a time: the entry is marked running before the task starts, so
// a second request in a row finds it running.
void start_link_test(SharedState& s, const std::string& id) {
  {
    auto status = s.feed.status.lock();
    auto& tests = status->link_tests;
    if (auto it = tests.find(id); it != tests.end()) {
      using Stage = mc::probe::Stage;
      auto stage = it->second.stage;
      if (stage == Stage::latency || stage == Stage::download || stage == Stage::upload) return;
    }
    mc::probe::LinkTest fresh;
    fresh.stage = mc::probe::Stage::latency;
    fresh.started_ms = s.wall_ms();
    tests[id] = std::move(fresh);
  }
  changed(s);
  if (auto ex = runtime_handle(s)) mc::async::spawn(*ex, link_test_task(s.shared_from_this(), id));
}

}  // namespace

void handle_command(SharedState& s, RuntimeCommand command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::SaveLayout>) {
          save_layout(s);
        } else if constexpr (std::is_same_v<T, C::CopyFromHistory>) {
          shared_clipboard::copy_from_history(s, c.id);
        } else if constexpr (std::is_same_v<T, C::SendClipboard>) {
          shared_clipboard::spawn_send(s, c.to, false);
        } else if constexpr (std::is_same_v<T, C::SetClipboardText>) {
          // The pasteboard may take its time: never on the runtime thread.
          mc::async::run_blocking(mc::async::Lane::Clipboard, [state = s.shared_from_this(), text = std::move(c.text),
                                                                from = std::move(c.from)]() mutable {
            shared_clipboard::set_clipboard_job(*state, std::move(text), from);
          });
        } else if constexpr (std::is_same_v<T, C::SignIn>) {
          account_sync::spawn_task(s, account_sync::sign_in_to_account(s.weak_from_this()));
        } else if constexpr (std::is_same_v<T, C::SignOut>) {
          account_sync::spawn_task(s, account_sync::sign_out_of_account(s.weak_from_this()));
        } else if constexpr (std::is_same_v<T, C::TakeOffAccount>) {
          account_sync::spawn_task(s, account_sync::take_off_account(s.weak_from_this(), std::move(c.id)));
        } else if constexpr (std::is_same_v<T, C::StopSharingScreens>) {
          screens::stop_sharing(s, c.reason);
        } else if constexpr (std::is_same_v<T, C::AdjustAllStreams>) {
          screens::adjust_streams(s, std::nullopt);
        } else if constexpr (std::is_same_v<T, C::AdjustStreams>) {
          screens::adjust_streams(s, c.id);
        } else if constexpr (std::is_same_v<T, C::DisplaysChanged>) {
          refresh_local_monitors(s);
        } else if constexpr (std::is_same_v<T, C::Power>) {
          on_power(s, c.event);
        } else if constexpr (std::is_same_v<T, C::FrontApp>) {
          control_key_policy(s, c.app);
          if (c.app && ipc::note_front_app(*s.feed.status.lock(), *c.app)) changed(s);
        } else if constexpr (std::is_same_v<T, C::RestartRouting>) {
          routing::spawn_internet_routing(s);
        } else if constexpr (std::is_same_v<T, C::RestartForwards>) {
          routing::spawn_port_forwards(s);
        } else if constexpr (std::is_same_v<T, C::SetDriver>) {
          screens::set_driver(s, c.id, false);
        } else if constexpr (std::is_same_v<T, C::NextDriver>) {
          screens::set_driver(s, std::nullopt, true);
        } else if constexpr (std::is_same_v<T, C::TestLink>) {
          start_link_test(s, c.id);
        } else if constexpr (std::is_same_v<T, C::SendFiles>) {
          shared_clipboard::send_files(s, c.to, std::move(c.paths));
        } else if constexpr (std::is_same_v<T, C::SetEnabled>) {
          update_config(s, [on = c.on](mc::config::Config& config) { config.enabled = on; });
        } else if constexpr (std::is_same_v<T, C::Wake>) {
          send_wake(s, c.id);
        } else if constexpr (std::is_same_v<T, C::EscapeChord>) {
          privacy::brought_back_here(s);
        }
      },
      command.value);
}

}  // namespace marrowvane::runtime

namespace marrowvane::runtime {

RuntimeCommand::RuntimeCommand(const RuntimeCommand&) = default;
RuntimeCommand::RuntimeCommand(RuntimeCommand&&) noexcept = default;
RuntimeCommand& RuntimeCommand::operator=(const RuntimeCommand&) = default;
RuntimeCommand& RuntimeCommand::operator=(RuntimeCommand&&) noexcept = default;
RuntimeCommand::~RuntimeCommand() = default;

}  // namespace marrowvane::runtime
