/*
 * Tests the install half of the update. plan_archive vets zip entries, start_arguments and
 * swap_script build the shell helper, and apply_to stages the new program and starts that helper.
 * The helper waits for the running copy's process to end, swaps the program in and starts it with
 * --replacing. It takes the old program back if the new one does not delete the ".replaced" file
 * within the settle wait. Forked children play the running copy, and eventually() polls the files
 * that the helper and the started scripts write outside the test process.
 */
#include "core/update/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/transfer/hash.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace mc = marrowvane_core;
namespace update = marrowvane_core::update;
namespace fs = std::filesystem;
using marrowvane_test::zip_of;

namespace {

// Gives "ok" on success or the full error chain, so an outcome compares as one string.
std::string error_of(const mc::Status& s) { return s ? std::string("ok") : s.error().chain(); }

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A process playing the running copy: it ends when the test lets it.
pid_t stand_in() {
  // The child sleeps one second and exits. The parent gets its pid to pass as the copy the helper
  // waits on, and tests reap it with waitpid.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(1);
    ::_exit(0);
  }
  return pid;
}

std::string read_text(const fs::path& p) { return mc::files::read(p).value_or(""); }

// A stand-in for a copy slow to quit: it ends once the test lets it, or when the test ends,
// and is collected only then. Given a lock, it takes it and its main thread ends at once,
// leaving another thread that holds the lock until it is let go.
class SlowCopy {
 public:
  // Forks a child that blocks reading a pipe until let_go closes the write end (read then returns
  // 0). O_CLOEXEC keeps programs exec'd later, such as the helper, from inheriting the write end
  // and so keeping the child waiting.
  explicit SlowCopy(const std::optional<fs::path>& lock = std::nullopt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      auto wait_and_end = [in = fds[0]] {
        char c;
        // Retries only on EINTR; end of file or any other error ends the wait.
        while (::read(in, &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      };
      // Without a lock, the main thread waits itself and never reaches the lock code.
      if (!lock) wait_and_end();
      const int fd = ::open(lock->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // If the lock cannot be opened or taken, the child exits with status 1 at once.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      // The detached thread does the waiting. The raw SYS_exit that follows ends only the calling
      // thread, unlike _exit, so the main thread becomes a zombie while this thread keeps the
      // locked descriptor open.
      std::thread(wait_and_end).detach();
      ::syscall(SYS_exit, 0);
    }
    ::close(fds[0]);
    // The parent keeps only the write end; closing it is the signal to end.
    release_ = fds[1];
  }
  // Releases the child, then reaps it, so a test that never calls let_go still ends the child and
  // leaves no zombie behind.
  ~SlowCopy() {
    let_go();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Resetting release_ to -1 makes a second call, or the destructor after it, close nothing twice.
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The state letter of a thread in /proc, or 0.
char state_of(const fs::path& stat) {
  const auto text = read_text(stat);
  // The state letter follows the last ") ", because the command name in parentheses may itself
  // contain ") "; a missing or too-short file yields 0.
  const auto close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

TEST(UpdateArchive, EntriesThatCouldLeaveTheStagingFolderAreRefused) {
  // Modes give each entry's Unix type bits, so links and FIFOs can be built into the zip.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, uint32_t>> modes;
    std::string text;
  } cases[] = {
      {{{"/etc/marrowvane", "x"}}, {}, "the download holds \"/etc/marrowvane\", which would land outside"},
      {{{"a/../../marrowvane", "x"}}, {}, "the download holds \"a/../../marrowvane\", which would land outside"},
      {{{"..\\marrowvane", "x"}}, {}, "which would land outside"},
      {{{"marrowvane", "/bin/sh"}}, {{"marrowvane", S_IFLNK | 0777}}, "the download holds a link, \"marrowvane\""},
      {{{"fifo", ""}}, {{"fifo", S_IFIFO | 0644}}, "the download holds a special file, \"fifo\""},
  };
  for (const auto& c : cases) {
    // Each case must fail with its text either as a prefix or somewhere in the message.
    auto plan = update::plan_archive(zip_of(c.entries, c.modes));
    ASSERT_FALSE(plan) << c.text;
    EXPECT_TRUE(plan.error().message().starts_with(c.text) || plan.error().message().find(c.text) != std::string::npos)
        << plan.error().chain();
  }
  EXPECT_TRUE(update::plan_archive("not a zip").error().message().starts_with("the download is not a zip archive"));
  // A folder entry, a file inside it and an executable program; the plan keeps archive order, so
  // index 0 is the folder and index 2 the program, whose size is 3 for "bin".
  auto plan = update::plan_archive(
      zip_of({{"lib/", ""}, {"lib/a.so", "aa"}, {"marrowvane", "bin"}}, {{"marrowvane", S_IFREG | 0755}}));
  ASSERT_TRUE(plan) << plan.error().chain();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_TRUE((*plan)[0].folder);
  EXPECT_EQ((*plan)[2].name, "marrowvane");
  EXPECT_TRUE((*plan)[2].executable);
  EXPECT_EQ((*plan)[2].size, 3u);
}

TEST(UpdateInstall, TheScriptQuotesEveryPathAndStartsTheCopyAsItWasStarted) {
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Window, std::nullopt}).value(), "");
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Headless, std::nullopt}).value(), " --headless");
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Serve, std::nullopt}).value(), " --serve");
  // A socket path with spaces, a semicolon and $(...) is single-quoted whole, so the shell runs
  // nothing from it.
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Serve, "/run/a b;$(x).sock"}).value(),
            " --serve '/run/a b;$(x).sock'");
  // A single quote cannot sit inside single quotes, so such a path is refused instead of being
  // quoted.
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Serve, "/run/it's"}).error().message(),
            "/run/it's contains a quote, which the update helper will not handle");
  // A path that is not valid UTF-8 is refused with an error naming the path.
  EXPECT_EQ(update::quoted_for_script(fs::path("/tmp/\xff")).error().message(), "/tmp/\xEF\xBF\xBD is not valid UTF-8");
  // The fields are the already-quoted app, new program, staging folder and record paths, then pid
  // 7, the start arguments, and two second counts that the script compares with -ge and -lt.
  update::SwapScript s{"'/opt/m v/marrowvane'", "'/opt/m v/.marrowvane-update-7/marrowvane'",
                       "'/opt/m v/.marrowvane-update-7'", "'/opt/m v/marrowvane.update-record'", 7, " --serve '/s'",
                       60, 90};
  auto text = update::swap_script(s);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# Written by Marrowvane to replace itself; deletes itself when it is done.\n"
                               "app='/opt/m v/marrowvane'\nnew='/opt/m v/.marrowvane-update-7/marrowvane'\n"
                               "staging='/opt/m v/.marrowvane-update-7'\npid=7\n"));
  // The copy it starts waits for the instance lock, should the one before still hold it.
  EXPECT_NE(text.find("    setsid \"$app\" --serve '/s' --replacing </dev/null >/dev/null 2>&1 &\n"), std::string::npos);
  EXPECT_NE(text.find("record='/opt/m v/marrowvane.update-record'\n"), std::string::npos);
  EXPECT_NE(text.find("-ge 60 ]"), std::string::npos);
  EXPECT_NE(text.find("-lt 90 ]"), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos) << "every placeholder is filled";
  EXPECT_TRUE(text.ends_with("fi\n"));
}

