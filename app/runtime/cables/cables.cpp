/*
 * Applies phone-cable events and the window's cable requests to the shared state: status fields in
 * the feed, and the remembered serials, kept both in the runtime set and in the saved config. The
 * platform service reports through a channel that one task drains an event at a time, holding the
 * state only weakly. Every handler ends with `changed`, so windows pick up the new state.
 */
#include "app/runtime/cables/cables.h"

#include "app/runtime/loop.h"
#include "app/runtime/settings_change.h"
#include "core/async/task.h"
#include "net/cables.h"

namespace marrowvane::runtime {

void update_config_for_cables(SharedState& s, CableEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CableEvent::Plugged>) {
          s.feed.status.lock()->plugged_phones = std::move(e.phones);
        } else if constexpr (std::is_same_v<E, CableEvent::Remember>) {
          // The runtime set is updated first, then the config is saved.
          s.cable_phones->write()->insert(e.serial);
          // Saved again even when the phone was remembered already.
          update_config(s, [&](mc::config::Config& c) { c.cable_phones.insert(e.serial); });
        } else if constexpr (std::is_same_v<E, CableEvent::Forget>) {
          // The config is saved only when the serial was really remembered.
          if (s.cable_phones->write()->erase(e.serial) > 0)
            update_config(s, [&](mc::config::Config& c) { c.cable_phones.erase(e.serial); });
        } else if constexpr (std::is_same_v<E, CableEvent::Failed>) {
          s.feed.status.lock()->cable_failed = ipc::CableFailure{std::move(e.name), std::move(e.why)};
        }
      },
      event.value);
  changed(s);
}

void forget_cable_phones(SharedState& s) {
  s.cable_phones->write()->clear();
  update_config(s, [](mc::config::Config& c) { c.cable_phones.clear(); });
  changed(s);
}

void dismiss_cable_failure(SharedState& s) {
  s.feed.status.lock()->cable_failed.reset();
  changed(s);
}

void use_cable(SharedState& s, const std::string& serial) {
  s.feed.status.lock()->cable_failed.reset();
  // Without a phone-cable service, only the failure is cleared.
  if (auto service = s.platform->phone_cables()) service->use_cable(serial);
  changed(s);
}

namespace cables {

namespace {
constexpr std::string_view kCablesTarget = "marrowvane::runtime::cables";
}  // namespace

std::optional<mc::async::TaskHandle> start_cable_phones(SharedState& s, const mc::async::Executor& ex,
                                                       std::shared_ptr<marrowvane_net::CableLinks> transport) {
  // Only a cable transport has cables to give the service.
  auto cables = std::dynamic_pointer_cast<marrowvane_net::CableTransport>(transport);
  if (!cables) return std::nullopt;
  auto service = s.platform->phone_cables();
  if (!service) return std::nullopt;
  std::string name = s.local_info->read()->name;
  // A capacity of SIZE_MAX, so the service's `try_send` never finds the channel full.
  auto [tx, rx] = mc::async::channel<CableEvent>(SIZE_MAX);
  auto sink = [tx = std::move(tx)](CableEvent event) { tx.try_send(std::move(event)); };
  if (auto started = service->start(ex, cables->cables(), std::move(name), s.cable_phones, std::move(sink));
      !started) {
    mc::log::warn(kCablesTarget, "phones on a cable cannot be watched for: {:#}", started.error());
    return std::nullopt;
  }
  // Marked running only once the service has started.
  s.feed.status.lock()->cables_running = true;
  return mc::async::spawn(ex, watch_cable_phones(s.weak_from_this(), std::move(rx)));
}

mc::async::Task<void> watch_cable_phones(std::weak_ptr<SharedState> weak, mc::async::Receiver<CableEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    // A closed channel ends the task.
    if (!event) co_return;
    // The state is locked per event and held only while that event is applied.
    auto s = weak.lock();
    if (!s) co_return;
    guarded("a phone-cable event", [&] { update_config_for_cables(*s, std::move(*event)); });
  }
}

}  // namespace cables

}  // namespace marrowvane::runtime
