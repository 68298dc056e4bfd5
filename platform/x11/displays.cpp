// Screens from RandR 1.5 monitors, the notice of their changes, and the screens made for other
// computers: output-less RandR monitors placed in free framebuffer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cmath>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "core/log.h"
#include "platform/x11/state.h"
#include "platform/x11/x11_platform.h"

namespace marrowvane_platform::x11 {

namespace log = marrowvane_core::log;

namespace {

bool built_in(std::string_view output) {
  return output.starts_with("eDP") || output.starts_with("LVDS") || output.starts_with("DSI");
}

bool contains(const XRRMonitorInfo& outer, const XRRMonitorInfo& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

struct Listed {
  std::string name;
  RawRect rect;
};

// Every monitor with its RandR name; caller holds the connection's lock.
std::vector<std::pair<Monitor, std::string>> read_monitors(Display* dpy, Window root) {
  std::vector<std::pair<Monitor, std::string>> out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
  if (m == nullptr) return out;
  int position = 0;
  for (int i = 0; i < n; ++i) {
    // An automatic monitor around monitors that were set by hand is the whole framebuffer, not
    // a screen of its own.
    bool around = false;
    if (m[i].automatic)
      for (int j = 0; j < n; ++j)
        if (j != i && !m[j].automatic && contains(m[i], m[j])) around = true;
    if (around) continue;
    ++position;
    char* atom = XGetAtomName(dpy, m[i].name);
    std::string output = atom ? atom : "";
    if (atom) XFree(atom);
    Monitor mon;
    mon.name = built_in(output) ? "Built-in Display" : fmt::format("Display {}", position);
    mon.rect = {m[i].x, m[i].y, m[i].width, m[i].height};
    mon.primary = m[i].primary != 0;
    if (m[i].mwidth >= 1 && m[i].mheight >= 1)
      mon.size_mm = std::array<uint16_t, 2>{static_cast<uint16_t>(std::min(m[i].mwidth, 65535)),
                                            static_cast<uint16_t>(std::min(m[i].mheight, 65535))};
    out.emplace_back(std::move(mon), std::move(output));
  }
  XRRFreeMonitors(m);
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& p) { return p.first.primary; })) {
    // The screen at the origin is the main one when the server names none.
    for (auto& [mon, name] : out)
      if (mon.rect.x == 0 && mon.rect.y == 0) {
        mon.primary = true;
        break;
      }
  }
  return out;
}

std::string atom_name(Display* dpy, Atom atom) {
  char* text = XGetAtomName(dpy, atom);
  std::string out = text ? text : "";
  if (text) XFree(text);
  return out;
}

std::optional<RawRect> listed_rect(Display* dpy, Window root, const std::string& name) {
  for (const auto& [mon, output] : read_monitors(dpy, root))
    if (output == name) return mon.rect;
  return std::nullopt;
}

// Makes room for a screen of w×h at its right edge; the place, or none when there is none.
std::optional<std::pair<int, int>> find_room(Display* dpy, Window root, uint32_t w, uint32_t h) {
  int right = 0;
  for (const auto& [mon, name] : read_monitors(dpy, root)) right = std::max(right, mon.rect.x + mon.rect.w);
  int screen = DefaultScreen(dpy);
  int64_t need_w = static_cast<int64_t>(right) + w;
  if (need_w <= DisplayWidth(dpy, screen) && static_cast<int64_t>(h) <= DisplayHeight(dpy, screen))
    return std::pair{right, 0};
  int min_w, min_h, max_w, max_h;
  if (!XRRGetScreenSizeRange(dpy, root, &min_w, &min_h, &max_w, &max_h)) return std::nullopt;
  int64_t new_h = std::max<int64_t>(DisplayHeight(dpy, screen), h);
  if (need_w > max_w || new_h > max_h) return std::nullopt;
  // Grow the root, keeping its pixels per millimetre.
  double ppmm = static_cast<double>(DisplayWidth(dpy, screen)) / std::max(1, DisplayWidthMM(dpy, screen));
  XRRSetScreenSize(dpy, root, static_cast<int>(need_w), static_cast<int>(new_h), static_cast<int>(need_w / ppmm),
                   static_cast<int>(new_h / ppmm));
  XSync(dpy, False);
  if (DisplayWidth(dpy, screen) < need_w) return std::nullopt;
  return std::pair{right, 0};
}

