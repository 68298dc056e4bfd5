// A folder of settings for a core that start-up builds, and what that start leaves running: the
// history's first save, on the blocking pool, is waited for before the folder goes, so that it
// neither races the removal nor makes the folder again.
#pragma once

#include <memory>

#include "app/runtime/history/connection_history.h"
#include "core/seal.h"
#include "platform/memory/memory_platform.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace marrowvane::runtime {

struct StartFolder {
  marrowvane_test::TempDir folder;
  marrowvane_test::EnvVar dir{"MARROWVANE_CONFIG_DIR", folder.path().string()};
  std::shared_ptr<marrowvane_platform::MemoryPlatform> platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
  ~StartFolder() {
    connection_history::wait_for_saves();
    marrowvane_core::seal::SealKeys::register_folder(folder.path(), marrowvane_core::seal::KeyState::None, std::nullopt);
  }
};

}  // namespace marrowvane::runtime