TEST(UpdateInstall, FailuresBeforeTheHelperLeaveNothingBehind) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  ASSERT_TRUE(mc::files::write_atomic(program, "old", 0755));
  update::InstallOptions o;
  // A fixed pid gives the staging folder name .marrowvane-update-4242, whose absence is checked.
  o.pid = 4242;
  const auto staging = dir.path() / ".marrowvane-update-4242";
  const update::StartMode headless{update::StartMode::Kind::Headless, std::nullopt};
  // The name must match exactly: "Marrowvane" with a capital and a folder called marrowvane both
  // count as missing.
  EXPECT_EQ(error_of(update::apply_to(program, zip_of({{"Marrowvane", "x"}}), headless, o)),
            "the download did not contain a marrowvane program");
  EXPECT_EQ(error_of(update::apply_to(program, zip_of({{"marrowvane/", ""}}), headless, o)),
            "the download did not contain a marrowvane program");
  EXPECT_FALSE(fs::exists(staging));
  // A quote in the install path is refused before anything is staged, and the old program stays as
  // it was.
  const auto quoted = dir.path() / "it's";
  fs::create_directory(quoted);
  ASSERT_TRUE(mc::files::write_atomic(quoted / "marrowvane", "old", 0755));
  EXPECT_EQ(error_of(update::apply_to(quoted / "marrowvane", zip_of({{"marrowvane", "new"}}), headless, o)),
            (quoted / "marrowvane").string() + " contains a quote, which the update helper will not handle");
  EXPECT_FALSE(fs::exists(quoted / ".marrowvane-update-4242"));
  EXPECT_EQ(read_text(quoted / "marrowvane"), "old");
  // The archive on disk is read and checked once more before anything is unpacked.
  const auto archive = dir.path() / "Marrowvane-Update.zip";
  const std::string bytes = zip_of({{"marrowvane", "new"}});
  ASSERT_TRUE(mc::files::write_atomic(archive, bytes + "!"));
  // The artifact describes the archive without the trailing "!", so the re-check on disk finds one
  // byte too many.
  update::Artifact a{"", mc::transfer::hash_bytes(bytes), bytes.size()};
  EXPECT_EQ(error_of(update::check_and_apply(archive, a, headless)),
            fmt::format("the download has changed since it was checked: it is {} bytes, not {}", bytes.size() + 1,
                        bytes.size()));
  // can_replace returns a user-facing reason or nullopt. Three paths are tried: an unknown
  // executable path, a missing parent folder, then a writable folder, where no probe file may
  // remain afterwards.
  EXPECT_EQ(*update::platform::can_replace(mc::Result<fs::path>(tl::unexpect, mc::Error("x"))),
            "This copy of Marrowvane is not running from a file it can replace.");
  EXPECT_EQ(*update::platform::can_replace(dir.path() / "gone" / "marrowvane"),
            fmt::format("Marrowvane cannot write to {}, so it cannot replace itself there.", (dir.path() / "gone").string()));
  EXPECT_EQ(update::platform::can_replace(program), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / ".marrowvane-update-probe"));
}

