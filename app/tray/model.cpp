/*
 * Builds the tray menu from one View and the wall clock. menu_model stacks, in order, a status
 * line, pointer targets, one submenu per computer, screen offers, clipboard-pause entries and the
 * program's fixed items. The pointer and screen sections add a closing separator only when they
 * added entries; the computer section adds one whenever it has a submenu. The same pause test,
 * clipboard refusal and pointer line also feed the tooltip and each computer's submenu, so their
 * texts agree. Nothing is kept between calls: the same View and time give the same entries.
 */
#include "app/tray/model.h"

#include <fmt/core.h>

#include <algorithm>

#include "app/ui/look.h"
#include "app/ui/texts.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {

std::optional<std::string> clipboard_send_refusal(const marrowvane_core::rows::Row& row, const ipc::View& view,
                                                  uint64_t now_ms) {
  // Checks run from this computer out to the peer: the local setting, a pause still ahead, the
  // peer being known and online, then the peer's own setting. The first check that fails gives the
  // text.
  if (!view.config.share_clipboard) return "Clipboard sharing is off on this computer";
  if (tray::clipboard_paused(view, now_ms))
    return fmt::format("Clipboard sharing is paused here until {}", clock_time_of(*view.status.clipboard_paused_until));
  auto peer = view.engine.peers.find(row.id);
  // A peer missing from the engine and a row marked offline give the same text.
  if (peer == view.engine.peers.end() || !row.online) return fmt::format("{} is not connected", row.name);
  if (peer->second.clipboard_off) return fmt::format("Clipboard sharing is off on {}", row.name);
  return std::nullopt;
}

}  // namespace marrowvane::ui

