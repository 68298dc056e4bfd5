// The command line: service commands, the process's role, the socket path and the arguments
// for starting this copy again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance.h"

namespace marrowvane {

// What a start was asked to do. Help, Version and NotUnderstood come from the first argument
// that asks for them; the rest win in this order.
enum class Command : uint8_t {
  Help,
  Version,
  NotUnderstood,
  InstallDriver,
  RemoveDriver,
  HasDriver,
  BeforeUninstall,
  Report,
  Connect,
  Serve,
  Headless,
  Window,
};

struct Switches {
  Command command = Command::Window;
  // Report, Connect and Serve: the value given after the switch, if any; NotUnderstood: the
  // argument that was not understood.
  std::optional<std::string> value;
  bool replacing = false;

  bool headless() const { return command == Command::Serve || command == Command::Headless; }
};

// `args` is the whole command line, program path first; `headless_env` the value of
// MARROWVANE_HEADLESS when it is set.
Switches parse_switches(const std::vector<std::string>& args, std::optional<std::string_view> headless_env);

// "--help": the switches, one line each. Its first line says how the program is called.
std::string help_text();
// "--version": "marrowvane" and the version.
std::string version_text();
// What a start with an argument it does not understand prints before it ends with code 2.
std::string not_understood_text(std::string_view argument);

// The value after a switch's first occurrence, unless there is none or it begins with "--".
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name);

// "core.sock" in the configuration folder; else "marrowvane-core.sock" in XDG_RUNTIME_DIR; else
// the empty path.
std::filesystem::path core_socket_path(const std::optional<std::filesystem::path>& config_dir,
                                       std::optional<std::string_view> runtime_dir);

// The arguments after the program path, with "--replacing" added unless present.
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args);

// The note the single-instance claim leaves for a serving, headless or window copy.
instance::Holder role_note(const Switches& s, const std::filesystem::path& socket);

// "Marrowvane {} starting as "{}" ({}), config at {}, log at {}".
std::string start_line(std::string_view device_name, std::string_view device_id,
                       const std::optional<std::filesystem::path>& config_dir, std::string_view log_place);

}  // namespace marrowvane
