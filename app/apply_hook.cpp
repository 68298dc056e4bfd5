#include "app/apply_hook.h"

#include <mutex>

#include "app/runtime/state.h"
#include "core/log.h"

namespace marrowvane {

namespace {

std::mutex g_mu;
std::shared_ptr<RequestApplier> g_applier;

void apply_in_core(runtime::SharedState&, ipc::Request request) {
  // The runtime's request handling takes over here once it is in.
  marrowvane_core::log::debug("marrowvane::ipc", "a window's {} request is not handled by this build", request.name());
}

}  // namespace

void apply_window_request(runtime::SharedState& s, ipc::Request request) {
  std::shared_ptr<RequestApplier> applier;
  {
    std::lock_guard lock(g_mu);
    applier = g_applier;
  }
  if (applier) (*applier)(s, std::move(request));
  else apply_in_core(s, std::move(request));
}

void set_request_applier(RequestApplier applier) {
  std::lock_guard lock(g_mu);
  g_applier = applier ? std::make_shared<RequestApplier>(std::move(applier)) : nullptr;
}

}  // namespace marrowvane
