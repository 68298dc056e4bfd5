// Phones on a USB cable as the runtime meets them: the events the phone-cable service reports,
// and the window requests that act on the same state.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/runtime/state.h"
#include "core/cable/accessory.h"

namespace marrowvane::runtime {

struct CableEvent {
  // The phones plugged in now.
  struct Plugged {
    std::vector<mc::cable::accessory::PluggedPhone> phones;
  };
  // The phone said hello on the cable: it is switched to the cable by itself from now on.
  struct Remember {
    std::string serial;
  };
  // Nothing on the phone's cable said hello: no longer switched by itself.
  struct Forget {
    std::string serial;
  };
  struct Failed {
    std::string name;
    std::string why;
  };
  std::variant<Plugged, Remember, Forget, Failed> value;
};

void update_config_for_cables(SharedState& s, CableEvent event);
void forget_cable_phones(SharedState& s);
void dismiss_cable_failure(SharedState& s);
void use_cable(SharedState& s, const std::string& serial);

}  // namespace marrowvane::runtime
