/*
 * Draws the "Internet connection" section and holds the helpers both sharing sections use: counts
 * and byte sizes as text, ordering of Sources, and recording drop-down entries into a trace. The
 * section has three parts. A switch shares this computer's connection and lists the computers
 * routed through it. A drop-down chooses the computer to route through, sent as a `RouteInternet`
 * request rather than a config change, and is followed by the route's status from
 * `view.status.routing`. The proxy port field and the system-proxy switch go out through
 * `change_config`. Everything is read from `s.copy` and the view, and nothing is changed in place.
 */
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/sharing/sharing.h"
#include "app/ui/views/app.h"
#include "app/ui/views/header.h"
#include "app/ui/widgets.h"
#include "core/ascii.h"
#include "core/url.h"
#include "core/utf8.h"

namespace marrowvane::ui::sharing {

namespace w = widgets;
using settings::Config;

namespace {

// The entry text of a source in a drop-down: its name, or a note that it is away.
std::string source_text(const Source& s) { return s.connected ? s.name : fmt::format("{} · not connected", s.name); }

}  // namespace

// 0 gives "s" too, so "0 connections".
std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Steps of 1000, not 1024. Traces: 999 gives "999 B", 1500 gives "1.5 KB", 12345 gives "12 KB",
// and 2500000 gives "2.5 MB". The loop stops at TB, so 5000000000000000 gives "5000 TB".
std::string byte_count(uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000;
  size_t unit = 0;
  while (v >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  // Below 10 one decimal is kept, above it none.
  return v < 10 ? fmt::format("{:.1f} {}", v, kUnits[unit]) : fmt::format("{:.0f} {}", v, kUnits[unit]);
}

// Uses the rectangle of the last item drawn, so it has to follow its Selectable directly. Without
// a trace it does nothing.
void record_entry(std::string_view text) {
  if (!current_trace()) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  w::record_shape("combo_entry", text, Rect{a.x, a.y, b.x, b.y}, palette().text);
}

void sort_sources(std::vector<Source>& sources) {
  // Returning `a.connected` when the two differ puts connected sources first. Names compare in
  // ASCII lower case, and stable_sort keeps equal names in the order of `known`.
  std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
    if (a.connected != b.connected) return a.connected;
    return marrowvane_core::ascii::lower(a.name) < marrowvane_core::ascii::lower(b.name);
  });
}

std::vector<Source> internet_sources(const ipc::View& view, const Config& config) {
  std::vector<Source> out;
  for (const auto& [id, info] : view.engine.known) {
    if (id == config.device_id || id == view.engine.local.id) continue;
    // The chosen route is kept even after it stops sharing, so the current choice can still be
    // shown and picked.
    if (info.shares_internet || (config.internet_via && *config.internet_via == id)) {
      out.push_back({id, w::told_apart(view.rows, id, info.name, view.engine.local.name),
                     view.status.connected.count(id) > 0});
    }
  }
  sort_sources(out);
  return out;
}

// The order matters: an error wins over everything, then a missing connection. A peer that the
// engine lists as not sharing is StoppedSharing, and a connected peer absent from `peers` counts
// as Through.
RouteState peer_state(const ipc::Routing& routing, const ipc::View& view) {
  if (routing.error) return RouteState::Failed;
  if (!view.status.connected.count(routing.via)) return RouteState::NotConnected;
  auto it = view.engine.peers.find(routing.via);
  if (it != view.engine.peers.end()) return it->second.shares_internet ? RouteState::Through : RouteState::StoppedSharing;
  return RouteState::Through;
}

