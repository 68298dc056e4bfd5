#include "core/freed_memory.h"

#include <malloc.h>

#include <climits>
#include <mutex>

namespace marrowvane_core {

void keep_freed_memory(size_t bound) {
  static std::mutex mu;
  static size_t kept = 0;
  std::lock_guard lk(mu);
  if (bound <= kept || bound > static_cast<size_t>(INT_MAX)) return;
  kept = bound;
  // Setting either bound stops the allocator from moving them by itself; large blocks keep
  // coming from the heap, where freed ones are reused.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bound));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bound));
}

}  // namespace marrowvane_core
