// A busy core's status, with every kind of entry filled in: the sample that demonstrations,
// tests and benchmarks of the window link draw and measure.
#pragma once

#include <cstddef>

#include "app/ipc/status.h"
#include "app/ipc/view.h"

namespace marrowvane::ipc::sample {

struct Size {
  size_t computers = 20;
  size_t notes = 50;
  size_t clip_rows = 100;
};

// A peer id of the sample, by number.
std::string peer_id(size_t i);
// Every field of the status filled in, lists and maps as long as `size` says.
Status busy_status(const Size& size = {});
// The busy status with rows, settings, account, engine and facts around it.
View busy_view(const Size& size = {});

}  // namespace marrowvane::ipc::sample