TEST(UpdateInstall, TheHelperSwapsOnceTheCopyQuitsAndTheNewOneSettles) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  const auto ran = dir.path() / "ran";
  // The old program is a script that logs "old" and its arguments into ran; mode 0750 gives the
  // mode check below a value the swapped file must keep.
  ASSERT_TRUE(mc::files::write_atomic(program, "#!/bin/sh\necho old \"$@\" >> '" + ran.string() + "'\n", 0750));
  // The new copy says it is up, as `settled` does, by deleting the old file's second name.
  const std::string fresh = "#!/bin/sh\necho new \"$@\" >> '" + ran.string() + "'\nrm -f \"$0.replaced\"\n";
  update::InstallOptions o;
  // stand_in exits after about a second, well inside the 20 s quit wait.
  o.pid = stand_in();
  o.quit_wait_seconds = 20;
  o.settle_wait_seconds = 20;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", fresh}}),
                                  {update::StartMode::Kind::Serve, "/tmp/a b.sock"}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  // Staging is named after the pid the helper waits on.
  const auto staging = dir.path() / fmt::format(".marrowvane-update-{}", *o.pid);
  EXPECT_TRUE(fs::exists(staging / "swap.sh"));
  EXPECT_EQ(read_text(program).substr(0, 14), "#!/bin/sh\necho") << "untouched while the copy runs";
  int status = 0;
  ::waitpid(*o.pid, &status, 0);
  // echo joins the arguments with spaces, so the quoted socket path shows unquoted, followed by
  // --replacing.
  ASSERT_TRUE(eventually([&] { return read_text(ran) == "new --serve /tmp/a b.sock --replacing\n"; })) << read_text(ran);
  EXPECT_EQ(read_text(program), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the old file's mode is kept";
  EXPECT_TRUE(eventually([&] { return !fs::exists(staging); }));
  // The new copy deletes it just after it wrote its line.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.path() / "marrowvane.replaced"); }));
  // The helper noted each step before the copy it started could look.
  const auto record = read_text(dir.path() / "marrowvane.update-record");
  // The record file holds the helper's progress lines, and both of these must be present.
  EXPECT_NE(record.find(fmt::format("waiting for Marrowvane (process {}) to quit for the update", *o.pid)),
            std::string::npos) << record;
  EXPECT_NE(record.find("Marrowvane quit; the new program is in place and starting"), std::string::npos) << record;
}

