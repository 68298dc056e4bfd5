#include "core/report/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>

#include "core/crash/crash.h"
#include "core/history.h"
#include "support/env_var.h"
#include "support/temp_dir.h"
#include "support/unzip.h"

namespace {

namespace report = marrowvane_core::report;
namespace crash = marrowvane_core::crash;
namespace history = marrowvane_core::history;
namespace fs = std::filesystem;
using marrowvane_test::EnvVar;
using marrowvane_test::TempDir;

using marrowvane_test::unzip;

// The local hour and minute (as hhmm) and year an entry is stamped with.
std::pair<uint16_t, uint16_t> stamp_of(const marrowvane_test::Unzipped& z, const std::string& name) {
  struct tm tm{};
  time_t t = z.mtime.at(name);
  localtime_r(&t, &tm);
  return {static_cast<uint16_t>(tm.tm_hour * 100 + tm.tm_min), static_cast<uint16_t>(tm.tm_year + 1900)};
}

uint64_t local_ms(int year, int mon, int day, int hour, int min) {
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&tm)) * 1000;
}

TEST(ReportArchive, NamesAndSavesUnderAFreeName) {
  EnvVar tz("TZ", "Europe/Berlin");
  tzset();
  uint64_t at = local_ms(2027, 1, 5, 9, 7);
  EXPECT_EQ(report::file_name(at), "Marrowvane report 2027-01-05 09.07.zip");
  TempDir dir;
  auto first = report::save("a", dir.path() / "new", at);
  auto second = report::save("b", dir.path() / "new", at);
  auto third = report::save("c", dir.path() / "new", at);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->filename(), "Marrowvane report 2027-01-05 09.07 (2).zip");
  EXPECT_EQ(third->filename(), "Marrowvane report 2027-01-05 09.07 (3).zip");
  std::ifstream in(*first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");
  // A report holds the user's logs and settings: theirs alone, whatever the file mask.
  for (const auto& saved : {*first, *second, *third})
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = report::save("a", dir.path() / "file", at);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "could not make " + (dir.path() / "file").string());
}

TEST(ReportArchive, ZipEntriesAreDeflatedAndStampedAndNamesAreUnique) {
  EnvVar tz("TZ", "UTC");
  tzset();
  auto bytes = report::zip_files({{"a.txt", std::string(1000, 'a')}, {"b/é.txt", "x"}}, local_ms(2026, 3, 3, 14, 5));
  ASSERT_TRUE(bytes);
  auto z = unzip(*bytes);
  ASSERT_EQ(z.names, (std::vector<std::string>{"a.txt", "b/é.txt"}));
  EXPECT_EQ(z.method["a.txt"], ZIP_CM_DEFLATE);
  EXPECT_EQ(stamp_of(z, "a.txt"), (std::pair<uint16_t, uint16_t>{1405, 2026}));
  // Unpacked, each entry is its owner's alone, whatever the umask.
  EXPECT_EQ(z.unix_mode["a.txt"], 0100600u);
  EXPECT_EQ(z.unix_mode["b/é.txt"], 0100600u);
  auto old = unzip(*report::zip_files({{"a", "x"}}, 1000));
  EXPECT_EQ(stamp_of(old, "a").second, 1980);
  EXPECT_FALSE(report::zip_files({{"report.txt", "x"}, {"report.txt", "y"}}, 0));
}

