// The usage history in words: lines of the connection history and their labels.
#include <array>
#include <ctime>
#include <fmt/format.h>
#include <map>

#include "core/device.h"
#include "core/history.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace marrowvane_core::history {

namespace {

// A drop that ends under five minutes after it began is short, and short drops less than five
// minutes apart are folded into one line.
constexpr uint64_t kFoldGapMs = 300'000;
constexpr uint64_t kFoldLengthMs = 299'999;
constexpr int kLastYear = 262'143;

// Gives zero when later is not after earlier, so a clock stepped back never wraps around.
uint64_t since(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

struct EndText {
  std::string_view text;
  bool trouble;
};

// Gives each ending's wording and whether it counts as trouble; the empty result is for a value
// outside the listed endings.
EndText end_text(Ending e) {
  switch (e) {
    case Ending::TheyClosed: return {"It closed Marrowvane, or restarted", false};
    case Ending::WeClosed: return {"Closed here", false};
    case Ending::Update: return {"Closed here for an update", false};
    case Ending::TimedOut: return {"Stopped answering: asleep, switched off, or off the network", true};
    case Ending::Lost: return {"The connection broke", true};
    case Ending::Forgotten: return {"Forgotten", false};
    case Ending::Protocol: return {"The two ends disagreed -- worth a report", true};
    case Ending::Crashed: return {"Marrowvane stopped here without closing", true};
    case Ending::Refused: return {"Turned away: the two do not trust each other", true};
    case Ending::Mismatch: return {"It runs a Marrowvane this one cannot talk to", true};
  }
  return {"", false};
}

bool short_drop(const Session& s) {
  return s.ended_as && (*s.ended_as == Ending::TimedOut || *s.ended_as == Ending::Lost) && s.ended &&
         since(*s.ended, s.started) <= kFoldLengthMs;
}

// Joins only the non-zero counts after the title. Example: out 2, in 0 and failed 1 give "Files: 2
// sent, 1 did not arrive".
std::string count_label(const Use& u, std::string_view title) {
  std::string parts;
  auto add = [&](uint64_t n, std::string_view fmt_text) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format(fmt::runtime(fmt_text), n);
  };
  add(u.out, "{} sent");
  add(u.in, "{} came");
  add(u.failed, "{} did not arrive");
  return fmt::format("{}: {}", title, parts);
}

std::optional<std::string> use_label(const Use& u) {
  switch (u.kind) {
    case Kind::pointer_out: return "Your pointer on it";
    case Kind::pointer_in: return "Its pointer here";
    case Kind::watch_out: return "Watched its screen";
    case Kind::watch_in: return "It watched this screen";
    case Kind::extend_out: return "It was a screen for this one";
    case Kind::extend_in: return "Was a screen for it";
    case Kind::clipboard: return count_label(u, "Clipboard");
    case Kind::files: return count_label(u, "Files");
    case Kind::internet_out: return "Internet through it";
    case Kind::internet_in: return "Its internet through this one";
    case Kind::forward:
      return u.out == 1 ? std::string("A connection to a port here")
                        : fmt::format("{} connections to ports here", u.out);
  }
  return std::nullopt;
}

// The text with its first character lower-cased by the full Unicode mapping, which may give
// more than one character.
std::string lower_first(const std::string& s) {
  if (s.empty()) return s;
  size_t i = 0;
  utf8::next(s, i);
  std::string out = unicode::to_lower(std::string_view(s).substr(0, i));
  out.append(s, i, std::string::npos);
  return out;
}

// Local time with the offset in force at that instant; the zone is looked up again each
// time, so a changed TZ is honoured.
bool local(uint64_t ms, std::tm& out) {
  if (ms / 1000 > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return false;
  time_t t = static_cast<time_t>(ms / 1000);
  // Beyond year 262143 the moment is not one a person could have seen.
  return localtime_r(&t, &out) != nullptr && out.tm_year <= kLastYear - 1900;
}

// Fixed English names, whatever locale the process runs in.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from the civil calendar date, for differences between two local dates.
int64_t day_number(const std::tm& t) {
  int64_t y = int64_t(t.tm_year) + 1900;
  int64_t m = t.tm_mon + 1;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of the year. Eras of 400 years, 146,097 days each, keep the division exact
  // for negative years too.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Gives the day within the March-based year: March gives (153*0+2)/5 = 0, and January gives
  // (153*10+2)/5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}


}  // namespace

// Examples: 5,400,000 ms gives "1 h 30 min" and 7,200,000 gives "2 h". Anything from 24 h to just
// under 48 h gives "a day", and 259,200,000 gives "3 days".
std::string duration_label(uint64_t ms) {
  if (ms <= 59'999) return "under a minute";
  if (ms <= 3'599'999) return fmt::format("{} min", ms / 60'000);
  if (ms <= 86'399'999) {
    uint64_t minutes = (ms / 60'000) % 60;
    if (minutes != 0) return fmt::format("{} h {} min", ms / 3'600'000, minutes);
    return fmt::format("{} h", ms / 3'600'000);
  }
  if (ms < 172'800'000) return "a day";
  return fmt::format("{} days", ms / 86'400'000);
}

// Picks the form by whole calendar days between the two local dates, not by 24-hour spans, so
// 23:50 seen ten minutes later is "Yesterday 23:50". Two to six days back gives the weekday, and
// older dates give day and month, with the year added when it differs. A moment after now gives a
// negative difference and falls through to the dated form. A moment out of range gives an empty
// string.
std::string time_label(uint64_t moment, uint64_t now) {
  tzset();
  std::tm m{}, n{};
  if (!local(moment, m) || !local(now, n)) return "";
  const int64_t d = day_number(n) - day_number(m);
  const std::string h = fmt::format("{:02}:{:02}", m.tm_hour, m.tm_min);
  if (d == 0) return "Today " + h;
  if (d == 1) return "Yesterday " + h;
  if (d >= 2 && d <= 6) return fmt::format("{} {}", kWeekdays[static_cast<size_t>(m.tm_wday) % 7], h);
  const std::string_view month = kMonths[static_cast<size_t>(m.tm_mon) % 12];
  if (m.tm_year == n.tm_year) return fmt::format("{} {} {}", m.tm_mday, month, h);
  return fmt::format("{} {} {} {}", m.tm_mday, month, int64_t(m.tm_year) + 1900, h);
}

// Empty until a path kind is recorded. With lan unknown the direct wording names no network. A
// path whose first and last kinds differ names both, and one that switched back reads as that
// single kind.
std::string path_label(const PathRecord& p) {
  if (!p.last) return "";
  std::string direct = !p.lan ? "Direct" : *p.lan ? "Direct, same network" : "Direct, over the internet";
  std::string relay = p.relay ? fmt::format("Through a relay ({})", *p.relay) : std::string("Through a relay");
  bool last_direct = *p.last == PathKind::direct;
  if (!p.first || *p.first == *p.last) return last_direct ? direct : relay;
  if (*p.first == PathKind::direct) return direct + ", then through a relay";
  return "Through a relay, then direct";
}

// Skips counted uses with nothing recorded. Labels after the first are lower-cased at their first
// character so the joined list reads as one phrase.
std::string used_label(const std::vector<Use>& used) {
  std::string out;
  for (const Use& u : used) {
    bool counted = u.kind == Kind::clipboard || u.kind == Kind::files || u.kind == Kind::forward;
    if (counted && u.secs == 0 && u.out == 0 && u.in == 0 && u.failed == 0) continue;
    auto label = use_label(u);
    if (!label) continue;
    if (out.empty()) {
      out = *label;
    } else {
      out += ", " + lower_first(*label);
    }
  }
  return out.empty() ? std::string("Nothing but the connection") : out;
}

// A run with no end time shows no length, and one with no how is still running.
std::string run_label(const Run& run, uint64_t now) {
  std::string t = time_label(run.started, now);
  std::string_view how = "running now";
  if (run.how) {
    switch (*run.how) {
      case RunEnd::quit: how = "quit"; break;
      case RunEnd::update: how = "closed for an update"; break;
      case RunEnd::crashed: how = "stopped without closing"; break;
    }
  }
  if (run.ended) {
    return fmt::format("Marrowvane {}, {}, {}: {}", run.app, t, duration_label(since(*run.ended, run.started)), how);
  }
  return fmt::format("Marrowvane {}, {}: {}", run.app, t, how);
}

// Lists sessions newest first, for one peer when given. For each peer, three or more consecutive
// short drops, each starting less than five minutes after the older one ended, collapse into the
// newest of them, and the rest are left out.
std::vector<Line> lines(const Log& log, const std::optional<std::string>& peer, uint64_t now,
                        std::span<const device::Named> known) {
  // Newest first.
  std::vector<const Session*> order;
  for (auto it = log.sessions.rbegin(); it != log.sessions.rend(); ++it) {
    if (!peer || it->peer == *peer) order.push_back(&*it);
  }
  std::map<std::string_view, std::vector<size_t>> groups;
  // For each peer, holds indices into order, newest first.
  for (size_t i = 0; i < order.size(); ++i) groups[order[i]->peer].push_back(i);

  struct Fold {
    uint64_t count;
    uint64_t span;
  };
  std::vector<std::optional<Fold>> folds(order.size());
  std::vector<bool> left_out(order.size(), false);
  for (const auto& [id, group] : groups) {
    size_t i = 0;
    while (i < group.size()) {
      size_t j = i;
      if (short_drop(*order[group[i]])) {
        while (j + 1 < group.size()) {
          const Session& newer = *order[group[j]];
          const Session& older = *order[group[j + 1]];
          if (!short_drop(older) || since(newer.started, *older.ended) >= kFoldGapMs) break;
          ++j;
        }
      }
      size_t length = j - i + 1;
      if (short_drop(*order[group[i]]) && length >= 3) {
        const Session& newest = *order[group[i]];
        const Session& oldest = *order[group[j]];
        // Example: drops starting at 10:00, 10:02 and 10:04, each lasting 30 s, span from the
        // oldest start to the newest end, 4.5 minutes, and later read "Dropped 3 times in 4
        // minutes".
        folds[group[i]] = Fold{length, since(*newest.ended, oldest.started)};
        for (size_t k = i + 1; k <= j; ++k) left_out[group[k]] = true;
        i = j + 1;
      } else {
        // A lone short drop or a pair stays as is, and the next session is tried as the start of a
        // run.
        ++i;
      }
    }
  }

  // Two computers of one name ("vm" and "vm") are told apart by their keys.
  std::vector<device::Named> others(known.begin(), known.end());
  // Adds names from every stored session to the known devices, so told_apart weighs every name
  // that might clash.
  for (const auto& other : log.sessions) others.push_back({other.peer, other.name});
  auto named = [&](const Session& s) { return device::told_apart(s.peer, s.name, others); };
  std::vector<Line> out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (left_out[i]) continue;
    const Session& s = *order[i];
    Line l;
    l.peer = s.peer;
    l.name = named(s);
    std::string t = time_label(s.started, now);
    if (s.ended_as) {
      EndText e = end_text(*s.ended_as);
      l.end = std::string(e.text);
      l.trouble = e.trouble;
    } else {
      l.end = "Connected";
    }
    if (!s.ended_as) {
      l.when = fmt::format("{}, still connected", t);
    } else if (*s.ended_as == Ending::Refused || *s.ended_as == Ending::Mismatch || !s.ended) {
      l.when = t;
    } else {
      l.when = fmt::format("{}, {}", t, duration_label(since(*s.ended, s.started)));
    }
    l.path = path_label(s.path);
    l.used = used_label(s.used);
    if (folds[i]) {
      // Rounds down to whole minutes but never below one.
      uint64_t minutes = std::max<uint64_t>(1, folds[i]->span / 60'000);
      l.end = fmt::format("Dropped {} times in {} minute{}", folds[i]->count, minutes, minutes == 1 ? "" : "s");
      l.when = t;
      l.trouble = true;
      l.times = folds[i]->count;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace marrowvane_core::history
