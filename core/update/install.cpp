/*
 * Turns a checked update archive into a running new release. plan_archive vets every zip entry,
 * and unpack_archive writes the vetted entries into a private staging folder beside the program.
 * apply_to fills the swap script's placeholders with quoted paths and starts it as a detached
 * grandchild that outlives this process. After the swap, the copy that was started calls settled
 * to delete the kept old file and report_helper_record to log the script's notes. Every path that
 * goes into the script passes quoted_for_script first, because the script puts each value inside
 * single quotes.
 */
#include "core/update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/child_signals.h"
#include "core/files.h"
#include "core/zip_library.h"
#include "core/log.h"
#include "core/update/download.h"
#include "core/update/waits.h"
#include "core/utf8.h"

namespace marrowvane_core::update {

namespace {

// The sum of what the entries say they unpack to; far above any release.
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
// Caps the entry count before any per-entry work, so a huge central directory is refused at once.
constexpr size_t kMaxEntries = 100'000;

// Owns the opened archive and drops it with zip_discard, which closes it without writing anything
// back, on every return path of its holder.
struct ZipReader {
  zip_t* archive = nullptr;
  ~ZipReader() {
    if (archive) zip_discard(archive);
  }
};

// The archive reads straight out of `bytes` without freeing them, so the caller's bytes must
// outlive `holder`. The result is also stored in `holder` so that it is closed with it.
Result<zip_t*> open_zip(std::string_view bytes, ZipReader& holder) {
  if (auto loaded = load_zip(); !loaded) return fail(std::move(loaded.error()).context("could not read the download"));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(Error(why).context("the download is not a zip archive"));
  }
  // ZIP_CHECKCONS asks libzip for its consistency checks, so a damaged archive is refused here
  // rather than partway through unpacking.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    // On failure the source is still ours to free. On success the opened archive owns it, so it is
    // freed only here.
    zip_source_free(source);
    return fail(Error(why).context("the download is not a zip archive"));
  }
  zip_error_fini(&error);
  holder.archive = archive;
  return archive;
}

// Whether the name could reach outside the folder it is unpacked into.
bool escapes(std::string_view name) {
  // Empty names, absolute names and any backslash are refused outright, whatever else the name
  // holds.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  size_t start = 0;
  // Splits on "/" and refuses any part that is exactly "..": "a/../b" escapes, while "a..b" and
  // "a/.b" do not. A trailing "/" yields one empty last part, which passes.
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Uses a lossy conversion so that names which are not UTF-8 can still be shown in messages.
std::string quoted_name(std::string_view name) { return fmt::format("\"{}\"", utf8::lossy(name)); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// The archive is opened only to read names, attributes and sizes. Nothing is unpacked, so a
// refusal costs no disk writes.
Result<std::vector<PlannedEntry>> plan_archive(std::string_view zip_bytes) {
  ZipReader holder;
  auto opened = open_zip(zip_bytes, holder);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  zip_t* z = *opened;
  // A negative count means libzip could not count the entries, and it is refused the same way as
  // too many.
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxEntries)
    return failf("the download holds more than {} entries", kMaxEntries);
  std::vector<PlannedEntry> plan;
  std::set<std::string> names;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    // ENC_RAW gives the name's stored bytes unconverted, so the checks see exactly what is in the
    // archive.
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) return failf("the download's entry {} has no name", i);
    std::string_view name(raw);
    if (escapes(name)) return failf("the download holds {}, which would land outside the folder it unpacks into", quoted_name(name));
    // Other values of opsys leave folder to the trailing "/" alone and executable false.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0)
      return failf("the download's entry {} cannot be read", quoted_name(name));
    PlannedEntry e;
    e.index = static_cast<uint64_t>(i);
    e.folder = name.ends_with('/');
    if (opsys == ZIP_OPSYS_UNIX) {
      // In Unix-made entries, the upper 16 bits of the external attributes hold the st_mode. A
      // type of 0 means no type was recorded and is treated as a plain file.
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = mode & S_IFMT;
      if (type == S_IFLNK) return failf("the download holds a link, {}", quoted_name(name));
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return failf("the download holds a special file, {}", quoted_name(name));
      if (type == S_IFDIR) e.folder = true;
      // Any execute bit at all (user, group or other) makes the entry 0755 when it is unpacked.
      e.executable = (mode & 0111) != 0;
    }
    while (name.ends_with('/')) name.remove_suffix(1);
    // "./" trims to "." and a bare "/" trims to nothing. As folder entries these add nothing and
    // are skipped, but as files they are refused.
    if (name.empty() || name == ".") {
      if (e.folder) continue;
      return failf("the download holds an entry without a name");
    }
    e.name = std::string(name);
    // Duplicates are counted after the trailing "/" is trimmed, so "a/" and "a" collide.
    if (!names.insert(e.name).second) return failf("the download holds {} twice", quoted_name(name));
    if (!e.folder) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(z, e.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return failf("the download's entry {} cannot be read", quoted_name(name));
      e.size = st.size;
      // Compares against the room left rather than adding first, so the sum never wraps. With
      // total already at 4 GiB minus 10, an entry of 11 bytes is refused.
      if (e.size > kMaxUnpackedBytes - total) return failf("the download unpacks to more than {} bytes", kMaxUnpackedBytes);
      total += e.size;
    }
    plan.push_back(std::move(e));
  }
  return plan;
}

