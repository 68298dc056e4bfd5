/*
 * Tests the file helpers in the core files module, each test in its own fresh temporary folder.
 * The helpers covered are whole-file atomic replacement and its mode, a save interrupted at each
 * step through an injected write fault, reading with retries, setting a broken file aside under
 * the first free numbered name, and owner-only folders and files that refuse to go through
 * symbolic links. The Folder fixture names its folder after the process id and the test name.
 * TearDown clears the injected fault, so a failed assertion cannot leave it set for the next test.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace files = marrowvane_core::files;
namespace fs = std::filesystem;
using marrowvane_core::ErrorKind;

namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("marrowvane-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same process id and test name are removed before the
    // folder is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    files::testing::set_write_fault(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the caller's next line runs.
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted because directory_iterator gives entries in no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Folder, AtomicWriteCreatesFoldersAndReplacesWhole) {
  // Neither "a" nor "b" exists yet, so write_atomic has to create both parent folders.
  auto path = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(files::write_atomic(path, "first"));
  // The second contents are longer than the first, so an in-place overwrite that went wrong would
  // show up as a mix rather than the whole new string.
  ASSERT_TRUE(files::write_atomic(path, "second, longer"));
  EXPECT_EQ(*files::read(path), "second, longer");
  EXPECT_EQ(fs::directory_iterator(path.parent_path())->path().filename(), "config.json");  // no temporaries left
}

TEST_F(Folder, AtomicWriteKeepsTheGivenMode) {
  auto path = dir_ / "secret.key";
  // A zero umask makes the file's mode show only what write_atomic asked for; the old mask is
  // restored right after so other tests keep their usual one.
  auto old = ::umask(0);
  ASSERT_TRUE(files::write_atomic(path, std::string(65, 'k'), 0600));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps the permission bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save that dies at any step leaves the old file or the new one, never a mix.
TEST_F(Folder, InterruptedSaveLeavesOldOrNew) {
  // One pass per step; the fault callback returns true only for that pass's step, so exactly that
  // step fails.
  for (auto step : {files::WriteStep::Create, files::WriteStep::Write, files::WriteStep::Sync, files::WriteStep::Rename,
                    files::WriteStep::SyncFolder}) {
    auto path = dir_ / "config.json";
    ASSERT_TRUE(files::write_atomic(path, "old contents"));
    files::testing::set_write_fault([step](files::WriteStep s) { return s == step; });
    auto r = files::write_atomic(path, "new contents that are longer");
    files::testing::set_write_fault(nullptr);
    EXPECT_FALSE(r);
    auto now = *files::read(path);
    // SyncFolder comes after Rename, so the new contents are already in place even though
    // write_atomic reports failure; every earlier step leaves the old file.
    if (step == files::WriteStep::SyncFolder) EXPECT_EQ(now, "new contents that are longer");
    else EXPECT_EQ(now, "old contents");
    // The folder is rebuilt so each pass starts from the old file alone.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(Folder, ReadReportsNotFoundAtOnce) {
  auto r = files::read_with_retry(dir_ / "missing.json", std::chrono::milliseconds(1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  // The error chain names the file that was asked for.
  EXPECT_NE(r.error().chain().find("missing.json"), std::string::npos);
}

TEST_F(Folder, ReadRetriesOtherFailures) {
  // A folder cannot be read as a file: every attempt fails, and the last failure comes back.
  auto start = std::chrono::steady_clock::now();
  auto r = files::read_with_retry(dir_, std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), ErrorKind::NotFound);
  // At least 4 ms must pass even though 1 ms is passed in, so the retries run longer than that
  // argument.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));
}

TEST_F(Folder, SetAsidePicksTheFirstFreeName) {
  auto broken = dir_ / "config.json";
  auto wanted = dir_ / "config.json.broken";
  for (int i = 1; i <= 10; ++i) {
    put(broken, "copy " + std::to_string(i));
    auto r = files::set_aside(broken, wanted);
    ASSERT_TRUE(r) << i;
    // The first copy takes the wanted name itself and copies 2 to 10 add ".2" to ".10"; for
    // example, i = 3 gives config.json.broken.3. No ".1" is ever used.
    auto expected = i == 1 ? wanted : fs::path(wanted.string() + "." + std::to_string(i));
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(*files::read(*r), "copy " + std::to_string(i));
  }
  put(broken, "eleventh");
  auto full = files::set_aside(broken, wanted);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "10 copies set aside already");
  // Once ten names are used, set_aside fails and the broken file stays where it was.
  EXPECT_EQ(*files::read(broken), "eleventh");  // nothing was lost
}

TEST_F(Folder, SetAsideTreatsADanglingLinkAsTaken) {
  auto broken = dir_ / "history.json";
  auto wanted = dir_ / "history.json.broken";
  // The wanted name exists only as a link to a missing target; it still counts as taken, so the
  // copy goes to ".2".
  fs::create_symlink(dir_ / "nowhere", wanted);
  put(broken, "x");
  auto r = files::set_aside(broken, wanted);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::path(wanted.string() + ".2"));
}

}  // namespace

namespace {

TEST_F(Folder, PrivateFolderIsMadeTightenedAndRefusedAsALink) {
  auto folder = dir_ / "icons";
  ASSERT_TRUE(files::ensure_private_folder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // A folder made by ensure_private_folder is owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder.c_str(), 0755);
  // The folder was loosened to 0755 first, so this second call has to tighten an existing folder
  // back to 0700.
  ASSERT_TRUE(files::ensure_private_folder(folder));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Someone else's link in the folder's place is never followed.
  auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "planted");
  EXPECT_FALSE(files::ensure_private_folder(dir_ / "planted"));
}

TEST_F(Folder, PrivateFileIsNewOwnerOnlyAndNeverThroughALink) {
  auto path = dir_ / "a.png";
  ASSERT_TRUE(files::write_private_new(path, "bytes"));
  EXPECT_EQ(*files::read(path), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file, or a link to a file elsewhere, is not written through.
  EXPECT_FALSE(files::write_private_new(path, "other"));
  EXPECT_EQ(*files::read(path), "bytes");
  put(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "link.png");
  EXPECT_FALSE(files::write_private_new(dir_ / "link.png", "evil"));
  EXPECT_EQ(*files::read(dir_ / "target"), "keep");
}

}  // namespace