bool set_monitor(Display* dpy, Window root, Atom name, RawRect r, std::optional<std::array<uint16_t, 2>> mm) {
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  if (m == nullptr) return false;
  m->name = name;
  m->primary = False;
  m->automatic = False;
  m->x = r.x;
  m->y = r.y;
  m->width = r.w;
  m->height = r.h;
  m->mwidth = mm ? (*mm)[0] : 0;
  m->mheight = mm ? (*mm)[1] : 0;
  // The server keeps a monitor's old shape when one of the same name is set again: it goes
  // first. The server is held between the two, so that no other client (a screen capture
  // opening this monitor by its place in the list) ever sees the list without it.
  const bool listed = listed_rect(dpy, root, atom_name(dpy, name)).has_value();
  if (listed) {
    XGrabServer(dpy);
    XRRDeleteMonitor(dpy, root, name);
  }
  XRRSetMonitor(dpy, root, m);
  if (listed) XUngrabServer(dpy);
  XFree(m);
  XSync(dpy, False);
  return true;
}

struct Keeper {
  std::shared_ptr<State> s;
  uint32_t serial = 0;
  std::string name;
  unsigned long atom = 0;
  std::mutex mu;
  ExtendPlan wanted;
  RawRect rect;  // pixels
  std::optional<std::array<uint16_t, 2>> mm;
  std::atomic<bool> gone{false};
  std::atomic<bool> settled{false};
};

std::array<uint16_t, 2> size_mm_of(const ExtendPlan& plan) {
  if (plan.size_mm) return *plan.size_mm;
  // As if the screen had 130 points per inch.
  auto mm = [](uint32_t points) { return static_cast<uint16_t>(std::min(65535.0, std::round(points / 130.0 * 25.4))); };
  return {mm(plan.width), mm(plan.height)};
}

void keep(std::shared_ptr<Keeper> k) {
  while (!k->gone.load()) {
    pollfd closed{k->s->closed_fd[0], POLLIN, 0};
    poll(&closed, 1, k->settled.load() ? 2000 : 200);
    if (k->gone.load() || k->s->closing.load() || server_lost(k->s->cmd->dpy)) return;
    std::lock_guard kl(k->mu);
    std::lock_guard lock(k->s->cmd->mu);
    Display* dpy = k->s->cmd->dpy;
    auto listed = listed_rect(dpy, k->s->cmd->root, k->name);
    if (!listed) {
      log::warn(kDisplayTarget, "virtual screen {} was lost; putting it back", k->serial);
      set_monitor(dpy, k->s->cmd->root, k->atom, k->rect, k->mm);
      k->settled.store(false);
      continue;
    }
    if (!k->settled.load() && *listed == k->rect) {
      k->settled.store(true);
      log::info(kDisplayTarget, "virtual screen {} is up as asked", k->serial);
    }
  }
}

class X11VirtualScreen final : public VirtualScreen {
 public:
  X11VirtualScreen(std::shared_ptr<Keeper> k, uint32_t room) : k_(std::move(k)), room_(room) {}
  ~X11VirtualScreen() override {
    log::info(kDisplayTarget, "taking virtual screen {} away", k_->serial);
    k_->gone.store(true);
    if (!server_lost(k_->s->cmd->dpy)) {
      std::lock_guard lock(k_->s->cmd->mu);
      XRRDeleteMonitor(k_->s->cmd->dpy, k_->s->cmd->root, k_->atom);
      XSync(k_->s->cmd->dpy, False);
    }
    k_->s->displays_did_change();
  }