// Plans first, so no byte is written unless the whole archive passes. It then opens the archive a
// second time to read entry contents.
Status unpack_archive(std::string_view zip_bytes, const fs::path& into) {
  auto plan = plan_archive(zip_bytes);
  if (!plan) return tl::unexpected(std::move(plan.error()));
  ZipReader holder;
  auto opened = open_zip(zip_bytes, holder);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const auto root = into.lexically_normal();
  std::vector<char> buffer(1 << 16);
  for (const auto& e : *plan) {
    // A second, lexical check against the normalised root. It must still agree with escapes, since
    // the entry name goes straight into the target path.
    const auto target = (root / e.name).lexically_normal();
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return failf("the download holds {}, which would land outside the folder it unpacks into", quoted_name(e.name));
    std::error_code ec;
    // Folder entries make themselves. File entries make their parent, because the zip need not
    // list folders before their files.
    fs::create_directories(e.folder ? target : target.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec).context(fmt::format("making {}", target.parent_path().string())));
    if (e.folder) continue;
    zip_file_t* f = zip_fopen_index(*opened, e.index, 0);
    if (!f) return failf("the download's entry {} cannot be read: {}", quoted_name(e.name), zip_strerror(*opened));
    // O_EXCL and O_NOFOLLOW refuse any file or link already at the target, so a name cannot
    // overwrite an earlier entry or write through a link.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.executable ? 0755 : 0644);
    if (fd < 0) {
      auto err = Error::from_errno(errno);
      zip_fclose(f);
      return fail(err.context(fmt::format("writing {}", target.string())));
    }
    // Counts bytes actually read, because the declared size is only what the entry says.
    uint64_t written = 0;
    Status result;
    for (;;) {
      zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
      if (n < 0) {
        result = failf("the download's entry {} cannot be read: {}", quoted_name(e.name), zip_file_strerror(f));
        break;
      }
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      // Stops as soon as the read exceeds the declared size, so the 4 GiB limit from planning also
      // bounds what is written.
      if (written > e.size) {
        result = failf("the download's entry {} is longer than it says", quoted_name(e.name));
        break;
      }
      std::string_view piece(buffer.data(), static_cast<size_t>(n));
      // A short write only advances the piece, and EINTR retries it, so every read chunk is
      // written in full or the entry fails.
      while (!piece.empty()) {
        auto w = ::write(fd, piece.data(), piece.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          result = fail(Error::from_errno(errno).context(fmt::format("writing {}", target.string())));
          break;
        }
        piece.remove_prefix(static_cast<size_t>(w));
      }
      // Any earlier failure, from a read, an overlong entry or a write, leaves the entry here. The
      // file stays behind for the caller to delete with the folder.
      if (!result) break;
    }
    zip_fclose(f);
    // A close error is reported only when nothing failed earlier, so the first cause is the one
    // kept.
    if (::close(fd) != 0 && result) result = fail(Error::from_errno(errno).context(fmt::format("writing {}", target.string())));
    if (!result) return result;
  }
  return {};
}

