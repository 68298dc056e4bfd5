// Everything a window draws in one frame, as the core hands it over; and the window's side of
// the stream of views: the last one that read stays until a newer one reads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/status.h"
#include "app/ipc/view_parts.h"
#include "core/config/config.h"
#include "core/hotkeys.h"
#include "core/protocol/input.h"
#include "core/rows.h"

namespace marrowvane::ipc {

struct View {
  Status status;
  mc::config::Config config;
  std::vector<mc::rows::Row> rows;
  // Written in ascending byte order.
  std::set<std::string> blocked;
  Account account;
  Engine engine;
  Facts facts;
  bool watch_dragging = false;
  // This computer's pointer; written as null when not finite, since it would not read back.
  std::optional<mc::protocol::Point> cursor;

  // The view a window holds before the core said anything.
  static View start();

  // Compact JSON. Never fails: display paths that are not UTF-8 are written with U+FFFD.
  static std::string serialize(const View& v);
  static mc::Result<View> deserialize(std::string_view text);
  bool operator==(const View&) const = default;
};

// The window's current view. A chord recorded for a hotkey travels in one view only; the
// window keeps it in every later view until it drops it.
class WindowView {
 public:
  WindowView() : view_(View::start()) {}

  // Reads the core's next message as a view. When it does not read, the failure is logged and
  // returned, and the current view stays.
  mc::Status take(std::string_view message);
  const View& current() const { return view_; }
  // Forgets the recorded chord (the window cancelled or used the recording).
  void drop_recorded();

 private:
  View view_;
  std::optional<mc::hotkeys::Chord> recorded_;
};

mc::Status read_json(const mc::json::Value& v, View& out);
void write_json(mc::json::Writer& w, const View& v);

}  // namespace marrowvane::ipc