  std::optional<RawRect> rect() const override {
    if (server_lost(k_->s->cmd->dpy)) return std::nullopt;
    std::lock_guard lock(k_->s->cmd->mu);
    return listed_rect(k_->s->cmd->dpy, k_->s->cmd->root, k_->name);
  }

  void move_to(int32_t x, int32_t y) override {
    if (server_lost(k_->s->cmd->dpy)) return;
    {
      std::lock_guard kl(k_->mu);
      k_->rect.x = x;
      k_->rect.y = y;
      std::lock_guard lock(k_->s->cmd->mu);
      set_monitor(k_->s->cmd->dpy, k_->s->cmd->root, k_->atom, k_->rect, k_->mm);
    }
    log::info(kDisplayTarget, "virtual screen {} moved to ({}, {}), where the layout has it", k_->serial, x, y);
    k_->s->displays_did_change();
  }

  // A screen at 2x takes twice the pixels of its points.
  bool matches_plan(const RawRect& r, const ExtendPlan& plan) const override {
    return static_cast<int64_t>(r.w) == static_cast<int64_t>(plan.width) * plan.scale &&
           static_cast<int64_t>(r.h) == static_cast<int64_t>(plan.height) * plan.scale;
  }

  Status resize(const ExtendPlan& plan) override {
    if (auto ok = check_plan(plan); !ok) return ok;
    if (auto ok = check_room(plan, room_); !ok) return ok;
    if (k_->gone.load() || server_lost(k_->s->cmd->dpy)) return marrowvane_core::fail("the screen is already going away");
    uint32_t w = plan.width * plan.scale, h = plan.height * plan.scale;
    {
      std::lock_guard kl(k_->mu);
      std::lock_guard lock(k_->s->cmd->mu);
      Display* dpy = k_->s->cmd->dpy;
      int screen = DefaultScreen(dpy);
      if (static_cast<int64_t>(k_->rect.x) + w > DisplayWidth(dpy, screen) ||
          static_cast<int64_t>(k_->rect.y) + h > DisplayHeight(dpy, screen))
        return marrowvane_core::failf("the system would not apply {}x{} at {}x to the virtual display", plan.width,
                                      plan.height, plan.scale);
      k_->wanted = plan;
      k_->rect.w = static_cast<int32_t>(w);
      k_->rect.h = static_cast<int32_t>(h);
      k_->mm = size_mm_of(plan);
      set_monitor(dpy, k_->s->cmd->root, k_->atom, k_->rect, k_->mm);
      k_->settled.store(false);
    }
    log::info(kDisplayTarget, "virtual screen {} reshaped to {}x{} at {}x", k_->serial, plan.width, plan.height,
              plan.scale);
    k_->s->displays_did_change();
    return {};
  }

 private:
  std::shared_ptr<Keeper> k_;
  uint32_t room_;
};

