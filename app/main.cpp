// The program's entry: service commands, the role of this copy, one copy per user, logging.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core_handle.h"
#include "app/instance.h"
#include "app/link/client.h"
#include "app/link/server.h"
#include "app/logging.h"
#include "app/report_command.h"
#include "app/runtime/diagnostics/diagnostics.h"
#include "app/runtime/routing/routing.h"
#include "app/runtime/shutdown.h"
#include "app/runtime/start.h"
#include "app/runtime/state.h"
#include "app/signals.h"
#include "app/switches.h"
#include "app/window/launch.h"
#include "core/config/config.h"
#include "core/crash/crash.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/keychain_secret.h"
#include "platform/linux/autostart.h"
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

// What the uninstaller asks before the program goes: nothing of it left pointing at it.
int before_uninstall(const marrowvane_core::config::Config& config) {
  marrowvane::runtime::routing::put_back_system_proxy(*marrowvane_platform::without_display(), config.proxy_port, false);
  if (auto removed = marrowvane_platform::linux_::autostart::set(false); !removed)
    log::warn("marrowvane", "could not take Marrowvane out of the login items: {:#}", removed.error());
  return 0;
}

// The window's result as the process's exit code.
int window_result(const marrowvane_core::Status& result) {
  if (result) return 0;
  log::error("marrowvane", "the window could not run: {}", result.error().chain());
  return 1;
}

constexpr std::string_view kServingHolderMessage =
    "Marrowvane is already running on this computer without a window, and its window could not reach it. Quit it "
    "and start Marrowvane again.";
constexpr std::string_view kHeadlessHolderMessage =
    "Marrowvane is already running on this computer without a window (--headless), so there is no window to "
    "show. Quit it and start Marrowvane again to have one.";

// What a second start says about a copy without a window, with the questions it cannot answer.
std::string headless_holder_message(const std::filesystem::path& config_dir) {
  std::string text(kHeadlessHolderMessage);
  const auto waiting = marrowvane::instance::waiting_questions(config_dir);
  if (waiting.empty()) return text;
  text += "\n\nIt has a pairing question waiting that it cannot answer without a window:";
  for (const auto& line : waiting) text += "\n" + line;
  text += "\nThe other computer can ask again once Marrowvane runs here with its window.";
  return text;
}

// A window on a core of another process; `message` is shown when it cannot be reached.
int connect_window(const std::filesystem::path& path, std::shared_ptr<marrowvane_platform::Platform> platform,
                   bool minimised, std::optional<std::string_view> message) {
  // The log is the core's: a window of it adds what it does as that window, not how this
  // process started.
  log::append_log(false);
  marrowvane::wait_for_ctrl_c([] { marrowvane::request_window_quit(); });
  auto handle = marrowvane::ipc::run_ipc_client(path, std::move(platform));
  if (!handle) {
    log::error("marrowvane", "no core to draw at {}: {:#}", path.string(), handle.error());
    return message ? window_result(marrowvane::show_message_window(std::string(*message))) : 0;
  }
  return window_result(marrowvane::run_window(*handle, minimised));
}

// The login item as the system has it wins over the setting, and an item that is on is pointed
// at this copy (one that moved would otherwise start the old path).
void align_login_item(marrowvane_core::config::Config& config) {
  namespace autostart = marrowvane_platform::linux_::autostart;
  const bool on = autostart::is_enabled();
  if (on && autostart::here_for_good()) {
    if (auto pointed = autostart::set(true); !pointed)
      log::warn("marrowvane", "could not point the login item at this copy: {:#}", pointed.error());
  }
  if (on == config.autostart) return;
  log::info("marrowvane", "start at login is {} according to the system", on ? "on" : "off");
  config.autostart = on;
  if (auto saved = config.save(); !saved) log::warn("marrowvane", "could not save the login setting: {:#}", saved.error());
}

}  // namespace

