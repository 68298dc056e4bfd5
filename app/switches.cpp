/*
 * Turns the command line into one Switches value, and holds the helpers the start needs around it.
 * parse_switches first lets question() walk the arguments in order: help, version or an unknown
 * argument found there ends the parse at once. Otherwise each command is looked for anywhere in
 * the arguments and the first match in a fixed order wins. The kSwitches table is the one list
 * that both accepts an argument and prints its help line. The remaining functions build the socket
 * path, the arguments for a relaunch, the single-instance note and the first log line.
 */
#include "app/switches.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/identity.h"

namespace marrowvane {

namespace {

// Only exact matches count, so "--serve=x" is not "--serve".
bool has(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// Every switch the program takes, with what "--help" says of it.
struct Known {
  std::string_view name;
  // What may follow it, shown in the help; empty when it takes nothing.
  std::string_view value;
  std::string_view what;
  // Taken everywhere, so an installer's call does not fail, but said in the help only where it
  // does something: the display driver is a Mac's.
  bool listed = true;
};

// Help lines follow this order. Entries with `listed` false are still accepted by known() but are
// left out of the help.
constexpr Known kSwitches[] = {
    {"--headless", "", "run without a window; Ctrl+C or SIGTERM ends it (MARROWVANE_HEADLESS=1 does the same)"},
    {"--serve", "[PATH]", "run without a window, serving windows of other processes on a socket (else core.sock)"},
    {"--connect", "[PATH]", "open a window on the core served at PATH (else the default socket)"},
    {"--replacing", "", "wait up to 20 s for the copy this one replaces to let go of its lock"},
    {"--report", "[PATH]", "write a diagnostics report from the files on disk to PATH (else Downloads)"},
    {"--before-uninstall", "", "put the desktop's proxy setting back and remove the login item"},
    {"--install-display-driver", "", "install the display driver", false},
    {"--remove-display-driver", "", "remove the display driver", false},
    {"--has-display-driver", "", "end with code 0 when the display driver is in place, else 1", false},
};
// Answered before anything else runs, and wherever they stand.
constexpr Known kQuestions[] = {{"-h, --help", "", "print this help"}, {"-V, --version", "", "print the version"}};

// Used by the help and by the not-understood text.
constexpr std::string_view kUsage = "Usage: marrowvane [--headless | --serve [PATH] | --connect [PATH]] [SWITCH]...";

// Searches kSwitches only. "-h" and "-V" are answered earlier in question(), so the names in
// kQuestions are never compared here.
const Known* known(std::string_view arg) {
  for (const auto& k : kSwitches)
    if (k.name == arg) return &k;
  return nullptr;
}

// The first argument that asks for the help or the version or is not understood, in the order
// given; a value after a switch's first occurrence is that switch's, not an argument of its own.
std::optional<Switches> question(const std::vector<std::string>& args) {
  // A value is skipped only after a switch's first occurrence, matching switch_value. For example,
  // "--serve x --serve y" takes x as the value, then checks y as an argument and answers
  // NotUnderstood 'y'.
  std::vector<std::string_view> seen;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Switches s;
    // The comma sets the command and then returns `s`.
    if (arg == "-h" || arg == "--help") return s.command = Command::Help, s;
    if (arg == "-V" || arg == "--version") return s.command = Command::Version, s;
    const Known* k = known(arg);
    if (!k) {
      s.command = Command::NotUnderstood;
      s.value = arg;
      return s;
    }
    const bool first = std::find(seen.begin(), seen.end(), k->name) == seen.end();
    seen.push_back(k->name);
    // The next argument is taken as the value unless it begins with "--". A single dash, as in
    // "-x", does not stop it from being taken.
    if (first && !k->value.empty() && i + 1 < args.size() && !args[i + 1].starts_with("--")) ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string help_text() {
  std::string text(kUsage);
  text += "\nMakes the computers on a desk act as one workplace. Without a switch it starts with its window.\n\n";
  auto line = [&text](const Known& k) {
    const std::string head = k.value.empty() ? std::string(k.name) : fmt::format("{} {}", k.name, k.value);
    // Each head is left-aligned in 26 columns; a longer head pushes its text to the right and is
    // not cut.
    text += fmt::format("  {:<26} {}\n", head, k.what);
  };
  for (const auto& k : kSwitches)
    if (k.listed) line(k);
  for (const auto& k : kQuestions) line(k);
  return text;
}

std::string version_text() { return fmt::format("marrowvane {}\n", MARROWVANE_VERSION); }

std::string not_understood_text(std::string_view argument) {
  return fmt::format("marrowvane: did not understand '{}'\n{}\nTry 'marrowvane --help' for the switches it takes.\n",
                     argument, kUsage);
}

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  // Reads only the first occurrence. A switch that comes last, or one followed by another "--"
  // switch, has no value.
  if (it == args.end() || ++it == args.end() || it->starts_with("--")) return std::nullopt;
  return *it;
}

// The first match wins. For example, "--headless --report" gives Report, and any driver switch
// beats everything else. MARROWVANE_HEADLESS counts only when no other command was found and its
// value is not "0".
Switches parse_switches(const std::vector<std::string>& args, std::optional<std::string_view> headless_env) {
  if (auto asked = question(args)) return *asked;
  Switches s;
  // Set whatever the command is.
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
  // The configuration folder wins even when a runtime dir is given. An empty runtime dir counts as
  // none.
  if (config_dir) return *config_dir / "core.sock";
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / "marrowvane-core.sock";
  return {};
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args) {
  // Drops the program path. Empty `args` gives just "--replacing".
  std::vector<std::string> out(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (!has(out, "--replacing")) out.emplace_back("--replacing");
  return out;
}

instance::Holder role_note(const Switches& s, const std::filesystem::path& socket) {
  // Serve with no path of its own names the `socket` passed in.
  if (s.command == Command::Serve) return instance::Holder::serve(s.value ? *s.value : socket.string());
  // Serve has already returned above, so only Headless reaches here.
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