// Inside sh single quotes nothing is escaped, so a path with a quote cannot be written safely and
// is refused rather than altered. For example, "/opt/m v" becomes "'/opt/m v'".
Result<std::string> quoted_for_script(const fs::path& path) {
  const auto& text = path.native();
  if (!utf8::is_valid(text)) return failf("{} is not valid UTF-8", utf8::lossy(text));
  if (text.find('\'') != std::string::npos) return failf("{} contains a quote, which the update helper will not handle", text);
  return fmt::format("'{}'", text);
}

// Each result starts with a space because it is pasted straight after the quoted program in the
// script's start line.
Result<std::string> start_arguments(const StartMode& mode) {
  switch (mode.kind) {
    case StartMode::Kind::Window:
      return std::string();
    case StartMode::Kind::Headless:
      return std::string(" --headless");
    case StartMode::Kind::Serve:
      if (!mode.socket) return std::string(" --serve");
      auto quoted = quoted_for_script(*mode.socket);
      if (!quoted) return quoted;
      return fmt::format(" --serve {}", *quoted);
  }
  return std::string();
}

namespace {

// The placeholders are filled by swap_script. Paths arrive already single-quoted, the pid and wait
// counts arrive as plain numbers, and @ARGUMENTS@ is pasted unquoted after "$app".
constexpr std::string_view kSwapScript = R"SCRIPT(#!/bin/sh
# Written by Marrowvane to replace itself; deletes itself when it is done.
app=@PROGRAM@
new=@FRESH@
staging=@STAGING@
pid=@PID@
record=@RECORD@

# Notes where the swap stands beside the program; the copy started next logs the notes.
note() {
    printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >> "$record" 2>/dev/null
}

# Whether Marrowvane still runs. It has quit only once every thread of it has ended: a main
# thread that ended first is a zombie while the others still hold its files, the instance
# lock among them, which the copy started next must take.
running() {
    kill -0 "$pid" 2>/dev/null || return 1
    [ -d "/proc/$pid/task" ] || return 0
    for stat in /proc/"$pid"/task/*/stat; do
        state=$(sed -n 's/^.*) \(.\).*$/\1/p' "$stat" 2>/dev/null)
        case "$state" in
            ''|Z|X) ;;
            *) return 0 ;;
        esac
    done
    return 1
}

# Starts the program in place the way the old copy was started, in a session of its own. It
# waits for the instance lock should anything of the copy before still hold it.
start() {
    setsid "$app"@ARGUMENTS@ --replacing </dev/null >/dev/null 2>&1 &
}

# Whether a process of this user runs the file in place.
app_runs() {
    for exe in /proc/[0-9]*/exe; do
        [ -O "${exe%/exe}" ] || continue
        [ "$(readlink "$exe" 2>/dev/null)" = "$app" ] && return 0
    done
    return 1
}

rm -f "$record"
note "waiting for Marrowvane (process $pid) to quit for the update"
waited=0
while running; do
    sleep 1
    waited=$((waited + 1))
    if [ "$waited" -ge @QUIT_WAIT@ ]; then
        # Marrowvane would not quit. Leave every single thing alone; but it is quitting for
        # this, so once it has, it is started again as it was rather than left stopped.
        rm -rf "$staging"
        note "Marrowvane did not quit within @QUIT_WAIT@ s, so the update was not installed"
        while running; do
            sleep 1
        done
        note "Marrowvane quit after all; starting it again as it was"
        start
        exit 1
    fi
done

# From here Marrowvane has quit for this, so every way out starts it again: the new one
# when the swap worked, and the one that was there when it did not. A computer left with
# Marrowvane stopped and nothing said is the outcome worth ruling out, after one left with
# no Marrowvane at all: the old file stays in place until the new one is renamed over it.
old="$app.replaced"
rm -rf "$old"
if ! ln "$app" "$old"; then
    rm -rf "$staging"
    note "could not keep the running program as $old, so the update was not installed; starting it again as it was"
    start
    exit 1
fi
if ! mv -f "$new" "$app"; then
    # The old program is still in place; only its second name goes.
    rm -f "$old"
    rm -rf "$staging"
    note "could not put the new program in place, so the update was not installed; starting it again as it was"
    start
    exit 1
fi
rm -rf "$staging"
note "Marrowvane quit; the new program is in place and starting"
start

# The way back. The old program stays until the new copy has been up a minute, when the
# new copy deletes it. If it is still here when the wait is up and no process of this
# user's runs the program, the new release went without getting that far -- it crashed
# as it started -- so it is put back and started, and the old copy's own record of the
# attempt keeps it from trying that release again by itself. A copy still running is
# left to it: slow is not crashed. Quitting it on purpose counts as up.
waited=0
while [ -e "$old" ] && [ "$waited" -lt @SETTLE_WAIT@ ]; do
    sleep 1
    waited=$((waited + 1))
done
if [ -e "$old" ] && ! app_runs; then
    failed="$app.failed"
    rm -rf "$failed"
    if ln "$app" "$failed" && mv -f "$old" "$app"; then
        rm -f "$failed"
        note "the new program did not come up within @SETTLE_WAIT@ s; the one it replaced is back and starting"
    else
        rm -f "$failed"
        note "the new program did not come up within @SETTLE_WAIT@ s and the one it replaced could not be put back; starting the new one again"
    fi
    start
    exit 1
fi
)SCRIPT";

