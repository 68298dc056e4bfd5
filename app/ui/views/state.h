// What the main window keeps between frames for its pages: the history lines' cache, the map's
// selection and the report form being written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<marrowvane_core::history::Line> lines_;
};

struct HistoryFlags {
  bool back = false;
  bool clear = false;
};

struct ReportForm {
  std::string words;
  // The computer the report is about; none for none in particular.
  std::optional<std::string> about;
  // The report sequence number this form waits for, once it asked.
  std::optional<uint64_t> asked;
  bool closed = false;
};

}  // namespace marrowvane::ui
