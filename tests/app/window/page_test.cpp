// The settings page's openings on this desktop: a folder that cannot be opened (no xdg-open)
// is named for the user beside its button, and the next opening that works clears it.
#include "app/window/page.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/core_handle.h"
#include "app/ui/settings/page_state.h"
#include "core/async/channel.h"
#include "support/env_var.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;

TEST(SettingsPageOpening, AFolderThatCannotBeOpenedIsNamedUntilAnOpeningWorks) {
  const fs::path bin = fs::path(::testing::TempDir()) / "page_test_bin";
  fs::remove_all(bin);
  fs::create_directories(bin);
  auto queue = mc::async::channel<marrowvane::ipc::Request>(SIZE_MAX);
  auto handle = marrowvane::CoreHandle::linked(queue.first);
  marrowvane::ui::settings::PageState state;
  marrowvane::wire_settings(state, *handle);
  marrowvane_test::EnvVar path("PATH", bin.string());

  // No xdg-open on the path.
  const std::string folder = (bin / "config folder").string();
  fs::create_directories(folder);
  state.open(folder);
  ASSERT_TRUE(state.open_error);
  EXPECT_EQ(state.open_error->first, folder);
  EXPECT_TRUE(state.open_error->second.starts_with("Could not open " + folder + " (")) << state.open_error->second;

  // One that starts: the notice goes.
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  state.open(folder);
  EXPECT_FALSE(state.open_error);
}

}  // namespace
