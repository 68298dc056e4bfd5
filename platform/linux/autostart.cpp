/*
 * Manages the desktop entry that starts the program at login. entry_path finds the file under
 * XDG_CONFIG_HOME or HOME, and is_enabled parses it with desktop_entry::read, treating anything
 * unreadable as off. set writes the file or deletes it; when writing, it builds the text through
 * entry_text and names the AppImage file ahead of the running executable, because the executable
 * path lies inside the image's temporary mount. here_for_good lets callers refuse a copy that runs
 * from removable media or from such a mount.
 */
#include "platform/linux/autostart.h"

#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/log.h"
#include "platform/linux/desktop_entry.h"

namespace marrowvane_platform::linux_::autostart {

namespace fs = std::filesystem;
namespace log = marrowvane_core::log;
using marrowvane_core::Error;
using marrowvane_core::ErrorKind;
using marrowvane_core::fail;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::autostart";
constexpr const char* kFileName = "app.marrowvane.desktop";

std::optional<fs::path> executable() {
  std::error_code ec;
  // /proc/self/exe links to the running binary; inside an AppImage this is a path in the temporary
  // mount, which is why set asks appimage() first.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// An AppImage runs from a temporary mount; its lasting path is the image file itself.
std::optional<fs::path> appimage() {
  const char* image = std::getenv("APPIMAGE");
  if (!image || !*image) return std::nullopt;
  return fs::path(image);
}

}  // namespace

marrowvane_core::Result<fs::path> entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative one falls back to
  // HOME/.config.
  if (config && *config == '/') return fs::path(config) / "autostart" / kFileName;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("no HOME to find the autostart folder in");
  return fs::path(home) / ".config" / "autostart" / kFileName;
}

bool is_enabled() {
  auto path = entry_path();
  if (!path) {
    log::warn(kTarget, "could not read the login list: {:#}", path.error());
    return false;
  }
  auto text = marrowvane_core::files::read(*path);
  if (!text) {
    // A missing file only means that starting at login was never switched on, so just the other
    // read errors are logged.
    if (text.error().kind() != ErrorKind::NotFound)
      log::warn(kTarget, "could not read the login list: {:#}", text.error());
    return false;
  }
  auto keys = desktop_entry::read(*text);
  if (!keys.count("Exec")) return false;
  if (auto it = keys.find("Hidden"); it != keys.end() && it->second == "true") return false;
  if (auto it = keys.find("X-GNOME-Autostart-enabled"); it != keys.end() && it->second == "false") return false;
  return true;
}

bool here_for_good(const fs::path& exe, bool inside_appimage) {
  if (exe.empty() || !exe.is_absolute() || inside_appimage) return false;
  auto it = exe.begin();
  // The first element of an absolute path is the root "/", so `it` lands on the top folder:
  // /media/usb/app gives "media", and /run/media/me/app gives "run" and then "media".
  ++it;  // past "/"
  if (it != exe.end() && *it == "media") return false;
  if (it != exe.end() && *it == "run") {
    auto next = std::next(it);
    if (next != exe.end() && *next == "media") return false;
  }
  // Any path element starting with ".mount_" rejects the path, wherever it sits in the path.
  for (const fs::path& part : exe)
    if (part.string().rfind(".mount_", 0) == 0) return false;  // an AppImage's own mount point
  return true;
}

bool here_for_good() {
  auto exe = executable();
  return exe && here_for_good(*exe, appimage().has_value());
}

marrowvane_core::Result<std::string> entry_text(const std::vector<std::string>& argv) {
  auto exec = desktop_entry::quote_exec(argv);
  if (!exec) return fail(std::move(exec.error()).context("this program cannot be started at login"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Marrowvane\n"
         "Comment=Starts Marrowvane when you log in\n"
         "Exec=" +
         desktop_entry::escape_value(*exec) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

marrowvane_core::Status set(bool on) {
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (!on) {
    std::error_code ec;
    fs::remove(*path, ec);
    // fs::remove reports a file that does not exist by returning false without setting `ec`, so an
    // entry that is already gone ends in success.
    if (ec) return fail(Error::from_code(ec).context(fmt::format("removing {}", path->string())));
    return {};
  }
  std::optional<fs::path> program = appimage();
  if (!program) program = executable();
  // The AppImage path is preferred to the executable; only when neither is known does enabling
  // fail.
  if (!program) return fail(Error("the running program's path is unknown").context("no path to this program"));
  auto text = entry_text({program->string()});
  if (!text) return fail(text.error());
  // The whole file is rewritten each time, so an older entry that named another copy of the
  // program is replaced by one for this copy.
  auto written = marrowvane_core::files::write_atomic(*path, *text, mode_t(0644));
  if (!written) return fail(std::move(written.error()).context(fmt::format("writing {}", path->string())));
  return {};
}

}  // namespace marrowvane_platform::linux_::autostart
