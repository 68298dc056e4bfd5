// Installing a checked update archive over the running program. The archive holds the new
// program as "marrowvane" at its top. It is unpacked beside the running file into the staging
// folder ".marrowvane-update-{pid}" (0700); a helper script there, swap.sh, waits for this
// process to end, keeps the old file as a hard link "{program}.replaced", renames the new one
// over the program (so there is never a moment without one), starts it the way this copy was
// started, and puts the old one back when the new one never came up. The new copy confirms it
// came up with `settled`, which deletes "{program}.replaced". Whichever way the swap ends, a
// copy is started; the helper notes where the swap stands in "{program}.update-record", which
// that copy logs and deletes (`report_helper_record`).
//
// Everything here blocks; it runs on the install thread, and `settled` on the update check's
// thread or during shutdown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/update.h"

namespace marrowvane_core::update {

namespace fs = std::filesystem;

// How this copy was started, so that the installed one starts the same way.
struct StartMode {
  enum class Kind : uint8_t { Window, Headless, Serve };
  Kind kind = Kind::Window;
  // Serve: the socket path given after "--serve", if any.
  std::optional<std::string> socket;
  bool operator==(const StartMode&) const = default;
};

inline constexpr std::string_view kProgramName = "marrowvane";
inline constexpr std::string_view kPlatformTarget = "marrowvane_core::update::platform";

// One entry of an update archive, as it will be unpacked.
struct PlannedEntry {
  uint64_t index = 0;
  // Relative to the staging folder, "/" between names, without a trailing "/".
  std::string name;
  bool folder = false;
  bool executable = false;
  uint64_t size = 0;
};
// The archive's entries once every name is checked: no absolute names, no "..", no backslashes,
// no links or special files, nothing twice; or the refusal.
Result<std::vector<PlannedEntry>> plan_archive(std::string_view zip_bytes);
// Unpacks the planned archive into an existing, empty folder.
Status unpack_archive(std::string_view zip_bytes, const fs::path& into);

// A path in single quotes for the script, refused when it is not UTF-8 or holds a quote.
Result<std::string> quoted_for_script(const fs::path& path);

struct SwapScript {
  std::string program;  // quoted
  std::string fresh;    // quoted: the new program in the staging folder
  std::string staging;  // quoted
  std::string record;   // quoted: the helper's notes beside the program
  pid_t pid = 0;
  // Appended to the program in every start: "", " --headless", " --serve '{path}'".
  std::string arguments;
  int quit_wait_seconds = 60;
  int settle_wait_seconds = 90;
};
std::string swap_script(const SwapScript& s);
// " --headless" and the like; fails like quoted_for_script for the socket path.
Result<std::string> start_arguments(const StartMode& mode);

// Tests shorten the helper's waits and may play another process.
struct InstallOptions {
  int quit_wait_seconds = 60;
  int settle_wait_seconds = 90;
  std::optional<pid_t> pid;
};

// Reads the archive once, checks it against the artifact, and installs those bytes.
Status check_and_apply(const fs::path& archive, const Artifact& artifact, const StartMode& mode);
// Installs over the running program.
Status apply(std::string_view archive_bytes, const StartMode& mode);
// Installs over `program` (the running program in `apply`).
Status apply_to(const fs::path& program, std::string_view archive_bytes, const StartMode& mode,
                const InstallOptions& options = {});
// Deletes "{program}.replaced" once the new release is up.
void settled();
void settled_at(const fs::path& program);
// "{program}.update-record", where the helper notes how the swap went.
fs::path helper_record_of(const fs::path& program);
// Logs the helper's notes, if it left any, and deletes them: the copy it started says what the
// swap did.
void report_helper_record();
void report_helper_record_at(const fs::path& program);

namespace platform {
// The running program's file (/proc/self/exe).
Result<fs::path> bundle_path();
// Nothing when this copy can install updates, else why not, for the user.
std::optional<std::string> can_replace_itself();
std::optional<std::string> can_replace(const Result<fs::path>& program);
}  // namespace platform

}  // namespace marrowvane_core::update
