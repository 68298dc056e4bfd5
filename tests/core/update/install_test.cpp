#include "core/update/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(1);
    ::_exit(0);
  }
  return pid;
}

std::string read_text(const fs::path& p) { return mc::files::read(p).value_or(""); }

}  // namespace

TEST(UpdateArchive, EntriesThatCouldLeaveTheStagingFolderAreRefused) {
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
    auto plan = update::plan_archive(zip_of(c.entries, c.modes));
    ASSERT_FALSE(plan) << c.text;
    EXPECT_TRUE(plan.error().message().starts_with(c.text) || plan.error().message().find(c.text) != std::string::npos)
        << plan.error().chain();
  }
  EXPECT_TRUE(update::plan_archive("not a zip").error().message().starts_with("the download is not a zip archive"));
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
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Serve, "/run/a b;$(x).sock"}).value(),
            " --serve '/run/a b;$(x).sock'");
  EXPECT_EQ(update::start_arguments({update::StartMode::Kind::Serve, "/run/it's"}).error().message(),
            "/run/it's contains a quote, which the update helper will not handle");
  EXPECT_EQ(update::quoted_for_script(fs::path("/tmp/\xff")).error().message(), "/tmp/\xEF\xBF\xBD is not valid UTF-8");
  update::SwapScript s{"'/opt/m v/marrowvane'", "'/opt/m v/.marrowvane-update-7/marrowvane'",
                       "'/opt/m v/.marrowvane-update-7'", 7, " --serve '/s'", 60, 90};
  auto text = update::swap_script(s);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# Written by Marrowvane to replace itself; deletes itself when it is done.\n"
                               "app='/opt/m v/marrowvane'\nnew='/opt/m v/.marrowvane-update-7/marrowvane'\n"
                               "staging='/opt/m v/.marrowvane-update-7'\npid=7\n"));
  EXPECT_NE(text.find("    setsid \"$app\" --serve '/s' </dev/null >/dev/null 2>&1 &\n"), std::string::npos);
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
  o.pid = 4242;
  const auto staging = dir.path() / ".marrowvane-update-4242";
  const update::StartMode headless{update::StartMode::Kind::Headless, std::nullopt};
  EXPECT_EQ(error_of(update::apply_to(program, zip_of({{"Marrowvane", "x"}}), headless, o)),
            "the download did not contain a marrowvane program");
  EXPECT_EQ(error_of(update::apply_to(program, zip_of({{"marrowvane/", ""}}), headless, o)),
            "the download did not contain a marrowvane program");
  EXPECT_FALSE(fs::exists(staging));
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
  update::Artifact a{"", mc::transfer::hash_bytes(bytes), bytes.size()};
  EXPECT_EQ(error_of(update::check_and_apply(archive, a, headless)),
            fmt::format("the download has changed since it was checked: it is {} bytes, not {}", bytes.size() + 1,
                        bytes.size()));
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
  ASSERT_TRUE(mc::files::write_atomic(program, "#!/bin/sh\necho old \"$@\" >> '" + ran.string() + "'\n", 0750));
  // The new copy says it is up, as `settled` does, by deleting the old file's second name.
  const std::string fresh = "#!/bin/sh\necho new \"$@\" >> '" + ran.string() + "'\nrm -f \"$0.replaced\"\n";
  update::InstallOptions o;
  o.pid = stand_in();
  o.quit_wait_seconds = 20;
  o.settle_wait_seconds = 20;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", fresh}}),
                                  {update::StartMode::Kind::Serve, "/tmp/a b.sock"}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  const auto staging = dir.path() / fmt::format(".marrowvane-update-{}", *o.pid);
  EXPECT_TRUE(fs::exists(staging / "swap.sh"));
  EXPECT_EQ(read_text(program).substr(0, 14), "#!/bin/sh\necho") << "untouched while the copy runs";
  int status = 0;
  ::waitpid(*o.pid, &status, 0);
  ASSERT_TRUE(eventually([&] { return read_text(ran) == "new --serve /tmp/a b.sock\n"; })) << read_text(ran);
  EXPECT_EQ(read_text(program), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the old file's mode is kept";
  EXPECT_TRUE(eventually([&] { return !fs::exists(staging); }));
  // The new copy deletes it just after it wrote its line.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.path() / "marrowvane.replaced"); }));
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
  o.settle_wait_seconds = 2;
  auto applied = update::apply_to(program, zip_of({{"marrowvane", "#!/bin/sh\necho new \"$@\" >> '" + ran.string() + "'\n"}}),
                                  {update::StartMode::Kind::Headless, std::nullopt}, o);
  ASSERT_TRUE(applied) << applied.error().chain();
  int status = 0;
  ::waitpid(*o.pid, &status, 0);
  ASSERT_TRUE(eventually([&] { return read_text(ran) == "new --headless\nold --headless\n"; })) << read_text(ran);
  EXPECT_EQ(read_text(program), old);
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.replaced"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.path() / "marrowvane.failed"); }));
}

TEST(UpdateInstall, SettlingDeletesTheReplacedFileOnce) {
  marrowvane_test::TempDir dir;
  const auto program = dir.path() / "marrowvane";
  ASSERT_TRUE(mc::files::write_atomic(program, "x"));
  mc::log::Capture logs;
  update::settled_at(program);
  EXPECT_TRUE(logs.records().empty());
  ASSERT_TRUE(mc::files::write_atomic(dir.path() / "marrowvane.replaced", "old"));
  update::settled_at(program);
  EXPECT_FALSE(fs::exists(dir.path() / "marrowvane.replaced"));
  EXPECT_TRUE(logs.contains("this release is up; the one it replaced is deleted"));
}
