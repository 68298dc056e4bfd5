#include "app/window/page.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "app/core_handle.h"
#include "app/window/gl_window.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "core/async/pool.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/linux/autostart.h"
#include "platform/linux/facts.h"
#include "platform/linux/spawn.h"

namespace marrowvane {

namespace {
// Long enough for a desktop's opener to hand the folder on; one that waits for the application
// it started is taken as having opened it.
constexpr std::chrono::seconds kOpenerWait{20};
}  // namespace

void install_page_look() { ui::install_look(); }

void wire_settings(ui::settings::PageState& state, CoreHandle& handle) {
  namespace lx = marrowvane_platform::linux_;
  state.link = &handle;
  state.open = [answers = state.open_answers](const std::string& what) {
    // Only our own absolute paths and web addresses: nothing that xdg-open could read as an
    // option or a command.
    const bool web = what.starts_with("https://") || what.starts_with("http://");
    if (!web && !what.starts_with("/")) return;
    // The opener is waited for on the lane for long waits, so that its answer is known without
    // holding up the window: an xdg-open that finds nothing to open with ends with a status.
    marrowvane_core::async::run_blocking(marrowvane_core::async::Lane::Waits, [answers, what, web] {
      std::error_code ec;
      marrowvane_core::Status opened;
      if (!web && std::filesystem::is_regular_file(what, ec)) {
        opened = lx::reveal(what);
      } else if (auto ended = lx::run_and_wait_awhile({"xdg-open", what}, kOpenerWait); !ended) {
        opened = marrowvane_core::fail(std::move(ended.error()).context("could not start xdg-open"));
      } else if (*ended && **ended != 0) {
        opened = marrowvane_core::failf("xdg-open ended with status {}", **ended);
      }
      std::optional<std::string> failure;
      // Without a file manager the user still learns where to look.
      if (!opened) {
        marrowvane_core::log::warn("marrowvane::ui::settings", "could not open {}: {:#}", what, opened.error());
        failure = fmt::format("Could not open {} ({}). It can be opened by hand.", what, opened.error().message());
      }
      {
        std::lock_guard lock(answers->mutex);
        answers->done.emplace_back(what, std::move(failure));
      }
      window::GlWindow::wake();
    });
  };
  state.set_autostart = [](bool on) -> std::optional<std::string> {
    auto done = lx::autostart::set(on);
    if (done) return std::nullopt;
    marrowvane_core::log::warn("marrowvane::ui::settings", "could not change the login list: {:#}", done.error());
    return done.error().message();
  };
}

}  // namespace marrowvane
