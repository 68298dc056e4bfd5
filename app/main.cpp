// The program's entry: service commands, the role of this copy, one copy per user, logging.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/instance.h"
#include "app/logging.h"
#include "app/signals.h"
#include "app/switches.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/keychain_secret.h"
#include "platform/platform.h"

namespace {

namespace log = marrowvane_core::log;
using marrowvane::Command;

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string_view>(v) : std::nullopt;
}

int driver_command(const marrowvane::Switches& s) {
  marrowvane::logging::init_stderr_logging(log::kDefaultFilter);
  auto platform = marrowvane_platform::create();
  if (s.command == Command::HasDriver) return platform->has_display_driver() ? 0 : 1;
  const bool install = s.command == Command::InstallDriver;
  const char* word = install ? "installed" : "removed";
  auto done = install ? platform->install_display_driver() : platform->remove_display_driver();
  if (!done) {
    log::error("marrowvane", "the display driver was not {}: {}", word, done.error().chain());
    return 1;
  }
  log::info("marrowvane", "the display driver is {}", word);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  marrowvane_core::threads::set_current_name("main");
  const std::vector<std::string> args(argv, argv + argc);
  const auto switches = marrowvane::parse_switches(args, env("MARROWVANE_HEADLESS"));
  switch (switches.command) {
    case Command::InstallDriver:
    case Command::RemoveDriver:
    case Command::HasDriver:
      return driver_command(switches);
    default:
      break;
  }

  using marrowvane_core::config::Config;
  const auto config_dir = Config::dir();
  const auto log_file = marrowvane::logging::init_logging(Config::cache_dir(), Config::wants_detailed_log());
  const auto log_place = marrowvane::logging::log_place(log_file);
  // The keychain must be in place before the settings read their seal key.
  marrowvane_platform::install_secret_service_keychain();
  auto config = Config::load();
  const auto start = marrowvane::start_line(config.device_name, config.device_id, config_dir, log_place);
  log::info("marrowvane", "{}", start);
  auto platform = marrowvane_platform::create();

  if (switches.command == Command::BeforeUninstall) return 0;
  if (switches.command == Command::Report) {
    log::error("marrowvane", "could not write a report: {}", "this build does not write reports yet");
    return 1;
  }

  const auto socket = marrowvane::core_socket_path(config_dir, env("XDG_RUNTIME_DIR"));
  if (switches.command == Command::Connect) {
    const auto path = switches.value ? std::filesystem::path(*switches.value) : socket;
    log::error("marrowvane", "no core to draw at {}: {}", path.string(), "this build has no window yet");
    return 0;
  }

  marrowvane::instance::LockFile lock;
  if (config_dir) {
    marrowvane::instance::ClaimOptions options;
    options.replacing = switches.replacing;
    auto claim = marrowvane::instance::claim_single_instance(*config_dir, marrowvane::role_note(switches, socket),
                                                             options);
    if (auto* other = std::get_if<marrowvane::instance::Other>(&claim)) {
      (void)other;
      // A window of the holder, or a message about it, comes with the window.
      return 0;
    }
    lock = std::move(std::get<marrowvane::instance::Held>(claim).lock);
  }

  log::start_fresh_log();
  log::info("marrowvane", "{}", start);
  if (config.detailed_log) {
    log::info("marrowvane", "this run's log is detailed, as the settings asked");
    config.detailed_log = false;
    if (auto saved = config.save(); !saved)
      log::warn("marrowvane", "could not clear the detailed log setting: {}", saved.error().chain());
  }

  if (!switches.headless()) {
    std::fputs("Error: this build has no window yet; start it with --headless\n", stderr);
    return 1;
  }
  if (switches.command == Command::Serve) {
    log::error("marrowvane", "could not serve the core: {}", "this build does not serve its core yet");
    return 0;
  }
  log::info("marrowvane", "running without a window (--headless); Ctrl+C ends it");
  marrowvane::wait_for_ctrl_c({});
  platform->run_headless();
}