TEST(ReportArchive, BuildsEveryEntryRedacted) {
  EnvVar tz("TZ", "UTC");
  tzset();
  TempDir dir;
  fs::path config = dir.path() / "config", cache = dir.path() / "cache";
  fs::create_directories(config);
  fs::create_directories(cache);
  std::ofstream(config / "config.json") << R"({"device_name":"Desk","enter_command":"rm -rf /"})";
  std::string big(report::kLogTail, 'x');
  std::ofstream(cache / "marrowvane.log") << "[t INFO a] first 203.0.113.5\n[t TRACE a] gone\n";
  std::ofstream(cache / "marrowvane.previous.log") << "[t INFO a] old\n" << big;
  history::Log log;
  log.runs.push_back({1000, "0.1.12", 2000, history::RunEnd::crashed});
  log.runs.push_back({3000, "0.1.13", std::nullopt, std::nullopt});
  ASSERT_TRUE(log.save(cache));
  ASSERT_TRUE(crash::write(cache, crash::Crash::make(5, "0.1.13", "Linux (x86_64)", "main", std::nullopt, "b", "")));
  ASSERT_TRUE(crash::write(cache, crash::Crash::make(4, "0.1.13", "Linux (x86_64)", "main", std::nullopt, "a", "")));

  report::Contents c;
  c.words = "  it broke at 203.0.113.9  ";
  c.reply_to = " me@203.0.113.9 ";
  c.wrong_now = {"no network"};
  c.environment.set("version", marrowvane_core::json::Value("0.1.13"));
  c.extra = {{"extra.txt", "peer " + std::string(64, 'f')}};
  auto bytes = report::build(c, config, cache, local_ms(2026, 3, 3, 14, 5));
  ASSERT_TRUE(bytes);
  auto z = unzip(*bytes);
  EXPECT_EQ(z.names, (std::vector<std::string>{"report.txt", "environment.json", "config.json", "history.json",
                                               "link-tests.json", "clipboard.json", "marrowvane.log",
                                               "marrowvane.previous.log", "extra.txt", "crashes/1.json",
                                               "crashes/2.json"}));
  const std::string& summary = z.text["report.txt"];
  EXPECT_EQ(summary.substr(0, 45), "Marrowvane report, written 2026-03-03 14.05\n\n");
  EXPECT_NE(summary.find("What went wrong\nit broke at 203.0.113.x\n\nAbout: no computer in particular\n"), std::string::npos);
  EXPECT_NE(summary.find("- no network\n- The run before this one stopped without closing (Marrowvane 0.1.12"),
            std::string::npos);
  EXPECT_NE(summary.find("Last connections\nNone kept.\n"), std::string::npos);
  EXPECT_TRUE(summary.ends_with("\nReply to: me@203.0.113.9\n"));
  EXPECT_EQ(z.text["config.json"], "{\n  \"device_name\": \"Desk\",\n  \"enter_command\": \"set\"\n}\n");
  EXPECT_EQ(z.text["marrowvane.log"], "[t INFO a] first 203.0.113.x\n");
  EXPECT_EQ(z.text["marrowvane.previous.log"], "");  // the 4 MiB tail holds no complete line
  EXPECT_EQ(z.text["extra.txt"], "peer ffffffffff\n");
  EXPECT_NE(z.text["crashes/1.json"].find("\"message\": \"a\""), std::string::npos);
  EXPECT_NE(z.text["history.json"].find("\"how\": \"crashed\""), std::string::npos);

  std::ofstream(config / "config.json") << "{";
  auto broken = unzip(*report::build({}, config, std::nullopt, 0));
  EXPECT_EQ(broken.names, (std::vector<std::string>{"report.txt", "environment.json", "config.json", "history.json",
                                                    "link-tests.json", "clipboard.json"}));
  EXPECT_TRUE(broken.text["config.json"].starts_with("the config would not read: "));
  report::Contents twice;
  twice.extra = {{"report.txt", "x"}};
  EXPECT_FALSE(report::build(twice, std::nullopt, std::nullopt, 0));
}

// A connection with a computer of this one's name carries that computer's key in the report's
// "Last connections", and survives redaction.
TEST(ReportArchive, LastConnectionsTellAComputerOfThisOnesNameApart) {
  const std::string twin = "twin-0123456789";
  auto log = std::make_shared<history::Log>();
  for (const auto& [id, name] : {std::pair{twin, "Desk"}, std::pair{std::string("attic-0123456789"), "Attic"}}) {
    history::Session s;
    s.peer = id;
    s.name = name;
    s.started = 1'000'000;
    log->sessions.push_back(s);
  }
  report::Contents c;
  c.history = log;
  c.known = {{"me-0123456789", "Desk"}, {twin, "Desk"}};
  auto z = unzip(*report::build(c, std::nullopt, std::nullopt, 2'000'000));
  const std::string& summary = z.text["report.txt"];
  EXPECT_NE(summary.find("\nDesk \u00b7 key twin-01234  \u00b7  "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nAttic  \u00b7  "), std::string::npos) << summary;
}

}  // namespace
