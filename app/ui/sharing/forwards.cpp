/*
 * Draws the "Port forwards" section with ImGui. Each configured forward gets a row with its route,
 * a Remove button, a switch and a status line read from the view's status. Below the rows is a
 * form that builds a new forward from a draft, then the list of ports this computer opens to
 * paired computers. Clicks inside the row loop are only recorded in optionals, and at most one
 * config change goes out after the loop, so `c.forwards` never changes while it is being walked.
 * Each change is a lambda applied to a `Config`, and it rechecks its index or key there. The
 * draft, its error and the "Open a port" text live in `s.state`, so they last across frames.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/sharing/sharing.h"
#include "app/ui/views/app.h"
#include "app/ui/views/header.h"
#include "app/ui/widgets.h"
#include "core/protocol/tunnel.h"
#include "core/url.h"
#include "core/utf8.h"

namespace marrowvane::ui::sharing {

namespace w = widgets;
using settings::Config;

namespace {

// The button's text is measured in the Small face, with 18 added for the button's padding around
// it.
float small_button_width(std::string_view text) {
  push_face(Face::Small);
  float wdt = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 18;
  pop_face();
  return wdt;
}

void strong(std::string_view text) { w::label(text, palette().text); }

// "Remove" and the forward's switch; they report, the section acts.
void forward_controls(std::optional<size_t>& removal, size_t index, const marrowvane_core::config::Forward& f,
                      std::optional<std::pair<size_t, bool>>& flip) {
  if (w::button("Remove", true)) removal = index;
  w::same_line();
  bool on = f.enabled;
  // `f` is const, so the toggle flips the local `on`, and only the index and new value leave here
  // through `flip`.
  if (w::toggle(fmt::format("forward {}", index), on)) flip = std::pair{index, on};
}

std::string_view trim(std::string_view s) { return marrowvane_core::utf8::trim(s); }

// What the empty "To" fields show in grey, and so what they stand for.
constexpr std::string_view kShownHost = "localhost";
constexpr std::string_view kShownPort = "3389";

}  // namespace

// Trace: host "[::1]" gives "::1", and an empty host gives "localhost". An empty "To port" gives
// 3389, and "abc" in "Listen on port" gives 0. A missing peer becomes "", and the new forward
// starts enabled.
marrowvane_core::config::Forward drafted(const settings::ForwardDraft& d) {
  std::string host(trim(d.host));
  // Both "To" fields show a value while empty; the person reads it as given, so it is taken.
  if (host.empty()) host = kShownHost;
  // The size check keeps a lone "[" from being cut. The brackets of a URL-style IPv6 literal are
  // dropped, so the host is stored bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Empty or unreadable text becomes 0, which `forward_problem` then has to report.
  const auto port = [](std::string_view text) { return marrowvane_core::url::port_number(trim(text)).value_or(0); };
  const std::string_view target_port = trim(d.port).empty() ? kShownPort : std::string_view(d.port);
  return {port(d.local_port), d.peer.value_or(""), host, port(target_port), true};
}

// Skips this computer under either of its ids, unpaired computers, and those reporting the
// platform "Android". A computer with no platform reported is kept.
std::vector<Source> forward_peers(const ipc::View& view, const Config& config) {
  std::vector<Source> out;
  for (const auto& [id, info] : view.engine.known) {
    if (id == config.device_id || id == view.engine.local.id || !config.paired.count(id)) continue;
    if (info.platform && *info.platform == "Android") continue;
    const bool connected = view.status.connected.count(id) > 0;
    out.push_back({id, w::told_apart(view.rows, id, info.name, view.engine.local.name), connected});
  }
  sort_sources(out);
  return out;
}

std::optional<uint16_t> open_port_number(std::string_view text) {
  auto port = marrowvane_core::url::port_number(trim(text));
  // The parser accepts 0, so it is refused here: "0" and "x" both give none.
  if (!port || *port == 0) return std::nullopt;
  return port;
}

void port_forwards(settings::Section& s) {
  const Palette& p = palette();
  const Config& c = s.copy;
  const auto& st = s.view.status;
  w::hint("For programs that cannot be pointed at a proxy: Remote Desktop, SSH, VNC, a database client. A port here "
          "leads to a port somewhere else, through another computer -- give the program localhost and the port here, "
          "and it reaches the place as that computer sees it. localhost as the place is that computer itself, which "
          "has to have opened the port.");
  ImGui::Dummy(ImVec2(0, 8));
  std::optional<size_t> removal;
  std::optional<std::pair<size_t, bool>> flip;
  // The width kept free at the right of each row for the Remove button, the spacing and the switch
  // after it.
  const float controls_w = small_button_width("Remove") + ImGui::GetStyle().ItemSpacing.x + 32;
  for (size_t i = 0; i < c.forwards.size(); ++i) {
    const auto& f = c.forwards[i];
    // The row index scopes the ids, since every row has a "Remove" button and widgets with the
    // same label would clash.
    ImGui::PushID(static_cast<int>(i));
    std::string name = name_of(s.view, f.peer);
    marrowvane_core::protocol::TunnelRequest target{f.host, f.port};
    // A target for the receiver names the peer as the place itself, e.g. "localhost:3390 →
    // Desk:3389". Any other target is shown with "through" and the peer's name.
    std::string text = target.is_for_receiver()
                           ? fmt::format("localhost:{} → {}:{}", f.local_port, name, f.port)
                           : fmt::format("localhost:{} → {}:{} through {}", f.local_port, f.host, f.port, name);
    push_face(Face::Body);
    float text_w = ImGui::CalcTextSize(text.c_str()).x;
    pop_face();
    float avail = ImGui::GetContentRegionAvail().x;
    ImVec2 at = ImGui::GetCursorScreenPos();
    strong(text);
    // Example: avail 500, text 300, spacing 8 and controls 120 need 428, so the controls go on the
    // same line. The cursor then returns below the lower of the text and the controls.
    if (avail >= text_w + ImGui::GetStyle().ItemSpacing.x + controls_w) {
      ImVec2 next = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(at.x + avail - controls_w, at.y));
      forward_controls(removal, i, f, flip);
      ImGui::SetCursorScreenPos(ImVec2(next.x, std::max(next.y, ImGui::GetCursorScreenPos().y)));
    } else {
      // Too narrow: the controls go on their own line, pushed right by `avail - controls_w`, with
      // the offset clamped at 0 in very narrow windows.
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, avail - controls_w));
      forward_controls(removal, i, f, flip);
    }
    if (!f.enabled) {
      w::small_label("Off", p.text_muted);
    } else if (auto it = st.forwards.find(f.local_port); it == st.forwards.end()) {
      w::small_label("Starting…", p.text_muted);
    } else {
      using K = ipc::ForwardState::Kind;
      const auto& fs = it->second;
      switch (fs.kind) {
        case K::Off:
          w::small_label("Off", p.text_muted);
          break;
        case K::Waiting:
          w::small_label(fmt::format("{} is not connected · nothing listens until it is", name), p.warning);
          break;
        case K::Failed:
          w::small_label(fs.text, p.danger);
          break;
        case K::Listening:
          // An idle listener shows just "Listening". Counts and byte totals appear only while a
          // connection is open.
          if (fs.stats.open == 0) {
            w::small_label("Listening", p.text_muted);
          } else {
            w::small_label(fmt::format("Listening · {} connection{} open · {} sent, {} received", fs.stats.open,
                                       plural(fs.stats.open), byte_count(fs.stats.sent), byte_count(fs.stats.received)),
                           p.info);
          }
          if (fs.stats.last_error) w::small_label(fmt::format("Last problem: {}", *fs.stats.last_error), p.text_muted);
          break;
      }
    }
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PopID();
  }
  // One change per frame; a removal beats a switch.
  if (removal) {
    const size_t i = *removal;
    s.link.change_config([i](Config& k) {
      // The index is checked against the config the change is applied to, not against the copy the
      // row was drawn from.
      if (i < k.forwards.size()) k.forwards.erase(k.forwards.begin() + static_cast<ptrdiff_t>(i));
    });
  } else if (flip) {
    const auto [i, on] = *flip;
    s.link.change_config([i = i, on = on](Config& k) {
      if (i < k.forwards.size()) k.forwards[i].enabled = on;
    });
  }

  // Built from the copy, so a peer unpaired since it was chosen drops out of the list and the
  // combo face falls back.
  auto peers = forward_peers(s.view, c);
  settings::ForwardDraft& d = s.state.forward;
  if (peers.empty()) {
    w::hint("There is no other computer to forward a port through yet. Pair one first.");
  } else {
    // Each field is scoped by its own id so the shared "##f" label is unique. When a trace is
    // active, the field's rectangle is recorded, plus a "typing" item while it has focus.
    auto field = [](std::string_view id, std::string& text, float width, const char* hint) {
      ImGui::PushID(id.data(), id.data() + id.size());
      ImGui::SetNextItemWidth(width);
      ImGui::InputTextWithHint("##f", hint, &text);
      if (Trace* t = current_trace()) {
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        t->add(Item{"field", std::string(id), Rect{a.x, a.y, b.x, b.y}, palette().inset, true, {}});
        if (ImGui::IsItemActive()) t->add(Item{"typing", std::string(id), Rect{a.x, a.y, b.x, b.y}, palette().accent, true, {}});
      }
      ImGui::PopID();
    };
    settings::row_label("Listen on port");
    field("Listen on port", d.local_port, 80, "3389");
    settings::row_label("Through");
    // The draft's peer shows by name only while it is still among `peers`.
    std::string face = "Choose a computer";
    for (const auto& src : peers) {
      if (d.peer == src.id) face = src.name;
    }
    if (w::combo("##through", face, 240)) {
      for (const auto& src : peers) {
        ImGui::PushID(src.id.c_str());
        std::string text = src.connected ? src.name : fmt::format("{} · not connected", src.name);
        // The entry itself has an empty label and the text is drawn beside it. Its id comes from
        // the peer id, so two peers shown under the same name stay apart.
        if (ImGui::Selectable("##entry", d.peer == src.id)) d.peer = src.id;
        record_entry(text);
        ImGui::SameLine(0, 0);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    settings::row_label("To");
    field("To", d.host, 180, kShownHost.data());
    w::same_line();
    w::label(":", p.text_secondary);
    w::same_line();
    field("To port", d.port, 60, kShownPort.data());
    settings::row_label("");
    // A refused draft keeps its text and shows the problem. An accepted one clears the form and
    // resets the host before the change goes out.
    if (w::button("Add port forward")) {
      const marrowvane_core::config::Forward f = drafted(d);
      if (auto problem = c.forward_problem(f)) {
        d.error = *problem;
      } else {
        d.local_port.clear();
        d.port.clear();
        d.host = "localhost";
        d.error.reset();
        s.link.change_config([f](Config& k) { k.forwards.push_back(f); });
      }
    } else if (d.error) {
      // A problem once shown follows the form as it is edited, and goes once the form is right.
      d.error = c.forward_problem(drafted(d));
    }
    // The error shown is from the click or from the recheck just above.
    if (d.error) w::small_label(*d.error, p.danger);
  }
  ImGui::Dummy(ImVec2(0, 12));
  w::label("Let paired computers reach these ports on this computer", p.text);
  w::hint("A port listed here can be reached by every computer paired with this one, through a port forward to "
          "localhost -- Remote Desktop on 3389, SSH on 22. Nothing else on this computer can be: a tunnel never "
          "reaches it otherwise, not even with its internet connection shared, and sharing the connection is not "
          "needed for this. None until you add one.");
  ImGui::Dummy(ImVec2(0, 4));
  std::optional<uint16_t> close;
  const float close_w = small_button_width("Close");
  // The port number scopes each row's ids.
  for (uint16_t port : c.open_ports) {
    ImGui::PushID(static_cast<int>(port));
    settings::fitting_row(fmt::format("Port {}", port), [&] {
      if (w::button("Close", true)) close = port;
    }, close_w);
    // `visits` maps a port to the peers connected through it and their open connection counts.
    if (auto it = st.visits.find(port); it != st.visits.end()) {
      for (const auto& [peer, count] : it->second) {
        w::small_label(fmt::format("{} · {} connection{} open", name_of(s.view, peer), count, plural(count)), p.info);
      }
    }
    ImGui::PopID();
  }
  if (close) {
    const uint16_t port = *close;
    s.link.change_config([port](Config& k) { k.open_ports.erase(port); });
  }
  settings::row_label("Open a port");
  ImGui::SetNextItemWidth(80);
  // With EnterReturnsTrue, pressing Enter in the field acts like the Open button.
  bool enter = ImGui::InputTextWithHint("##open_port", "3389", &s.state.open_port, ImGuiInputTextFlags_EnterReturnsTrue);
  if (Trace* t = current_trace()) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    t->add(Item{"field", "Open a port", Rect{a.x, a.y, b.x, b.y}, p.inset, true, {}});
    if (ImGui::IsItemActive()) t->add(Item{"typing", "Open a port", Rect{a.x, a.y, b.x, b.y}, p.accent, true, {}});
  }
  w::same_line();
  if (w::button("Open") || enter) {
    if (auto port = open_port_number(s.state.open_port)) {
      const uint16_t v = *port;
      s.state.open_port.clear();
      s.state.open_port_error.reset();
      s.link.change_config([v](Config& k) { k.open_ports.insert(v); });
    } else {
      // Anything that is not 1 to 65535 keeps the typed text and shows this message until a valid
      // port is opened.
      s.state.open_port_error = "A port is a number from 1 to 65535.";
    }
  }
  if (s.state.open_port_error) w::small_label(*s.state.open_port_error, p.danger);
}

}  // namespace marrowvane::ui::sharing
