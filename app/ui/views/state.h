// What the main window keeps between frames for its pages: the history lines' cache, the map's
// selection and the report form being written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "core/history.h"

namespace marrowvane::map {

struct MapState {
  std::optional<std::string> selected;
  float panel_height = 0;
};

}  // namespace marrowvane::map

namespace marrowvane::ui {

// The history lines for the View's log: made again only when the log or the minute changed.
class HistoryCache {
 public:
  const std::vector<marrowvane_core::history::Line>& lines(const ipc::View& view, uint64_t now_ms);

 private:
  std::shared_ptr<const marrowvane_core::history::Log> log_;
  uint64_t minute_ = UINT64_MAX;
  // The names the lines were told apart from.
  std::vector<std::pair<std::string, std::string>> names_;
  std::vector<marrowvane_core::history::Line> lines_;
};

struct HistoryFlags {
  bool back = false;
  bool clear = false;
};

// What the notices' buttons chose this frame.
struct NoticeSlots {
  enum class Crash : uint8_t { None, DontSend, Always, Send };
  Crash crash = Crash::None;
  std::optional<std::string> use_cable;
  std::optional<std::string> cable_not_now;
  bool dismiss_action = false;
  bool dismiss_cable = false;
  bool request_permissions = false;
  std::optional<std::pair<std::string, uint32_t>> stop_watcher;
  std::optional<std::string> never_nudge;
  bool dismiss_nudge = false;
  std::optional<std::string> confirm_nudge;
  std::optional<std::pair<std::string, std::string>> dismiss_note;
  std::optional<ipc::Request::ReplyToNote> reply;
  std::optional<std::string> undo;
};

// The note being answered and the reply typed so far.
struct NoteReply {
  std::optional<std::pair<std::string, std::string>> note;
  std::string text;
};

// The set-up steps' own state while they show.
struct Wizard {
  std::optional<std::string> crossed_with;
  bool permissions_step = false;
  bool was_connected = false;
  bool link_copied = false;
  uint8_t step = 1;
  // 0 on this network, 1 somewhere else, 2 not installed there yet, 255 none yet.
  uint8_t choice = 255;
};

// The report being written in the report window.
struct ReportForm {
  // The form asked the core for a report at least once; `seq` is the core's report count
  // that shows it took the last ask.
  bool asked = false;
  uint64_t seq = 0;
  std::string words;
  std::string email;
  // The computer the report is about; none for none in particular.
  std::optional<std::string> about;
  // Whether the account's address goes with the report.
  bool reply = true;
};

}  // namespace marrowvane::ui
