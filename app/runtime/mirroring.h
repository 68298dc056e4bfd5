// Whether a screen capture already running for one viewer can serve another's request, so one
// capture feeds several viewers.
#pragma once

#include "app/ipc/records.h"

namespace marrowvane::runtime::mirroring {

// The running plan is at least the requested one in size, detail and frame rate.
bool covers(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted);
// It covers the request and carries at most a quarter more picture per second.
bool covers_closely(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted);

}  // namespace marrowvane::runtime::mirroring