namespace marrowvane::tray {

namespace {

using marrowvane_core::device::DeviceInfo;
using marrowvane_core::probe::Stage;

std::string name_in_peers(const ipc::View& view, const std::string& id) {
  auto it = view.engine.peers.find(id);
  // An unknown id yields an empty name, so the caller's text ends where the name would be.
  if (it == view.engine.peers.end()) return std::string();
  return ui::widgets::told_apart(view.rows, id, it->second.name, view.engine.local.name);
}

// Two entries of one name would not say which computer each one acts on.
std::string told_apart(const ipc::View& view, const DeviceInfo& d) {
  return ui::widgets::told_apart(view.rows, d.id, d.name, view.engine.local.name);
}

// By name, then id, byte by byte.
void sort_by_name(std::vector<const DeviceInfo*>& list) {
  std::stable_sort(list.begin(), list.end(), [](const DeviceInfo* a, const DeviceInfo* b) {
    // Equal names fall back to the id, so computers with the same name still get a fixed order;
    // std::string < compares byte by byte.
    return a->name != b->name ? a->name < b->name : a->id < b->id;
  });
}

// Any stage other than done or failed counts as a test in progress.
bool running(Stage s) { return s != Stage::done && s != Stage::failed; }

// Under 10 ms one decimal is kept: 4.23 gives "4.2 ms", while 42.7 gives "43 ms".
std::string ms_text(double ms) { return ms < 10.0 ? fmt::format("{:.1f} ms", ms) : fmt::format("{:.0f} ms", ms); }

void pointer_targets(const ipc::View& view, std::vector<TrayEntry>& out) {
  const auto& engine = view.engine;
  std::vector<const DeviceInfo*> targets;
  for (const auto& entry : engine.peers) {
    const DeviceInfo& info = entry.second;
    // Peers with no monitors that also take no input are skipped; of the rest, only those found in
    // engine.placed are listed.
    if (info.monitors.empty() && !info.accepts_input) continue;
    const bool placed = std::any_of(engine.placed.begin(), engine.placed.end(),
                                    [&](const ipc::Placed& p) { return p.info.id == info.id; });
    if (placed) targets.push_back(&info);
  }
  sort_by_name(targets);
  const size_t before = out.size();
  for (const DeviceInfo* d : targets) {
    const std::string name = told_apart(view, *d);
    // The computer holding the pointer gets a disabled entry; the others are enabled only while
    // sharing is on.
    if (engine.mode.on(d->id))
      out.push_back(TrayEntry::item(fmt::format("{} · pointer here", name), {TrayAction::GoTo{d->id}}, false));
    else
      out.push_back(
          TrayEntry::item(fmt::format("Send pointer to {}", name), {TrayAction::GoTo{d->id}}, view.config.enabled));
  }
  if (engine.mode.remote()) out.push_back(TrayEntry::item("Bring pointer home", {TrayAction::Home{}}));
  // Comparing with `before` adds the separator only when this section pushed something.
  if (out.size() > before) out.push_back(TrayEntry::separator());
}

void computers(const ipc::View& view, uint64_t now_ms, std::vector<TrayEntry>& out) {
  auto menus = computer_menus(view.rows, view, now_ms);
  if (menus.empty()) return;
  std::move(menus.begin(), menus.end(), std::back_inserter(out));
  // Counts trusted, online rows whose clipboard send is not refused. The send-to-all item needs at
  // least two, so a single taker gives no such item.
  int takers = 0;
  for (const auto& row : view.rows)
    if (row.trust && row.online && !ui::clipboard_send_refusal(row, view, now_ms)) ++takers;
  if (takers >= 2) out.push_back(TrayEntry::item("Send the clipboard to every computer", {TrayAction::SendClipboardToAll{}}));
  out.push_back(TrayEntry::separator());
}

void screens(const ipc::View& view, std::vector<TrayEntry>& out) {
  const auto& c = view.config;
  const auto& s = view.status;
  using Kind = ipc::Readiness::Kind;
  // Offering this computer's screen needs screen sharing on, extend support ready, and at least
  // one of labs, internet sharing, internet_via, forwards or open ports.
  const bool offered = c.share_screen && s.screen_extend.kind == Kind::Ready &&
                       (c.labs || c.share_internet || c.internet_via || !c.forwards.empty() || !c.open_ports.empty());
  std::vector<const DeviceInfo*> direct;
  for (const auto& [key, info] : view.engine.peers) {
    auto link = s.connected.find(info.id);
    // Only links plainly marked direct are kept; a link whose direct flag is anything else is left
    // out.
    if (link != s.connected.end() && link->second.direct == true) direct.push_back(&info);
  }
  sort_by_name(direct);
  const size_t before = out.size();
  for (const DeviceInfo* d : direct) {
    const std::string name = told_apart(view, *d);
    // A peer that is already extended gets no offer; a pending invite shows as a disabled "Asked…"
    // entry.
    if (offered && d->takes_screen && !s.extended.contains(d->id)) {
      if (s.extend_invites.contains(d->id))
        out.push_back(
            TrayEntry::item(fmt::format("Asked {} to be a screen", name), {TrayAction::UseAsScreen{d->id}}, false));
      else
        out.push_back(TrayEntry::item(fmt::format("Use {} as a screen", name), {TrayAction::UseAsScreen{d->id}}));
    }
    if (s.screen_decode.kind == Kind::Ready && d->extending && !d->monitors.empty()) {
      // When this computer already serves that peer, the entry ends that role by sending an empty
      // peer.
      if (s.driver == d->id)
        out.push_back(TrayEntry::item(fmt::format("Stop being a screen for {}", name),
                                      {TrayAction::BeScreenFor{std::nullopt}}));
      else
        out.push_back(TrayEntry::item(fmt::format("Be a screen for {}", name), {TrayAction::BeScreenFor{d->id}}));
    }
  }
  if (out.size() > before) out.push_back(TrayEntry::separator());
}

std::string status_text(const ipc::View& view) {
  auto line = pointer_line(view);
  // No pointer line means the pointer is here and there is nothing to report, so a plain default
  // is shown.
  return line ? line->first : "Pointer here";
}

}  // namespace

bool clipboard_paused(const ipc::View& view, uint64_t now_ms) {
  const auto& until = view.status.clipboard_paused_until;
  // A pause counts only while clipboard sharing is on and the deadline lies ahead; at a now_ms
  // equal to the deadline the pause is over.
  return view.config.share_clipboard && until && now_ms < *until;
}

std::optional<std::pair<std::string, ui::Rgba>> pointer_line(const ipc::View& view) {
  const auto& engine = view.engine;
  const ui::Palette& p = ui::palette();
  // Remote mode is checked first, so it shows even if a controller is also set.
  if (engine.mode.remote())
    return std::pair{fmt::format("{} {}", engine.locked ? "Pointer locked on" : "Pointer on",
                                 name_in_peers(view, engine.mode.target)),
                     p.info};
  // Neither remote nor controlled: paused sharing, or an empty list with no connections, gets a
  // grey line; otherwise there is no line.
  if (!engine.controlled_by) {
    if (!view.config.enabled) return std::pair{std::string("Sharing paused"), p.text_secondary};
    // A computer already in the list has been found, connected or not; its card says how it is.
    if (!view.status.connected.empty() || !view.rows.empty()) return std::nullopt;
    return std::pair{std::string("Looking for computers"), p.text_secondary};
  }
  return std::pair{fmt::format("Controlled by {}", name_in_peers(view, *engine.controlled_by)), p.warning};
}

std::optional<std::string> last_test_line(const marrowvane_core::probe::LinkTest& test) {
  // A running test shows nothing, and a failed test with an error shows only that error.
  if (running(test.stage)) return std::nullopt;
  if (test.stage == Stage::failed && test.error) return fmt::format("Last test failed: {}", *test.error);
  std::vector<std::string> parts;
  if (test.latency) parts.push_back(fmt::format("{} round trip", ms_text(test.latency->median_ms)));
  if (test.download)
    parts.push_back(fmt::format("{} from it", marrowvane_core::probe::rate_text(test.download->bits_per_sec)));
  if (test.upload) parts.push_back(fmt::format("{} to it", marrowvane_core::probe::rate_text(test.upload->bits_per_sec)));
  // A finished test with no measurements, or a failed one without an error, reports that it found
  // nothing.
  if (parts.empty()) return "Last test found nothing";
  std::string joined;
  // Parts are joined with " · ": a round trip of 4.2 plus a download gives "Last test: 4.2 ms
  // round trip · … from it".
  for (const auto& part : parts) joined += (joined.empty() ? "" : " · ") + part;
  return fmt::format("Last test: {}", joined);
}

std::vector<TrayEntry> computer_menus(const std::vector<marrowvane_core::rows::Row>& rows, const ipc::View& view,
                                      uint64_t now_ms) {
  std::vector<TrayEntry> menus;
  const auto& s = view.status;
  for (const auto& row : rows) {
    // Rows outside the trust group get no submenu.
    if (!row.trust) continue;
    std::vector<TrayEntry> kids;
    std::string status;
    const std::string name = ui::widgets::told_apart(rows, row.id, row.name, view.engine.local.name);
    // The status is the link line if there is one. Otherwise it is the row's details when the row
    // is online, nearby, pending or lacks info, and "not connected" in every other case.
    if (auto link = ui::widgets::link_line(row, now_ms)) {
      status = link->first;
    } else if (row.online || row.nearby || row.pending || !row.info) {
      for (const auto& d : ui::widgets::row_details(row, name)) status += (status.empty() ? "" : " · ") + d;
    } else {
      status = "not connected";
    }
    kids.push_back(TrayEntry::line(ui::capitalize_first(status)));
    auto test = s.link_tests.find(row.id);
    if (test != s.link_tests.end())
      if (auto line = last_test_line(test->second)) kids.push_back(TrayEntry::line(*line));
    // Online rows get send, file and test actions. Offline rows with wake data get Wake instead,
    // shown as "Waking…" while a wake is under way.
    if (row.online) {
      kids.push_back(TrayEntry::separator());
      if (auto why = ui::clipboard_send_refusal(row, view, now_ms))
        kids.push_back(TrayEntry::line(*why));
      else
        kids.push_back(TrayEntry::item("Send the clipboard", {TrayAction::SendClipboard{row.id}}));
      // Files are offered only when the peer's info shows monitors or says it takes files.
      if (row.info && (!row.info->monitors.empty() || row.info->takes_files))
        kids.push_back(TrayEntry::item("Send files\u2026", {TrayAction::SendFiles{row.id}}));
      // A new test is not offered while one is still running for this row.
      if (test == s.link_tests.end() || !running(test->second.stage))
        kids.push_back(TrayEntry::item("Test connection", {TrayAction::TestLink{row.id}}));
      else
        kids.push_back(TrayEntry::line("Testing the connection\u2026"));
    } else if (row.info && !row.info->wake.empty()) {
      kids.push_back(TrayEntry::separator());
      if (s.waking.contains(row.id))
        kids.push_back(TrayEntry::line("Waking\u2026"));
      else
        kids.push_back(TrayEntry::item("Wake", {TrayAction::Wake{row.id}}));
    }
    // The submenu entry itself has no action; its children are what make it a submenu.
    menus.push_back({name, std::move(kids), std::nullopt, true});
  }
  return menus;
}

std::vector<TrayEntry> menu_model(const ipc::View& view, uint64_t now_ms) {
  std::vector<TrayEntry> out;
  // The status line always comes first, followed by its separator.
  out.push_back(TrayEntry::line(status_text(view)));
  out.push_back(TrayEntry::separator());
  pointer_targets(view, out);
  computers(view, now_ms, out);
  screens(view, out);
  if (view.config.share_clipboard) {
    if (clipboard_paused(view, now_ms)) {
      out.push_back(TrayEntry::line(
          fmt::format("Clipboard paused until {}", ui::clock_time_of(*view.status.clipboard_paused_until))));
      out.push_back(TrayEntry::item("Resume the clipboard now", {TrayAction::PauseClipboard{std::nullopt}}));
    } else {
      // 15 and 60 minutes are the same lengths the settings page's pause buttons send.
      out.push_back(TrayEntry::item(fmt::format("Pause the clipboard {}", fmt::format("for {} minutes", 15)),
                                    {TrayAction::PauseClipboard{15}}));
      out.push_back(TrayEntry::item("Pause the clipboard for an hour", {TrayAction::PauseClipboard{60}}));
    }
  }
  out.push_back(TrayEntry::item(view.config.enabled ? "Pause sharing" : "Resume sharing", {TrayAction::TogglePause{}}));
  out.push_back(TrayEntry::item("Open Marrowvane", {TrayAction::Open{}}));
  out.push_back(TrayEntry::item("Save a report to Downloads", {TrayAction::Report{}}));
  out.push_back(TrayEntry::item("Quit Marrowvane", {TrayAction::Quit{}}));
  return out;
}

std::string tooltip(const ipc::View& view, uint64_t now_ms) {
  // The tooltip names the pause deadline only while the pause holds.
  if (clipboard_paused(view, now_ms))
    return fmt::format("Marrowvane · {} · clipboard paused until {}", status_text(view),
                       ui::clock_time_of(*view.status.clipboard_paused_until));
  return fmt::format("Marrowvane · {}", status_text(view));
}

}  // namespace marrowvane::tray