// Resumes searching just past the inserted value, so a value that contains the token is not
// expanded again. Replacing "@X@" with "a@X@" in "@X@@X@" gives "a@X@a@X@".
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
}

// Starts /bin/sh on the script in a session of its own, as a grandchild, so that it outlives
// this process and leaves no child behind to collect.
Status start_helper(const fs::path& script) {
  // The strings and argv are built before forking, so the child only makes system calls.
  const std::string shell = "/bin/sh";
  const std::string path = script.string();
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(path.c_str()), nullptr};
  // Queried in the parent. It serves as the upper bound when close_range is unavailable, with at
  // least 256.
  const long open_max = std::max(256L, ::sysconf(_SC_OPEN_MAX));
  pid_t child = ::fork();
  if (child < 0) return fail(Error::from_errno(errno));
  // The first child starts a new session and forks again. It exits at once, with 1 if that fork
  // failed, so the parent's wait returns quickly. The grandchild is then reparented away from this
  // process.
  if (child == 0) {
    unblock_signals_in_child();
    ::setsid();
    pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    // Standard input and output go to /dev/null so the helper never writes to this process's
    // terminal or pipes.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // Descriptors 0 to 2 now point at /dev/null, so the extra descriptor is closed unless it is
      // one of them.
      if (null > 2) ::close(null);
    }
    // Nothing of this process stays open in the helper or the copy it starts: the instance
    // lock above all, which the new copy must be able to take.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
    ::execve(shell.c_str(), argv, environ);
    ::_exit(127);
  }
  // Collects only the short-lived first child. Its zero exit means the grandchild was forked, not
  // that execve of the shell worked.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the helper's process could not be made");
  return {};
}

}  // namespace

// @ARGUMENTS@ is filled last, so a socket path holding another token's text is not expanded by the
// earlier replacements.
std::string swap_script(const SwapScript& s) {
  std::string text(kSwapScript);
  replace_all(text, "@PROGRAM@", s.program);
  replace_all(text, "@FRESH@", s.fresh);
  replace_all(text, "@STAGING@", s.staging);
  replace_all(text, "@RECORD@", s.record);
  replace_all(text, "@PID@", std::to_string(s.pid));
  replace_all(text, "@QUIT_WAIT@", std::to_string(s.quit_wait_seconds));
  replace_all(text, "@SETTLE_WAIT@", std::to_string(s.settle_wait_seconds));
  replace_all(text, "@ARGUMENTS@", s.arguments);
  return text;
}

