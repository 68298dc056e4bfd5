/*
 * Routes each window Request to an installed replacement applier, or else to
 * runtime::apply_request; the mutex guards only the applier pointer.
 */
#include "app/apply_hook.h"

#include <mutex>

#include "app/runtime/requests.h"
#include "app/runtime/state.h"

namespace marrowvane {

namespace {

std::mutex g_mu;
std::shared_ptr<RequestApplier> g_applier;

void apply_in_core(runtime::SharedState& s, ipc::Request request) {
  runtime::apply_request(s.shared_from_this(), std::move(request));
}

}  // namespace

void apply_window_request(runtime::SharedState& s, ipc::Request request) {
  std::shared_ptr<RequestApplier> applier;
  {
    std::lock_guard lock(g_mu);
    // Copied so the call runs outside the lock, and the shared_ptr keeps this applier alive even
    // if another thread replaces it meanwhile.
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
