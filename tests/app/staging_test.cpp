/*
 * Tests the staging helpers that place received files and folders, and the tidying of a staging
 * root. save_file moves the received file, or copies it when its last argument is true, into a
 * chosen folder. It numbers taken names, rewrites names given by a peer, refuses links below the
 * chosen folder, and marks the folders it creates with the quarantine attribute. save_folder names
 * new folders by the same rules. new_folder and tidy work on the folders under a staging root by
 * age, size, use and unsaved markers. Checks on marks run only where the volume keeps user
 * attributes, and the tidy tests take their time from a manual clock that the fixture installs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "app/runtime/transfers/staging.h"
#include "core/clock.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace staging = marrowvane::staging;

// file() writes `text` to `name` in the folder, replacing any file there, and returns its path.
struct Folder : marrowvane_test::TempDir {
  Folder() : marrowvane_test::TempDir("mv-staging") {}
  fs::path file(const std::string& name, const std::string& text = "x") const {
    std::ofstream(path() / name) << text;
    return path() / name;
  }
};

// Reads the attribute on the path itself, never a link's target; a missing attribute or a value
// over 64 bytes makes lgetxattr return -1, which counts as unmarked.
bool marked(const fs::path& p) {
  char value[64];
  return ::lgetxattr(p.c_str(), "user.com.apple.quarantine", value, sizeof value) > 0;
}
// Whether this volume keeps user attributes at all.
bool volume_marks(const fs::path& dir) {
  // Sets a user attribute on an empty file and removes the file; a volume without user attributes
  // refuses the set.
  const fs::path probe = dir / ".probe";
  std::ofstream(probe).close();
  const bool ok = ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST(StagingSaveFile, TakenNamesGetTheNextNumberBeforeTheExtension) {
  Folder in, out;
  out.file("report.pdf");
  out.file("report (2).pdf");
  out.file("archive.tar.gz");
  out.file(".env");
  struct Case {
    std::string name;
    std::string saved;
  } cases[] = {{"report.pdf", "report (3).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"}, {".env", ".env (2)"},
               {"CON", "_CON"}, {"../../escape.txt", ".._.._escape.txt"}};
  for (const auto& c : cases) {
    // The one received file is rewritten each round and moved (false), so it is gone afterwards.
    const fs::path received = in.file("r", "content of " + c.name);
    auto saved = staging::save_file(out.path(), c.name, received, false);
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(*saved, out.path() / c.saved);
    EXPECT_EQ(*marrowvane_core::files::read(*saved), "content of " + c.name);
    EXPECT_FALSE(fs::exists(received));
  }
}

// a.txt and a (2).txt through a (1000).txt make 1000 taken names; the search stops there, creates
// nothing and leaves the source in place.
TEST(StagingSaveFile, AThousandTakenNamesFailAndCreateNothing) {
  Folder in, out;
  out.file("a.txt");
  for (int n = 2; n <= 1000; ++n) out.file("a (" + std::to_string(n) + ").txt");
  auto saved = staging::save_file(out.path(), "a.txt", in.file("r"), false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), out.path().string() + " already holds 1000 files called a.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1000);
  EXPECT_TRUE(fs::exists(in.path() / "r"));
}

// With true the source is copied; both missing folders are created and marked along with the file,
// but the folder that already existed is not.
TEST(StagingSaveFile, NewFoldersAreMarkedAndACopyKeepsTheSource) {
  Folder in, out;
  const fs::path received = in.file("r", "kept");
  auto saved = staging::save_file(out.path() / "new" / "deeper", "f.txt", received, true);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*marrowvane_core::files::read(*saved), "kept");
  EXPECT_TRUE(fs::exists(received));
  if (volume_marks(out.path())) {
    EXPECT_TRUE(marked(*saved));
    EXPECT_TRUE(marked(out.path() / "new"));
    EXPECT_TRUE(marked(out.path() / "new" / "deeper"));
    EXPECT_FALSE(marked(out.path()));
  }
}

// The source does not exist: the error names the destination, and no half-made f.txt is left.
TEST(StagingSaveFile, AVanishedSourceLeavesNoEmptyFile) {
  Folder out;
  auto saved = staging::save_file(out.path(), "f.txt", out.path() / "gone", false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "saving " + (out.path() / "f.txt").string());
  EXPECT_FALSE(fs::exists(out.path() / "f.txt"));
}

// The folder received files go to may be a link (a Downloads folder on a data disk): it is
// followed. The folders below it are named by a peer: one that is a link is never followed, and
// neither is a link at a file's name.
TEST(StagingSaveFile, TheChosenFolderMayBeALinkButNotAFolderOrFileNamedByThePeer) {
  Folder in, out, disk, outside;
  const fs::path downloads = out.path() / "Downloads";
  fs::create_directory_symlink(disk.path(), downloads);
  auto saved = staging::save_file(downloads, "f.txt", in.file("r", "f"), false);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, downloads / "f.txt");
  EXPECT_EQ(*marrowvane_core::files::read(disk.path() / "f.txt"), "f");

  // This overload takes the folder names below the chosen folder and creates them under the
  // followed link.
  auto deeper = staging::save_file(downloads, {"Albums", "2024"}, "g.txt", in.file("r", "g"), false);
  ASSERT_TRUE(deeper) << deeper.error().chain();
  EXPECT_EQ(*deeper, downloads / "Albums" / "2024" / "g.txt");
  EXPECT_EQ(*marrowvane_core::files::read(disk.path() / "Albums" / "2024" / "g.txt"), "g");
  if (volume_marks(disk.path())) {
    EXPECT_TRUE(marked(disk.path() / "Albums"));
    EXPECT_TRUE(marked(disk.path() / "Albums" / "2024"));
  }

  auto folder = staging::save_folder(downloads, "Albums");
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, downloads / "Albums (2)");
  EXPECT_TRUE(fs::is_directory(disk.path() / "Albums (2)"));

  fs::create_directory_symlink(outside.path(), disk.path() / "Photos");
  // Each must fail: Photos is a link that leads outside, .. climbs out, and x would be reached
  // through the link.
  for (const std::vector<std::string>& below : {std::vector<std::string>{"Photos"}, {"Albums", ".."}, {"Photos", "x"}}) {
    auto through = staging::save_file(downloads, below, "h.txt", in.file("r"), false);
    EXPECT_FALSE(through) << below.back();
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A dangling link at the file's name counts as taken, so the file goes to i (2).txt and nothing
  // is written through the link.
  fs::create_symlink(outside.path() / "target", disk.path() / "i.txt");
  auto beside = staging::save_file(downloads, "i.txt", in.file("r"), false);
  ASSERT_TRUE(beside) << beside.error().chain();
  EXPECT_EQ(*beside, downloads / "i (2).txt");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A file called Photos takes that name from folders as well.
TEST(StagingSaveFolder, TakenNamesIncludeFiles) {
  Folder out;
  out.file("Photos");
  auto made = staging::save_folder(out.path(), "Photos");
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(*made, out.path() / "Photos (2)");
  EXPECT_TRUE(fs::is_directory(*made));
  auto again = staging::save_folder(out.path(), "Photos");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, out.path() / "Photos (3)");
}

}  // namespace

namespace {

namespace mc = marrowvane_core;

class StagingTidy : public ::testing::Test {
 protected:
  // Installs the manual clock as the current one for the test; the destructor clears it.
  StagingTidy() { mc::clock::set_current(&clock); }
  ~StagingTidy() override { mc::clock::set_current(nullptr); }

  // A sub-folder holding one sparse file of `bytes`, last changed `hours` ago.
  fs::path sub(const std::string& name, uint64_t bytes, double hours) {
    // The file is resized rather than written, so it is sparse and takes little disk; the folder's
    // times are set last because creating f changes them, and a negative `hours` dates the folder
    // in the future.
    const fs::path p = root.path() / name;
    fs::create_directories(p);
    std::ofstream(p / "f").close();
    fs::resize_file(p / "f", bytes);
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.wall_ms())) -
                      std::chrono::milliseconds(static_cast<int64_t>(hours * 3'600'000));
    struct timespec times[2];
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    times[0] = times[1] = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return p;
  }

  // Its wall time in milliseconds is the number that new_folder names carry, as in
  // t1800000000000-0.
  mc::clock::ManualClock clock{1'800'000'000'000};
  Folder root;
  staging::Staging stage{root.path()};
};

TEST_F(StagingTidy, NewFoldersDifferInTheirNumber) {
  staging::Staging fresh(root.path() / "clipboard");
  auto a = staging::new_folder(fresh);
  auto b = staging::new_folder(fresh);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "t1800000000000-0");
  EXPECT_EQ(b->filename(), "t1800000000000-1");
  EXPECT_TRUE(fs::is_directory(*b));
}

// Traced: each folder holds 600 MiB; t3 alone fits in 1 GiB (1024 MiB), but t3 and t2 make 1200
// MiB, so t2 and t1 go, and t0 goes too; t9, dated five hours ahead, stays.
TEST_F(StagingTidy, NewestFillTheGibibyteAndOldOnesGo) {
  const uint64_t mib = 1 << 20;
  auto newest = sub("t3", 600 * mib, 1), middle = sub("t2", 600 * mib, 2), oldest = sub("t1", 600 * mib, 3);
  auto old_small = sub("t0", 1024, 25);
  auto future = sub("t9", 10, -5);
  fs::create_directory(root.path() / "partial");
  root.file("other");
  root.file("x.unsaved");
  root.file("t8.unsaved");  // names a folder that is gone
  staging::tidy(stage, {});
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(old_small));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(root.path() / "partial"));
  EXPECT_TRUE(fs::exists(root.path() / "other"));
  EXPECT_TRUE(fs::exists(root.path() / "x.unsaved"));
  EXPECT_FALSE(fs::exists(root.path() / "t8.unsaved"));
}

TEST_F(StagingTidy, InUseAndUnsavedWithinADayStay) {
  const uint64_t gib = uint64_t{1} << 30;
  // t5 holds 2 GiB and is kept by its marker; t4 is 30 hours old but a path under it is in use; t3
  // goes because t5 alone already passes 1 GiB.
  auto unsaved = sub("t5", 2 * gib, 10);
  root.file("t5.unsaved");
  auto used = sub("t4", 10, 30);
  auto other = sub("t3", 10, 1);
  staging::tidy(stage, {used / "photo.jpg"});
  EXPECT_TRUE(fs::exists(unsaved));
  EXPECT_TRUE(fs::exists(used));
  EXPECT_FALSE(fs::exists(other));  // the total is past 1 GiB already
  // A day and more later the unsaved folder goes, and its marker with it.
  clock.advance(std::chrono::hours(15));
  staging::tidy(stage, {});
  EXPECT_FALSE(fs::exists(unsaved));
  EXPECT_FALSE(fs::exists(root.path() / "t5.unsaved"));
}

}  // namespace