// Reads the file once and installs exactly the bytes that were checked, so nothing written to the
// file after the check can be installed.
Status check_and_apply(const fs::path& archive, const Artifact& artifact, const StartMode& mode) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("opening {}", archive.string())));
  std::string bytes;
  char chunk[1 << 16];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = Error::from_errno(errno);
      ::close(fd);
      return fail(err.context(fmt::format("reading {}", archive.string())));
    }
    if (n == 0) break;
    // Never more than the manifest names, whatever lies there now.
    if (bytes.size() + static_cast<size_t>(n) > artifact.size + 1) {
      bytes.append(chunk, static_cast<size_t>(n));
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // check_bytes compares length first, then SHA-256, so an overlong read fails before any hashing.
  if (auto checked = check_bytes(bytes, artifact); !checked)
    return failf("the download has changed since it was checked: {}", checked.error().message());
  return update::apply(std::string_view(bytes), mode);
}

// Checks that the program's folder takes a new file before it fetches the program's path again for
// the install.
Status apply(std::string_view archive_bytes, const StartMode& mode) {
  if (auto reason = platform::can_replace_itself()) return fail(*reason);
  auto program = platform::bundle_path();
  if (!program) return tl::unexpected(std::move(program.error()));
  InstallOptions options;
  // The default waits of 60 and 90 seconds apply unless shortened_wait gives a value for the named
  // setting.
  if (auto quit = shortened_wait(kQuitWaitVariable)) options.quit_wait_seconds = static_cast<int>(quit->count());
  if (auto settle = shortened_wait(kSettleVariable)) options.settle_wait_seconds = static_cast<int>(settle->count());
  return apply_to(*program, archive_bytes, mode, options);
}

Status apply_to(const fs::path& program, std::string_view archive_bytes, const StartMode& mode,
                const InstallOptions& options) {
  // The staging folder must sit on the same filesystem as the program, so that the script's mv and
  // ln act as renames and hard links.
  const auto folder = program.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return failf("{} has no parent", program.string());
  // An injected pid names both the staging folder and the process the script waits for.
  const pid_t pid = options.pid.value_or(::getpid());
  const auto staging = folder / fmt::format(".marrowvane-update-{}", pid);
  // Clears a folder left by an earlier run with the same pid. mkdir with 0700 then fails if
  // anything has put it back.
  remove_tree(staging);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("making {}", staging.string())));
  // Every failure inside leaves through one exit, so the staging folder is deleted on any error.
  // On success it is kept for the script, which removes it.
  auto attempt = [&]() -> Status {
    if (auto unpacked = unpack_archive(archive_bytes, staging); !unpacked) return unpacked;
    const auto fresh = staging / kProgramName;
    struct stat fresh_stat {};
    if (::stat(fresh.c_str(), &fresh_stat) != 0 || !S_ISREG(fresh_stat.st_mode))
      return fail("the download did not contain a marrowvane program");
    struct stat old_stat {};
    if (::stat(program.c_str(), &old_stat) != 0)
      return fail(Error::from_errno(errno).context(fmt::format("reading {}", program.string())));
    // The new program gets the running program's permission bits, setuid and sticky included,
    // rather than those from the archive.
    if (::chmod(fresh.c_str(), old_stat.st_mode & 07777) != 0)
      return fail(Error::from_errno(errno).context(fmt::format("writing {}", fresh.string())));
    SwapScript script;
    auto arguments = start_arguments(mode);
    if (!arguments) return tl::unexpected(std::move(arguments.error()));
    auto program_text = quoted_for_script(program);
    if (!program_text) return tl::unexpected(std::move(program_text.error()));
    auto fresh_text = quoted_for_script(fresh);
    if (!fresh_text) return tl::unexpected(std::move(fresh_text.error()));
    auto staging_text = quoted_for_script(staging);
    if (!staging_text) return tl::unexpected(std::move(staging_text.error()));
    // The record path is quoted like the others because the script appends to it via "$record".
    auto record_text = quoted_for_script(helper_record_of(program));
    if (!record_text) return tl::unexpected(std::move(record_text.error()));
    script.program = *program_text;
    script.fresh = *fresh_text;
    script.staging = *staging_text;
    script.record = *record_text;
    script.pid = pid;
    script.arguments = *arguments;
    script.quit_wait_seconds = options.quit_wait_seconds;
    script.settle_wait_seconds = options.settle_wait_seconds;
    const auto script_path = staging / "swap.sh";
    // swap.sh must be new and private, so a file already at that name cannot be reused.
    if (auto written = files::write_private_new(script_path, swap_script(script)); !written)
      return fail(written.error().context(fmt::format("writing {}", script_path.string())));
    if (auto started = start_helper(script_path); !started)
      return fail(started.error().context("starting the update helper"));
    return {};
  };
  auto done = attempt();
  if (!done) remove_tree(staging);
  return done;
}

