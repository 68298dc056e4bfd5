// The pages and panels beside the computers list: the connection history, the network map with
// its link-test panel, the notices' rows and the report form. Each draws from the View of this
// frame and records what the user chose in flags and slots its caller carries out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/views/app.h"
#include "core/history.h"
#include "core/probe.h"

namespace marrowvane::ui {

// ---- connection history ----

// One line of the history; `several` puts the computer's name in front.
void history_entry(const marrowvane_core::history::Line& line, bool several);
// The card's body: each computer's lines as a group, or the empty text.
void history_list(const std::vector<marrowvane_core::history::Line>& lines);
void history_page(const std::vector<marrowvane_core::history::Line>& lines, HistoryFlags& flags);

// ---- notices ----

struct NoticeSlots {
  std::optional<std::string> use_cable;
  std::optional<std::string> cable_not_now;
  bool dismiss_action = false;
  bool dismiss_cable = false;
  std::optional<std::pair<std::string, uint32_t>> stop_watcher;
  std::optional<std::string> never_nudge;
  bool dismiss_nudge = false;
  std::optional<std::string> confirm_nudge;
  std::optional<std::pair<std::string, ipc::AnswerKind>> answer;
  std::optional<std::pair<std::string, std::string>> dismiss_note;
  std::optional<ipc::Request::ReplyToNote> reply;
  std::optional<std::string> undo;
};

// "Screen {}" of a watcher's screen index, or "New screen" for the screen made for it.
std::string watcher_label(uint32_t screen, std::string_view watcher);
// The notices above the computers list; clicks fill `slots`.
void status_notices(App& app, const ipc::View& view, NoticeSlots& slots);
// Sends what the notices' slots hold.
void send_notice_slots(NoticeSlots& slots, const Sink& sink);
// The two lines that describe a forgotten computer.
std::pair<std::string, std::string> forgotten_details(const marrowvane_core::config::ForgottenRow& entry,
                                                      const ipc::View& view, uint64_t now_ms);
// The "Forgotten computers" rows, each with its "Undo".
void forgotten_section(App& app, const ipc::View& view, NoticeSlots& slots);

// ---- report form ----


// The report form: what happened, about which computer, and the buttons that send or save it.
void report_form(ReportForm& form, const ipc::View& view, const Sink& sink);

}  // namespace marrowvane::ui

namespace marrowvane::map {


enum class Corner : uint8_t { Layout, Map };

// "{} ms", one decimal below 10.
std::string ms_text(double ms);
// kbit/s, Mbit/s or Gbit/s, one decimal below 10.
std::string speed_text(double bits_per_sec);

// The link-test panel of one computer; "Test connection" sends TestLink through `sink`.
void link_test_panel(std::string_view name, const marrowvane_core::probe::LinkTest* test,
                     const marrowvane_core::rows::Link* link, std::string_view peer, uint64_t now_ms,
                     const ui::Sink& sink);
// The network map page; returns the corner choice picked this frame.
std::optional<Corner> map_view(MapState& state, const ipc::View& view, uint64_t now_ms, const ui::Sink& sink);

}  // namespace marrowvane::map
