// libzip, with the OpenSSL crypto library it brings, is opened when a report or an update
// archive is first made or read, not at start.
#pragma once

#include "core/error.h"

namespace marrowvane_core {

// Opens libzip unless it is open; the failure names the library.
[[nodiscard]] Status load_zip();

}  // namespace marrowvane_core
