// A core that says what the test tells it to: prepared Views swapped between frames, and every
// Request the window sends recorded in order.
#pragma once

#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/views/app.h"

namespace marrowvane_test {

class ScriptedCore {
 public:
  ScriptedCore() : view_(marrowvane::ipc::View::start()) {}
  void show(marrowvane::ipc::View v) { view_ = std::move(v); }
  const marrowvane::ipc::View& view() const { return view_; }
  marrowvane::ipc::View& edit() { return view_; }
  marrowvane::ui::Sink sink() {
    return [this](marrowvane::ipc::Request r) { requests_.push_back(std::move(r)); };
  }
  const std::vector<marrowvane::ipc::Request>& requests() const { return requests_; }
  void forget_requests() { requests_.clear(); }

 private:
  marrowvane::ipc::View view_;
  std::vector<marrowvane::ipc::Request> requests_;
};

}  // namespace marrowvane_test
