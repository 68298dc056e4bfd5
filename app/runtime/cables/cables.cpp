#include "app/runtime/cables/cables.h"

#include "app/runtime/settings_change.h"

namespace marrowvane::runtime {

void update_config_for_cables(SharedState& s, CableEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CableEvent::Plugged>) {
          s.status.lock()->plugged_phones = std::move(e.phones);
        } else if constexpr (std::is_same_v<E, CableEvent::Remember>) {
          s.cable_phones->write()->insert(e.serial);
          // Saved again even when the phone was remembered already.
          update_config(s, [&](mc::config::Config& c) { c.cable_phones.insert(e.serial); });
        } else if constexpr (std::is_same_v<E, CableEvent::Forget>) {
          if (s.cable_phones->write()->erase(e.serial) > 0)
            update_config(s, [&](mc::config::Config& c) { c.cable_phones.erase(e.serial); });
        } else if constexpr (std::is_same_v<E, CableEvent::Failed>) {
          s.status.lock()->cable_failed = ipc::CableFailure{std::move(e.name), std::move(e.why)};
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
  s.status.lock()->cable_failed.reset();
  changed(s);
}

void use_cable(SharedState& s, const std::string&) {
  s.status.lock()->cable_failed.reset();
  // The platform's phone-cable service switches a plugged phone to the cable once it can; none
  // does on this build, so nothing more happens.
  changed(s);
}

}  // namespace marrowvane::runtime
