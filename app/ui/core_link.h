// What the settings page needs of the window's handle to the core, so that the page can be
// drawn against a recorder in tests. The window's CoreHandle is the one real implementation.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/ipc/request.h"
#include "app/ipc/view.h"

namespace marrowvane::ui {

class CoreLink {
 public:
  virtual ~CoreLink() = default;
  // The View the window draws now.
  virtual std::shared_ptr<const ipc::View> view() const = 0;
  // Hands one Request to the core; a lost core drops it with a warning.
  virtual void send(ipc::Request request) = 0;
  // Applies `change` to a copy of the current settings, shows the copy from the next frame on
  // and sends SetConfig with the settings it started from and the changed copy.
  virtual void change_config(const std::function<void(marrowvane_core::config::Config&)>& change) = 0;
  // Sends CancelRecording and forgets any recorded chord.
  virtual void cancel_recording() = 0;
  // The chord the core recorded for the current recording, taken out of its slot.
  virtual std::optional<marrowvane_core::hotkeys::Chord> take_recorded() = 0;
  // Empties the recorded-chord slot (a new recording starts).
  virtual void clear_recorded() = 0;
  // Makes the next refresh rebuild the View even when the core did not change.
  virtual void force_refresh() = 0;
};

}  // namespace marrowvane::ui