void settled_at(const fs::path& program) {
  // Must match the name the script gives the old program ("$app.replaced"). While that name
  // exists, the script treats the new copy as not yet up.
  const auto old = fs::path(program.native() + ".replaced");
  std::error_code ec;
  if (!fs::exists(old, ec)) return;
  fs::remove_all(old, ec);
  // Either outcome is logged. A failed delete leaves the file, so after its wait the script still
  // finds it and, if no copy is running, puts the old program back.
  if (ec) log::warn(kPlatformTarget, "could not delete {}: {}", old.string(), Error::from_code(ec));
  else log::info(kPlatformTarget, "this release is up; the one it replaced is deleted");
}

void settled() {
  if (auto program = platform::bundle_path()) settled_at(*program);
}

fs::path helper_record_of(const fs::path& program) { return fs::path(program.native() + ".update-record"); }

// Deleting the record after logging it means each swap's notes are logged once. A missing or
// unreadable record returns early and is left alone.
void report_helper_record_at(const fs::path& program) {
  const auto path = helper_record_of(program);
  // A few lines; more than this is not the helper's.
  auto text = files::read(path, 64 * 1024);
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Trimmed, so blank and whitespace-only lines are skipped and the date the script adds to each
    // note stays at the start.
    const auto line = utf8::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty()) log::info(kPlatformTarget, "from the update helper: {}", utf8::lossy(line));
  }
  std::error_code ec;
  fs::remove(path, ec);
}

void report_helper_record() {
  if (auto program = platform::bundle_path()) report_helper_record_at(*program);
}

namespace platform {

Result<fs::path> bundle_path() {
  std::error_code ec;
  // Linux adds " (deleted)" to this link's target once the running file has been unlinked or
  // renamed over.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_code(ec).context("finding this executable"));
  // A program whose file was replaced or deleted while it runs has nothing left to replace.
  if (exe.native().ends_with(" (deleted)")) return failf("{} is no longer there", exe.string());
  struct stat st {};
  // Anything other than a regular file at that path is refused, since the script would rename a
  // file over it.
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failf("{} is not a file", exe.string());
  return exe;
}

std::optional<std::string> can_replace(const Result<fs::path>& program) {
  if (!program) return std::string("This copy of Marrowvane is not running from a file it can replace.");
  auto folder = program->parent_path();
  if (folder.empty()) folder = "/";
  // Actually creating and removing a file tests write access to the folder, which is what the swap
  // needs.
  const auto probe = folder / ".marrowvane-update-probe";
  // O_NOFOLLOW makes the probe fail rather than write through a link left at that name.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("Marrowvane cannot write to {}, so it cannot replace itself there.", folder.string());
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::optional<std::string> can_replace_itself() { return can_replace(bundle_path()); }

}  // namespace platform

}  // namespace marrowvane_core::update
