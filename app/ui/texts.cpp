#include "app/ui/texts.h"

#include <fmt/core.h>

#include <ctime>
#include <limits>

#include "app/ui/widgets.h"

namespace marrowvane::ui {

namespace {

// The civil year of a day count from 1970-01-01 (proleptic Gregorian).
int64_t year_of_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// The calendar the times are shown in reaches this far either side of year 0.
constexpr int64_t kLastYear = 262142;
constexpr int64_t kFirstYear = -262143;

}  // namespace

std::string clock_time(int64_t moment_ms) {
  // Floor division: -1 ms is the last millisecond of 1969.
  int64_t secs = moment_ms / 1000;
  if (moment_ms % 1000 < 0) --secs;
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  const int64_t year = year_of_days(days);
  if (year < kFirstYear || year > kLastYear) return "later";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return "later";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string clock_time_of(uint64_t deadline_ms) {
  if (deadline_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "later";
  return clock_time(static_cast<int64_t>(deadline_ms));
}

std::string capitalize_first(std::string_view text) { return widgets::capitalize(text); }

}  // namespace marrowvane::ui
