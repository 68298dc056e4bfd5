// The settings page's openings on this desktop: a folder that cannot be opened (no xdg-open,
// or one that answers with a failing status) is named for the user beside its button, and the
// next opening that works clears it.
#include "app/window/page.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core_handle.h"
#include "app/ui/settings/page_state.h"
#include "core/async/channel.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;

TEST(SettingsPageOpening, AFolderThatCannotBeOpenedIsNamedUntilAnOpeningWorks) {
  marrowvane_test::TempDir made("page_test_bin");
  ASSERT_FALSE(made.path().empty());
  const fs::path& bin = made.path();
  auto queue = mc::async::channel<marrowvane::ipc::Request>(SIZE_MAX);
  auto handle = marrowvane::CoreHandle::linked(queue.first);
  marrowvane::ui::settings::PageState state;
  marrowvane::wire_settings(state, *handle);
  marrowvane_test::EnvVar path("PATH", bin.string());

  // The opener answers later, on a thread of its own: the page takes the answer when it comes.
  auto answered = [&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(state.open_answers->mutex);
        if (!state.open_answers->done.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.take_open_answers();
  };
  auto write_opener = [&](const std::string& body) {
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  };

  // No xdg-open on the path.
  const std::string folder = (bin / "config folder").string();
  fs::create_directories(folder);
  state.open(folder);
  answered();
  ASSERT_TRUE(state.open_error);
  EXPECT_EQ(state.open_error->first, folder);
  EXPECT_TRUE(state.open_error->second.starts_with("Could not open " + folder + " (")) << state.open_error->second;
  EXPECT_TRUE(state.open_error->second.ends_with(". It can be opened by hand.")) << state.open_error->second;

  // One that starts: the notice goes.
  write_opener("exit 0");
  state.open(folder);
  answered();
  EXPECT_FALSE(state.open_error);

  // One that starts but finds nothing to open the folder with: its status is the answer.
  write_opener("echo 'no method available for opening' >&2; exit 3");
  state.open(folder);
  answered();
  ASSERT_TRUE(state.open_error);
  EXPECT_EQ(state.open_error->second,
            "Could not open " + folder + " (xdg-open ended with status 3). It can be opened by hand.");
}

}  // namespace