void internet_section(settings::Section& s) {
  const Palette& p = palette();
  const Config& c = s.copy;
  const auto& st = s.view.status;
  // `toggle_row` edits the local copy, and a change is sent only when it reports a flip.
  bool share = c.share_internet;
  if (settings::toggle_row("Let other computers use this computer's internet connection",
                           "A paired computer can send its web traffic through this one: from a hotel, the web sees it "
                           "as being here, and the computers on this network are in its reach. Everything it sends "
                           "leaves from this computer's address and uses this connection. Off until you switch it on.",
                           share)) {
    s.link.change_config([share](Config& k) { k.share_internet = share; });
  }
  if (c.share_internet) {
    // `routing_for` maps each computer routed through this one to its open connection count.
    for (const auto& [id, count] : st.routing_for) {
      w::small_label(fmt::format("{} · {} connection{} open", name_of(s.view, id), count, plural(count)), p.info);
    }
    if (st.routing_for.empty()) w::small_label("Nothing is coming through right now", p.text_muted);
  }
  ImGui::Dummy(ImVec2(0, 10));
  auto sources = internet_sources(s.view, c);
  settings::row_label("Send my traffic through");
  const std::string own = "This computer's own connection";
  std::string face = c.internet_via ? name_of(s.view, *c.internet_via) : own;
  // The outer optional says whether an entry was picked this frame. An empty inner one means this
  // computer's own connection.
  std::optional<std::optional<std::string>> chosen;
  if (w::combo("##route", face, 240)) {
    if (ImGui::Selectable(own.c_str(), !c.internet_via)) chosen = std::optional<std::string>{};
    record_entry(own);
    for (const auto& src : sources) {
      ImGui::PushID(src.id.c_str());
      std::string text = source_text(src);
      if (ImGui::Selectable("##entry", c.internet_via == src.id)) chosen = std::optional<std::string>{src.id};
      record_entry(text);
      ImGui::SameLine(0, 0);
      ImGui::TextUnformatted(text.c_str());
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // Only a real change goes out: picking the current route again asks nothing of the core.
  if (chosen && *chosen != c.internet_via) s.link.send(ipc::Request::RouteInternet{*chosen});
  if (sources.empty()) {
    w::hint("No computer is offering its connection yet. Switch it on under Settings → Internet connection on the "
            "computer at home, and it appears here.");
  }
  if (st.routes_dropped) w::small_label(*st.routes_dropped, p.warning);
  // Present only while a route is set. Its status line comes first, then the system proxy's state.
  if (const auto& r = st.routing) {
    std::string via = name_of(s.view, r->via);
    switch (peer_state(*r, s.view)) {
      case RouteState::NotConnected:
        w::small_label(fmt::format("{} is not connected · nothing gets through until it is", via), p.warning);
        break;
      case RouteState::StoppedSharing:
        w::small_label(fmt::format("{} has stopped sharing its connection · nothing gets through until it shares it "
                                   "again",
                                   via),
                       p.warning);
        break;
      case RouteState::Through:
        w::small_label(fmt::format("Through {} · {} connection{} open · {} sent, {} received", via, r->stats.open,
                                   plural(r->stats.open), byte_count(r->stats.sent), byte_count(r->stats.received)),
                       p.info);
        break;
      case RouteState::Failed:
        w::small_label(*r->error, p.danger);
        break;
    }
    using K = ipc::SystemProxy::Kind;
    switch (r->system_proxy.kind) {
      case K::On:
        w::small_label("This computer's proxy setting points at it", p.text_muted);
        break;
      case K::Unsupported:
        w::small_label("This operating system's proxy setting cannot be changed from here; give programs the address "
                       "below yourself.",
                       p.warning);
        break;
      case K::Failed:
        w::small_label(fmt::format("The proxy setting could not be changed: {}", r->system_proxy.text), p.warning);
        break;
      case K::Off:
        // Off with the setting asked for and no route error means the change is still pending, so
        // it is reported as under way.
        if (c.set_system_proxy && !r->error) w::small_label("Setting this computer's proxy…", p.text_muted);
        break;
    }
    if (r->stats.last_error) w::small_label(fmt::format("Last problem: {}", *r->stats.last_error), p.text_muted);
  }
  ImGui::Dummy(ImVec2(0, 8));
  settings::row_label("Proxy port");
  // The buffer lives in `s.app.edits`, so typed text lasts across frames.
  EditBuffer& port = s.app.edits.proxy_port;
  auto field = settings::text_field("Proxy port", port, 80);
  // On commit, unreadable text goes back to the configured port. A valid, different port with no
  // `proxy_port_problem` is adopted and sent. A valid port that has a problem stays as typed, so
  // the messages below can explain it.
  if (field.committed) {
    auto typed = marrowvane_core::url::port_number(marrowvane_core::utf8::trim(port.text));
    if (!typed) {
      port.set(std::to_string(c.proxy_port));
    } else if (*typed != c.proxy_port && !c.proxy_port_problem(*typed)) {
      const uint16_t v = *typed;
      port.adopted = port.text;
      s.link.change_config([v](Config& k) { k.proxy_port = v; });
    }
  }
  settings::adopt_configured_text(port, field.focused, std::to_string(s.view.config.proxy_port), false);
  // Only a readable port differing from the configured one is checked. Example: typing 3390 while
  // a forward listens on 3390 names where that forward leads.
  if (auto typed = marrowvane_core::url::port_number(marrowvane_core::utf8::trim(port.text));
      typed && *typed != c.proxy_port) {
    if (*typed == 0) {
      w::small_label("Choose a port for the proxy to listen on.", p.danger);
    } else {
      for (const auto& f : c.forwards) {
        if (f.local_port == *typed) {
          w::small_label(fmt::format("Port {} here already leads to {}:{}, under Port forwards.", *typed, f.host, f.port),
                         p.danger);
          break;
        }
      }
    }
  }
  bool system = c.set_system_proxy;
  if (settings::toggle_row("Point this computer's own proxy setting at it",
                           "Browsers and most other programs follow the system's proxy setting, so with this on the "
                           "whole computer goes through the other one while a route is set, and the setting is put "
                           "back the moment it is not, and when Marrowvane quits. A proxy set by hand is written over "
                           "meanwhile; on a PC it is put back afterwards.",
                           system)) {
    s.link.change_config([system](Config& k) { k.set_system_proxy = system; });
  }
  // Shows the configured port, not the one being typed.
  w::hint(fmt::format("Programs that do not follow the system setting can be given 127.0.0.1:{} themselves, as a "
                      "SOCKS5 or an HTTP proxy. Names are looked up on the other computer, so the computers on its "
                      "network answer to their names.",
                      c.proxy_port));
}

}  // namespace marrowvane::ui::sharing
