// Keeping freed memory for reuse instead of handing it back to the system at once.
#pragma once

#include <cstddef>

namespace marrowvane_core {

// Parts of the program that free and take megabytes over and over (a software renderer's
// frames, the transport's receive buffers, freed on the reader's thread) would otherwise see
// the allocator return the memory to the system and take it back as page faults, which in a
// virtual machine cost more than the work itself. Raises, for the whole process, the amount of
// freed memory kept for reuse and the size below which blocks come from the heap to at least
// `bound`; a smaller bound than an earlier call's changes nothing. Any thread.
void keep_freed_memory(size_t bound);

}  // namespace marrowvane_core