bool has_randr_15(Display* dpy) {
  int ev, err, major = 0, minor = 0;
  return XRRQueryExtension(dpy, &ev, &err) && XRRQueryVersion(dpy, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

}  // namespace

std::vector<std::pair<Monitor, std::string>> list_named_monitors(Connection& c) {
  std::lock_guard lock(c.mu);
  return read_monitors(c.dpy, c.root);
}

std::vector<Monitor> list_monitors(Connection& c) {
  std::vector<Monitor> out;
  for (auto& [mon, name] : list_named_monitors(c)) out.push_back(std::move(mon));
  return out;
}

std::optional<std::string> X11Platform::virtual_screens() const {
  if (lost()) return std::string(kNoRoom);
  std::lock_guard lock(s_->cmd->mu);
  Display* dpy = s_->cmd->dpy;
  if (!has_randr_15(dpy)) return std::string(kNoRoom);
  int right = 0, bottom = 0;
  for (const auto& [mon, name] : read_monitors(dpy, s_->cmd->root)) {
    right = std::max(right, mon.rect.x + mon.rect.w);
    bottom = std::max(bottom, mon.rect.y + mon.rect.h);
  }
  int screen = DefaultScreen(dpy);
  if (right < DisplayWidth(dpy, screen)) return std::nullopt;
  int min_w, min_h, max_w, max_h;
  if (XRRGetScreenSizeRange(dpy, s_->cmd->root, &min_w, &min_h, &max_w, &max_h) && max_w > DisplayWidth(dpy, screen))
    return std::nullopt;
  return std::string(kNoRoom);
}

Result<std::shared_ptr<VirtualScreen>> X11Platform::make_virtual_screen(const std::string& name, const std::string& key,
                                                                        const ExtendPlan& plan, uint32_t room) {
  if (lost()) return marrowvane_core::fail(std::string(kNoRoom), marrowvane_core::ErrorKind::Unsupported);
  if (auto ok = check_plan(plan); !ok) return tl::unexpected(ok.error());
  uint32_t side = largest_side(plan, room);
  auto k = std::make_shared<Keeper>();
  k->s = s_;
  k->serial = screen_serial(key);
  k->name = fmt::format("MARROWVANE-{}", k->serial);
  k->wanted = plan;
  k->mm = size_mm_of(plan);
  {
    std::lock_guard lock(s_->cmd->mu);
    Display* dpy = s_->cmd->dpy;
    if (!has_randr_15(dpy)) return marrowvane_core::fail(std::string(kNoRoom), marrowvane_core::ErrorKind::Unsupported);
    uint32_t w = plan.width * plan.scale, h = plan.height * plan.scale;
    auto place = find_room(dpy, s_->cmd->root, w, h);
    if (!place) return marrowvane_core::fail(std::string(kNoRoom), marrowvane_core::ErrorKind::Unsupported);
    k->atom = XInternAtom(dpy, k->name.c_str(), False);
    k->rect = {place->first, place->second, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    if (!set_monitor(dpy, s_->cmd->root, k->atom, k->rect, k->mm) || !listed_rect(dpy, s_->cmd->root, k->name))
      return marrowvane_core::failf("the system would not apply {}x{} at {}x to the virtual display", plan.width,
                                    plan.height, plan.scale);
  }
  log::info(kDisplayTarget, "made virtual screen {} \"{}\": {}x{} points at {}x", k->serial, name, plan.width,
            plan.height, plan.scale);
  auto screen = std::make_shared<X11VirtualScreen>(k, side);
  try {
    spawn_worker(s_, fmt::format("virtual-screen-{}", k->serial), [k](std::shared_ptr<State>) { keep(k); });
  } catch (const std::system_error& e) {
    return marrowvane_core::failf("no thread to keep virtual screen {}: {}", k->serial, e.what());
  }
  s_->displays_did_change();
  return std::shared_ptr<VirtualScreen>(screen);
}

void start_display_watch(std::shared_ptr<State> s) {
  try {
    spawn_worker(std::move(s), "marrowvane-displays", [](std::shared_ptr<State> s) {
      auto c = connect(s->display_name);
      if (!c) return;
      Display* dpy = (*c)->dpy;
      int ev = 0, err = 0;
      if (!XRRQueryExtension(dpy, &ev, &err)) return;
      XRRSelectInput(dpy, (*c)->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      XSync(dpy, False);
      while (!server_lost(dpy) && !s->closing.load()) {
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {s->closed_fd[0], POLLIN, 0}};
        if (XPending(dpy) == 0) poll(fds, 2, 1000);
        bool changed = false;
        while (!server_lost(dpy) && XPending(dpy) > 0) {
          XEvent e;
          XNextEvent(dpy, &e);
          XRRUpdateConfiguration(&e);
          if (e.type == ev + RRScreenChangeNotify || e.type == ev + RRNotify) changed = true;
        }
        if (changed) s->displays_did_change();
      }
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "cannot watch for display changes ({}); the poll will notice them", e.what());
  }
}

}  // namespace marrowvane_platform::x11
