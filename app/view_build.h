// The complete picture of the core that a window draws, built from the runtime's shared state.
// Each part of the state is locked only while its part of the View is copied, in this order:
// engine (alone); status (alone); settings (alone, twice); status with this computer's shared
// record, while the networking queries and the rows run; blocked set (alone); the platform's
// own locks for the pointer.
#pragma once

#include "app/ipc/view.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane {

// Reads only; the engine's recorded chord stays in the engine and `engine.recorded` is none.
ipc::View build_view(runtime::SharedState& s);

}  // namespace marrowvane
