// Phones on a USB cable as the runtime meets them: the events the phone-cable service reports,
// and the window requests that act on the same state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/runtime/state.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

using CableEvent = marrowvane_platform::CableEvent;

void update_config_for_cables(SharedState& s, CableEvent event);
void forget_cable_phones(SharedState& s);
void dismiss_cable_failure(SharedState& s);
void use_cable(SharedState& s, const std::string& serial);

namespace cables {

// Starts the platform's phone-cable service when there is a cable transport and the platform has
// one; its events go to a `watch_cable_phones` task on `ex`, whose handle is given. A service
// that fails to start is warned about and the run goes on without it.
std::optional<mc::async::TaskHandle> start_cable_phones(SharedState& s, const mc::async::Executor& ex,
                                                       std::shared_ptr<marrowvane_net::CableLinks> transport);

// Applies the phone-cable service's events one at a time until their channel closes. The record
// is held weakly: the channel's sender lives in the platform, which the record holds.
mc::async::Task<void> watch_cable_phones(std::weak_ptr<SharedState> s, mc::async::Receiver<CableEvent> events);

}  // namespace cables

}  // namespace marrowvane::runtime