TEST(UpdateInstall, ANewCopyThatNeverComesUpIsTakenBack) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  const auto ran = dir.path() / "ran";
  const std::string old = "#!/bin/sh\necho old \"$@\" >> '" + ran.string() + "'\n";
  ASSERT_TRUE(mc::files::write_atomic(program, old, 0755));
  update::InstallOptions o;
  o.pid = stand_in();
  o.quit_wait_seconds = 20;
  // A 2 s settle wait: this new script never deletes marrowvane.replaced, so the helper restores
  // the old program and starts it.
  o.settle_wait_seconds = 2;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", "#!/bin/sh\necho new \"$@\" >> '" + ran.string() + "'\n"}}),
                                  {update::StartMode::Kind::Headless, std::nullopt}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  int status = 0;
  ::waitpid(*o.pid, &status, 0);
  // Both programs ran with the same arguments, the new one first, then the old one.
  ASSERT_TRUE(eventually([&] { return read_text(ran) == "new --headless --replacing\nold --headless --replacing\n"; }))
      << read_text(ran);
  EXPECT_EQ(read_text(program), old);
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.replaced"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.path() / "marrowvane.failed"); }));
  // The copy started again logs what the helper did, once.
  mc::log::Capture logs;
  // report_helper_record_at logs the record's content and deletes the record, so the second call
  // below adds no log lines.
  update::report_helper_record_at(program);
  EXPECT_TRUE(logs.contains("the new program did not come up within 2 s; the one it replaced is back and starting"));
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.update-record"));
  const auto lines = logs.records().size();
  update::report_helper_record_at(program);
  EXPECT_EQ(logs.records().size(), lines);
}

