// `--report` of the real program stopped by SIGTERM at many moments of its write, into a file
// named on the command line and into the received-files folder: either the report is whole and
// the code is 0, or the code is 1 and nothing the run started is left (no temporary file, no
// report, no folder it made), while what was there before stays.
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "support/test_folder.h"
#include "support/unzip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrowvane_test::Program;

// Everything in a folder, hidden names included, as names relative to it.
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out.empty() ? " (nothing)" : out;
}

// Wakes on the first name made in a folder that `wanted` accepts.
class FirstMade {
 public:
  explicit FirstMade(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~FirstMade() {
    if (fd_ >= 0) ::close(fd_);
  }
  FirstMade(const FirstMade&) = delete;
  FirstMade& operator=(const FirstMade&) = delete;

  bool wait(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[4096];
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && wanted(e->name)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

bool is_report_name(const std::string& name) { return name.find("Marrowvane report") != std::string::npos; }

class ReportProcess : public ::testing::Test {
 protected:
  ReportProcess() {
    fs::create_directories(config / "cache");
    // A log of words that compress poorly: the report is some tens of kilobytes, written and
    // flushed to disk over a few milliseconds.
    std::mt19937 random(7);
    std::ofstream log(config / "cache" / "marrowvane.previous.log");
    for (int line = 0; line < 1000; ++line) {
      log << "[2026-12-17 03:00:00.000 INFO marrowvane]";
      for (int word = 0; word < 12; ++word) {
        log << ' ';
        for (int letter = 3 + static_cast<int>(random() % 6); letter > 0; --letter)
          log << static_cast<char>('a' + random() % 26);
      }
      log << '\n';
    }
  }
  marrowvane_test::TestFolder folder{"report-process"};
  const fs::path dir = folder.path();
  const fs::path config = dir / "config";
};

// Polls often, without a cap on how often, until `done` holds or `limit` passed: the moment
// after a rename is short.
bool soon(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100us);
  }
  return done();
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where a report goes, what the user had there, and how the test sees its write begin and end.
struct Destination {
  const char* name;
  bool named;                                          // to the file given after --report
  std::function<void()> prepare;                       // what the user had before the run
  fs::path watched;                                    // the folder the write's first new name appears in
  std::function<bool(const std::string&)> first_made;  // that name
};

TEST_F(ReportProcess, AStopDuringTheWriteLeavesTheWholeReportOrNothing) {
  const fs::path made = dir / "made";
  const fs::path named = made / "deeper" / "out.zip";
  const fs::path received = config / "received";
  constexpr std::string_view kOlder = "an older file";
  const std::vector<Destination> destinations = {
      {"a named file in folders the run makes", true, [] {}, dir, [](const std::string& n) { return n == "made"; }},
      {"a named file over an older one", true,
       [&] {
         fs::create_directories(named.parent_path());
         std::ofstream(named) << kOlder;
       },
       named.parent_path(), [](const std::string& n) { return n != "out.zip"; }},
      {"the received-files folder the run makes", false, [] {}, config,
       [](const std::string& n) { return n == "received"; }},
      {"the received-files folder the user has", false,
       [&] {
         fs::create_directories(received);
         std::ofstream(received / "theirs.txt") << "the user's";
       },
       received, is_report_name},
  };
  // From the write's first new name: at once, then later and later, past its end. The last
  // stop comes as soon as the report has its name.
  const std::vector<std::chrono::microseconds> delays = {0us, 200us, 500us, 1ms, 2ms, 4ms, 8ms, 30ms};
  for (const auto& place : destinations) {
    SCOPED_TRACE(place.name);
    const fs::path target_folder = place.named ? named.parent_path() : received;
    int called_off = 0, finished = 0;
    for (size_t round = 0; round <= delays.size(); ++round) {
      const bool after_name = round == delays.size();
      SCOPED_TRACE(after_name ? std::string("as soon as the report has its name")
                              : "stopped " + std::to_string(delays[round].count()) + " µs into the write");
      fs::remove_all(made);
      fs::remove_all(received);
      place.prepare();
      const std::vector<std::string> had = contents(target_folder);
      const ino_t older = inode_of(named);
      auto in_place = [&] {
        if (place.named) return inode_of(named) != older;
        for (const auto& name : contents(received))
          if (is_report_name(name) && name[0] != '.') return true;
        return false;
      };
      std::optional<FirstMade> started;
      if (!after_name) started.emplace(place.watched);
      Program report(config, dir / "report.out",
                     place.named ? std::vector<std::string>{"--report", named.string()}
                                 : std::vector<std::string>{"--report"});
      if (after_name) {
        ASSERT_TRUE(soon(in_place, 60s)) << "the report never got its name\n" << report.out();
      } else {
        ASSERT_TRUE(started->wait(place.first_made, 60s)) << "the write never began\n" << report.out();
        // The stop's moment inside the write, not a wait for something.
        std::this_thread::sleep_for(delays[round]);
      }
      report.signal(SIGTERM);
      const int code = report.wait_exit();
      const std::string out = report.out();
      ASSERT_TRUE(code == 0 || code == 1) << code << "\n" << out;
      const std::vector<std::string> now = contents(target_folder);
      if (code == 1) {
        ++called_off;
        EXPECT_EQ(now, had) << "left behind:" << joined(now) << "\n" << out;
        // Folders the run made went too; the user's stay.
        EXPECT_EQ(fs::exists(made), inode_of(named) != 0) << out;
        EXPECT_EQ(fs::exists(received), !place.named && !had.empty()) << out;
        if (older != 0) EXPECT_EQ(marrowvane_test::slurp(named), kOlder) << out;
        continue;
      }
      ++finished;
      // Whole: one report under its own name that unpacks, and nothing else new.
      std::vector<std::string> added;
      std::set_difference(now.begin(), now.end(), had.begin(), had.end(), std::back_inserter(added));
      ASSERT_EQ(added.size(), older != 0 ? 0u : 1u) << "in the folder:" << joined(now) << "\n" << out;
      const fs::path written = place.named ? named : received / added.front();
      EXPECT_NE(written.filename().string()[0], '.') << out;
      EXPECT_NE(out.find(written.string() + "\n"), std::string::npos) << out;
      const auto unpacked = marrowvane_test::unzip(marrowvane_test::slurp(written));
      EXPECT_NE(std::find(unpacked.names.begin(), unpacked.names.end(), "marrowvane.previous.log"),
                unpacked.names.end())
          << out;
    }
    // Both ways out were met: stops inside the write called it off, and the last came too late to.
    EXPECT_GT(called_off, 0) << "no stop came before the report was complete";
    EXPECT_GT(finished, 0) << "no stop came after the report was complete";
  }
}

}  // namespace
