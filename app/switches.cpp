#include "app/switches.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/identity.h"

namespace marrowvane {

namespace {

bool has(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || ++it == args.end() || it->starts_with("--")) return std::nullopt;
  return *it;
}

Switches parse_switches(const std::vector<std::string>& args, std::optional<std::string_view> headless_env) {
  Switches s;
  s.replacing = has(args, "--replacing");
  if (has(args, "--install-display-driver")) s.command = Command::InstallDriver;
  else if (has(args, "--remove-display-driver")) s.command = Command::RemoveDriver;
  else if (has(args, "--has-display-driver")) s.command = Command::HasDriver;
  else if (has(args, "--before-uninstall")) s.command = Command::BeforeUninstall;
  else if (has(args, "--report")) s.command = Command::Report, s.value = switch_value(args, "--report");
  else if (has(args, "--connect")) s.command = Command::Connect, s.value = switch_value(args, "--connect");
  else if (has(args, "--serve")) s.command = Command::Serve, s.value = switch_value(args, "--serve");
  else if (has(args, "--headless") || (headless_env && *headless_env != "0")) s.command = Command::Headless;
  return s;
}

std::filesystem::path core_socket_path(const std::optional<std::filesystem::path>& config_dir,
                                       std::optional<std::string_view> runtime_dir) {
  if (config_dir) return *config_dir / "core.sock";
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / "marrowvane-core.sock";
  return {};
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (!has(out, "--replacing")) out.emplace_back("--replacing");
  return out;
}

instance::Holder role_note(const Switches& s, const std::filesystem::path& socket) {
  if (s.command == Command::Serve) return instance::Holder::serve(s.value ? *s.value : socket.string());
  if (s.headless()) return instance::Holder::headless();
  return instance::Holder::window();
}

std::string start_line(std::string_view device_name, std::string_view device_id,
                       const std::optional<std::filesystem::path>& config_dir, std::string_view log_place) {
  return fmt::format("Marrowvane {} starting as \"{}\" ({}), config at {}, log at {}", MARROWVANE_VERSION, device_name,
                     marrowvane_core::identity::short_(device_id),
                     config_dir ? (*config_dir / "config.json").string() : std::string(), log_place);
}

}  // namespace marrowvane