// A copy still running when the wait is up keeps its program; the update is off, and once the
// copy quits after all it is started again as it was, so a copy runs whatever the swap did.
TEST(UpdateInstall, ACopyThatDoesNotQuitInTimeIsStartedAgainOnceItHas) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  const auto ran = dir.path() / "ran";
  const auto record = dir.path() / "marrowvane.update-record";
  const std::string old = "#!/bin/sh\necho old \"$@\" >> '" + ran.string() + "'\n";
  ASSERT_TRUE(mc::files::write_atomic(program, old, 0755));
  // Without a lock, SlowCopy lives until let_go, far past the 1 s quit wait.
  SlowCopy copy;
  ASSERT_GT(copy.pid(), 0);
  update::InstallOptions o;
  o.pid = copy.pid();
  o.quit_wait_seconds = 1;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", "#!/bin/sh\necho new \"$@\" >> '" + ran.string() + "'\n"}}),
                                  {update::StartMode::Kind::Headless, std::nullopt}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  // The helper gives up on the swap and records why; staging is removed and nothing is started.
  ASSERT_TRUE(eventually([&] {
    return read_text(record).find("Marrowvane did not quit within 1 s, so the update was not installed") !=
           std::string::npos;
  })) << read_text(record);
  EXPECT_FALSE(fs::exists(dir.path() / fmt::format(".marrowvane-update-{}", copy.pid())));
  EXPECT_EQ(read_text(ran), "") << "nothing starts while the copy runs";

  // After the copy ends, the helper starts the unchanged program with the same arguments plus
  // --replacing.
  copy.let_go();
  ASSERT_TRUE(eventually([&] { return read_text(ran) == "old --headless --replacing\n"; })) << read_text(ran);
  EXPECT_EQ(read_text(program), old);
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.replaced"));
  mc::log::Capture logs;
  update::report_helper_record_at(program);
  EXPECT_TRUE(logs.contains("Marrowvane did not quit within 1 s, so the update was not installed"));
  EXPECT_TRUE(logs.contains("Marrowvane quit after all; starting it again as it was"));
}

// A copy whose main thread has ended is a zombie while its other threads still hold its files,
// the instance lock among them: it has quit only once the last of them has, and the new copy
// then finds the lock free.
TEST(UpdateInstall, ACopyHasQuitOnlyWhenItsLastThreadHas) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  const auto ran = dir.path() / "ran";
  const auto lock = dir.path() / "instance.lock";
  ASSERT_TRUE(mc::files::write_atomic(program, "#!/bin/sh\n", 0755));
  // The new program reports whether the lock is free using flock -n, then deletes .replaced so the
  // helper treats it as up.
  const std::string fresh = "#!/bin/sh\nif flock -n '" + lock.string() + "' true; then echo free; else echo held; fi >> '" +
                            ran.string() + "'\nrm -f \"$0.replaced\"\n";
  SlowCopy copy(lock);
  const pid_t pid = copy.pid();
  ASSERT_GT(pid, 0);
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  // Waits until the main thread's state letter is Z, then confirms two tasks remain: the zombie
  // main thread and the thread holding the lock.
  ASSERT_TRUE(eventually([&] { return state_of(tasks / std::to_string(pid) / "stat") == 'Z'; }));
  ASSERT_EQ(std::distance(fs::directory_iterator(tasks), fs::directory_iterator()), 2)
      << "a thread holding the lock outlives the main one";
  update::InstallOptions o;
  o.pid = pid;
  o.quit_wait_seconds = 20;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", fresh}}), {update::StartMode::Kind::Headless, std::nullopt}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  // For 3 s nothing may start, because the process's lock-holding thread is still alive.
  EXPECT_FALSE(eventually([&] { return !read_text(ran).empty(); }, std::chrono::seconds(3)))
      << "the new copy started while the old one held the lock";
  // Its last thread ends; the process is not collected yet.
  copy.let_go();
  // Now the helper may start the new copy, which must find the lock free.
  ASSERT_TRUE(eventually([&] { return !read_text(ran).empty(); })) << read_text(ran);
  EXPECT_EQ(read_text(ran), "free\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.path() / "marrowvane.replaced"); }));
}

TEST(UpdateInstall, SettlingDeletesTheReplacedFileOnce) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  ASSERT_TRUE(mc::files::write_atomic(program, "x"));
  mc::log::Capture logs;
  // With no .replaced file, settled_at deletes nothing and logs nothing.
  update::settled_at(program);
  EXPECT_TRUE(logs.records().empty());
  ASSERT_TRUE(mc::files::write_atomic(dir.path() / "marrowvane.replaced", "old"));
  // With a .replaced file present, settled_at deletes it and logs that the release is up.
  update::settled_at(program);
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.replaced"));
  EXPECT_TRUE(logs.contains("this release is up; the one it replaced is deleted"));
}