int main(int argc, char** argv) {
  marrowvane_core::threads::set_current_name("main");
  // Before any thread exists, so that every thread inherits the block and a signal waits for
  // the one thread that takes it.
  marrowvane::block_stop_signals();
  const std::vector<std::string> args(argv, argv + argc);
  const auto switches = marrowvane::parse_switches(args, env("MARROWVANE_HEADLESS"));
  switch (switches.command) {
    // Answered before anything is read or written: no settings, key or log for a question.
    case Command::Help:
      std::fputs(marrowvane::help_text().c_str(), stdout);
      return 0;
    case Command::Version:
      std::fputs(marrowvane::version_text().c_str(), stdout);
      return 0;
    case Command::NotUnderstood:
      std::fputs(marrowvane::not_understood_text(*switches.value).c_str(), stderr);
      return 2;
    case Command::InstallDriver:
    case Command::RemoveDriver:
    case Command::HasDriver:
      return driver_command(switches);
    default:
      break;
  }
  // Until the runtime starts nothing runs that a stop must undo, so a stop ends the start where it
  // is, whatever it waits on (the keychain, another copy). A command that writes something (a
  // report) has not written it then.
  const int stopped_code =
      switches.command == Command::Report || switches.command == Command::BeforeUninstall ? 1 : 0;
  marrowvane::wait_for_ctrl_c([stopped_code] {
    log::info("marrowvane", "stopping");
    std::_Exit(stopped_code);
  });

  using marrowvane_core::config::Config;
  const auto config_dir = Config::dir();
  // The settings, the history and the log are this user's alone. A folder that cannot be made
  // private (a link, another account's) is used as it is; the files in it are still 0600.
  for (const auto& folder : {config_dir, Config::cache_dir()})
    if (folder) static_cast<void>(marrowvane_core::files::ensure_private_folder(*folder));
  const auto log_file = marrowvane::logging::init_logging(Config::cache_dir(), Config::wants_detailed_log());
  // Crash records come first in the panic chain, ahead of the log's line.
  if (const auto cache = Config::cache_dir())
    marrowvane_core::crash::record_panics(*cache, std::string(marrowvane::runtime::kAppVersion),
                                          marrowvane::runtime::diagnostics::os_text());
  marrowvane::runtime::diagnostics::keep_command_line(args);
  const auto log_place = marrowvane::logging::log_place(log_file);
  // The keychain must be in place before the settings read their seal key.
  marrowvane_platform::install_secret_service_keychain(config_dir);
  // The key id names this computer from the first line of its first run on. The key loaded
  // here is the one the core runs with: loaded once, the keychain is asked once and says so once.
  std::optional<marrowvane_core::Result<marrowvane_core::identity::Identity>> identity;
  Config::LoadOptions load_options;
  load_options.identity = [&identity](const std::filesystem::path& folder) -> marrowvane_core::Result<std::string> {
    identity = marrowvane_core::identity::load_or_create(folder);
    if (!*identity) return tl::unexpected(identity->error());
    return (*identity)->id();
  };
  auto config = Config::load(load_options);
  // The start's keychain calls are over: what a refusal settled is said once.
  marrowvane_core::keychain::current()->log_settled();
  const auto start = marrowvane::start_line(config.device_name, config.device_id, config_dir, log_place);
  log::info("marrowvane", "{}", start);
  auto platform = marrowvane_platform::create();

  if (switches.command == Command::BeforeUninstall || switches.command == Command::Report) {
    log::append_log(true);
    if (switches.command == Command::BeforeUninstall) return before_uninstall(config);
    return marrowvane::report_command(switches.value);
  }

  const auto socket = marrowvane::core_socket_path(config_dir, env("XDG_RUNTIME_DIR"));
  if (switches.command == Command::Connect) {
    const auto path = switches.value ? std::filesystem::path(*switches.value) : socket;
    return connect_window(path, platform, config.start_minimized, std::nullopt);
  }

  marrowvane::instance::LockFile lock;
  if (config_dir) {
    marrowvane::instance::ClaimOptions options;
    options.replacing = switches.replacing;
    auto claim = marrowvane::instance::claim_single_instance(*config_dir, marrowvane::role_note(switches, socket),
                                                             options);
    if (auto* other = std::get_if<marrowvane::instance::Other>(&claim)) {
      using Kind = marrowvane::instance::Holder::Kind;
      // A copy without a window ends at once; a window copy was asked to show itself.
      if (switches.headless() || other->holder.kind == Kind::Window) return 0;
      if (other->holder.kind == Kind::Headless) {
        marrowvane::wait_for_ctrl_c([] { marrowvane::request_window_quit(); });
        return window_result(marrowvane::show_message_window(headless_holder_message(*config_dir)));
      }
      return connect_window(other->holder.socket, platform, false, kServingHolderMessage);
    }
    lock = std::move(std::get<marrowvane::instance::Held>(claim).lock);
    // Questions noted by a copy that ended without its shutdown steps wait no longer.
    marrowvane::instance::note_waiting_questions(*config_dir, {});
  }

  align_login_item(config);
  // The fresh log begins with this run's lines so far, its start line among them.
  log::start_fresh_log();
  if (config.detailed_log) {
    log::info("marrowvane", "this run's log is detailed, as the settings asked");
    config.detailed_log = false;
    if (auto saved = config.save(); !saved)
      log::warn("marrowvane", "could not clear the detailed log setting: {}", saved.error().chain());
  }

  // A stop during the runtime's start waits for it, to be taken by the stop set up after it.
  marrowvane::hold_stop_signals();
  // Every return from here on stops the core and joins its thread first (the destructor).
  auto core = marrowvane::runtime::start_runtime(config, platform, !switches.headless(), std::move(identity));
  const auto& shared = core.state();
  {
    using Mode = marrowvane_core::update::StartMode;
    Mode mode{switches.headless() ? Mode::Kind::Headless : Mode::Kind::Window, std::nullopt};
    if (switches.command == Command::Serve) mode = Mode{Mode::Kind::Serve, switches.value};
    marrowvane::runtime::updating::start_updater(shared, std::move(mode));
  }
  if (!switches.headless()) {
    marrowvane::wait_for_ctrl_c([] { marrowvane::request_window_quit(); });
    auto handle = marrowvane::CoreHandle::local(shared);
    marrowvane_core::Status result;
    try {
      result = marrowvane::run_window(handle, config.start_minimized);
    } catch (...) {
      marrowvane::runtime::shutdown_cleanup(*shared);
      throw;
    }
    log::info("marrowvane", "stopping");
    marrowvane::runtime::shutdown_cleanup(*shared);
    core.stop();
    return window_result(result);
  }
  if (switches.command == Command::Serve) {
    const auto path = switches.value ? std::filesystem::path(*switches.value) : socket;
    shared->feed.serving = true;
    if (auto served = marrowvane::ipc::serve_core(shared, path); !served) {
      log::error("marrowvane", "could not serve the core: {:#}", served.error());
      core.stop();
      // A service manager or a script must not take this for a clean run.
      return 1;
    }
  }
  // Taken before the copy says it runs: a signal sent on that line is handled, not fatal.
  marrowvane::wait_for_ctrl_c([&core, config_dir] {
    log::info("marrowvane", "stopping");
    marrowvane::runtime::shutdown_cleanup(*core.state());
    core.stop();
    // After the stop, which waits for a note the runtime still had on its way.
    if (config_dir) marrowvane::instance::note_waiting_questions(*config_dir, {});
    // The main thread never leaves the headless loop: the process ends here, with no static
    // taken down under a thread that still runs.
    std::_Exit(0);
  });
  log::info("marrowvane", "running without a window (--headless); Ctrl+C ends it");
  platform->run_headless();
}
