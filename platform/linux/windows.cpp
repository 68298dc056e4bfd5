/*
 * Reads the window manager's EWMH and ICCCM properties over a fresh Connection per call, to name
 * the front application, list windows and raise one. list_windows turns the client list into
 * protocol entries whose id packs the process id above the window id, with PNG icons named by
 * their hash and shared per process. raise_window takes such an id back, checks it against the
 * current client list, and only then asks the manager to activate it. FrontAppWatcher keeps its
 * own connection and a thread that waits on it and on an eventfd, calling the handler from that
 * thread when the active window's class changes; its destructor signals the eventfd and joins.
 */
#include "platform/linux/windows.h"

#include "core/log.h"
#include "core/png.h"
#include "core/threads.h"
#include "core/transfer/hash.h"
#include "core/utf8.h"
#include "platform/linux/wm_icon.h"
#include "platform/linux/x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace marrowvane_platform::linux_ {

namespace log = marrowvane_core::log;
namespace protocol = marrowvane_core::protocol;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::window_list";
// Caps on one listing: 200 entries, 32768 bytes for one icon's PNG, and 1048576 bytes for all
// icons together.
constexpr size_t kMaxWindows = 200;
constexpr size_t kMaxIconBytes = 32768;
constexpr size_t kMaxAllIconBytes = 1048576;

// An X connection of our own, with atoms by name.
class Connection : public x11::Connection {
 public:
  using x11::Connection::Connection;
  Atom atom(const char* name) const { return XInternAtom(get(), name, False); }
};

// One property's items: 8-bit items as bytes, 32-bit ones as unsigned long (Xlib's way).
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
};

// Reads a whole property, at most `max_items` 32-bit words of it.
std::optional<Property> get_property(const Connection& c, Window w, Atom name, long max_words = 1 << 20) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, name, 0, max_words, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  if (type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (format == 8) p.bytes.assign(data, data + count);
  // Xlib hands back 32-bit items as one unsigned long each, even where long is 64 bits.
  if (format == 32) p.longs.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (format == 16) {
    auto* s = reinterpret_cast<short*>(data);
    for (unsigned long i = 0; i < count; ++i) p.longs.push_back(static_cast<unsigned short>(s[i]));
  }
  if (data) XFree(data);
  return p;
}

// Only the first 32-bit item counts; a missing, empty or differently formatted property gives
// nullopt.
std::optional<unsigned long> get_cardinal(const Connection& c, Window w, Atom name) {
  auto p = get_property(c, w, name, 1);
  if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
  return p->longs[0];
}

std::optional<Window> get_window(const Connection& c, Window w, Atom name) {
  auto v = get_cardinal(c, w, name);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<Window>(*v);
}

// Each byte becomes its own code point, up to the first NUL. Example: byte 0xE9 becomes the two
// UTF-8 bytes C3 A9.
std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b == 0) break;
    marrowvane_core::utf8::append(out, static_cast<char32_t>(b));
  }
  return out;
}

std::optional<std::string> window_class(const Connection& c, Window w) {
  auto p = get_property(c, w, XA_WM_CLASS, 1024);
  if (!p || p->format != 8) return std::nullopt;
  // Two NUL-terminated strings: the instance, then the class.
  auto& b = p->bytes;
  auto first_end = std::find(b.begin(), b.end(), 0);
  if (first_end == b.end()) return std::nullopt;
  // The class runs to its NUL or to the end of the data. Example: "xterm\0XTerm\0" gives "XTerm";
  // "xterm\0" gives an empty class, so nullopt.
  std::vector<unsigned char> cls(first_end + 1, std::find(first_end + 1, b.end(), 0));
  if (cls.empty()) return std::nullopt;
  return latin1_to_utf8(cls);
}

std::string window_title(const Connection& c, Window w) {
  // _NET_WM_NAME counts only when typed UTF8_STRING. Otherwise WM_NAME is used, as UTF-8 when so
  // typed and as Latin-1 otherwise; no title gives an empty string.
  if (auto p = get_property(c, w, c.atom("_NET_WM_NAME"), 4096); p && p->format == 8 && p->type == c.atom("UTF8_STRING"))
    return std::string(p->bytes.begin(), p->bytes.end());
  if (auto p = get_property(c, w, XA_WM_NAME, 4096); p && p->format == 8) {
    if (p->type == c.atom("UTF8_STRING")) return std::string(p->bytes.begin(), p->bytes.end());
    return latin1_to_utf8(p->bytes);
  }
  return {};
}

std::optional<std::string> active_class(const Connection& c) {
  Window root = DefaultRootWindow(c.get());
  auto active = get_window(c, root, c.atom("_NET_ACTIVE_WINDOW"));
  if (!active) return std::nullopt;
  return window_class(c, *active);
}

}  // namespace

std::optional<std::string> front_app(const std::string& display) {
  Connection c(display);
  if (!c) return std::nullopt;
  return active_class(c);
}

// True only when the root's _NET_SUPPORTING_WM_CHECK names a window whose own property names
// itself.
bool lists_windows(const std::string& display) {
  Connection c(display);
  if (!c) return false;
  Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
  auto wm = get_window(c, DefaultRootWindow(c.get()), check);
  if (!wm) return false;
  // A manager that died leaves its old property behind; its window then no longer says so.
  auto self = get_window(c, *wm, check);
  return self && *self == *wm;
}

WindowListing list_windows(const std::string& display) {
  WindowListing out;
  Connection c(display);
  if (!c) return out;
  Window root = DefaultRootWindow(c.get());
  std::vector<Window> order;  // front to back
  if (auto stacking = get_property(c, root, c.atom("_NET_CLIENT_LIST_STACKING")); stacking && stacking->format == 32) {
    // The stacking list runs bottom to top, so it is reversed; the plain client list, used only
    // without it, is taken in its given order.
    for (auto it = stacking->longs.rbegin(); it != stacking->longs.rend(); ++it) order.push_back(*it);
  } else if (auto list = get_property(c, root, c.atom("_NET_CLIENT_LIST")); list && list->format == 32) {
    order.assign(list->longs.begin(), list->longs.end());
  }
  auto active = get_window(c, root, c.atom("_NET_ACTIVE_WINDOW"));

  Atom type_atom = c.atom("_NET_WM_WINDOW_TYPE"), normal = c.atom("_NET_WM_WINDOW_TYPE_NORMAL"),
       dialog = c.atom("_NET_WM_WINDOW_TYPE_DIALOG"), state_atom = c.atom("_NET_WM_STATE"),
       hidden = c.atom("_NET_WM_STATE_HIDDEN"), wm_state = c.atom("WM_STATE"), pid_atom = c.atom("_NET_WM_PID"),
       icon_atom = c.atom("_NET_WM_ICON");

  struct Kept {
    protocol::WindowEntry entry;
    Window window;
  };
  std::vector<Kept> kept;
  std::map<std::string, std::optional<std::string>> icon_of_app;  // per process (or class)
  size_t icon_bytes = 0;
  std::vector<Window> seen;
  for (Window w : order) {
    if (std::find(seen.begin(), seen.end(), w) != seen.end()) continue;  // listed twice
    seen.push_back(w);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(c.get(), w, &attrs)) continue;  // gone
    // A window without a type property is kept; one with types is kept only if any of them is
    // normal or dialog.
    if (auto types = get_property(c, w, type_atom, 32); types && types->format == 32 && !types->longs.empty()) {
      bool wanted = std::any_of(types->longs.begin(), types->longs.end(),
                                [&](unsigned long t) { return t == normal || t == dialog; });
      if (!wanted) continue;  // docks, desktops, menus, splash screens
    }
    bool minimized = false;
    if (auto state = get_property(c, w, state_atom, 64); state && state->format == 32)
      minimized = std::find(state->longs.begin(), state->longs.end(), hidden) != state->longs.end();
    if (auto icccm = get_property(c, w, wm_state, 2); icccm && icccm->format == 32 && !icccm->longs.empty())
      minimized = minimized || icccm->longs[0] == IconicState;
    // A window without _NET_WM_PID gets pid 0.
    uint32_t pid = static_cast<uint32_t>(get_cardinal(c, w, pid_atom).value_or(0));
    std::string cls = window_class(c, w).value_or("");

    protocol::WindowEntry e;
    // raise_window unpacks this. Example: pid 1234 and window 0x3a00007 give (1234 << 32) |
    // 0x3a00007.
    e.id = uint64_t(pid) << 32 | (w & 0xffffffffu);
    e.app = protocol::clip_window_text(cls);
    e.title = protocol::clip_window_text(window_title(c, w));
    e.minimized = minimized;

    // The icon is decided once per key, a failure included, so every window of a process gets its
    // first window's icon; without a pid, windows of the same class share one.
    std::string app_key = pid ? "pid " + std::to_string(pid) : "class " + cls;
    auto decided = icon_of_app.find(app_key);
    if (decided == icon_of_app.end()) {
      std::optional<std::string> name;
      // Once the total reaches its cap, no more icons are read; a PNG is kept only if it fits its
      // own cap and what is left of the total.
      if (icon_bytes <= kMaxAllIconBytes - 1) {
        if (auto prop = get_property(c, w, icon_atom); prop && prop->format == 32) {
          std::vector<uint32_t> words(prop->longs.size());
          for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(prop->longs[i]);
          if (auto rgba = wm_icon::to_rgba64(words)) {
            auto png = marrowvane_core::png::encode_rgba(*rgba, wm_icon::kSide, wm_icon::kSide);
            if (png && png->size() <= kMaxIconBytes && icon_bytes + png->size() <= kMaxAllIconBytes) {
              // Icons go by the hash text of their PNG.
              std::string digest = marrowvane_core::transfer::hash_bytes(std::span<const uint8_t>(*png));
              // Identical icons from different apps share one digest, and the PNG is stored and
              // counted once.
              bool have = std::any_of(out.icons.begin(), out.icons.end(), [&](auto& i) { return i.name == digest; });
              if (!have) {
                icon_bytes += png->size();
                out.icons.push_back({digest, std::move(*png)});
              }
              name = digest;
            }
          }
        }
      }
      decided = icon_of_app.emplace(app_key, name).first;
    }
    e.icon = decided->second;
    kept.push_back({std::move(e), w});
  }
  // On-screen windows first, front to back; minimised ones after, in the same order.
  std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return !k.entry.minimized; });
  // The cut comes after the partition, so minimised windows are dropped first.
  if (kept.size() > kMaxWindows) kept.resize(kMaxWindows);
  // Marks at most one on-screen entry: the front-most window of the active window's process, or,
  // with no pid, the active window itself.
  if (active) {
    uint32_t active_pid = static_cast<uint32_t>(get_cardinal(c, *active, pid_atom).value_or(0));
    for (Kept& k : kept) {
      if (k.entry.minimized) continue;
      bool same = active_pid ? (k.entry.id >> 32) == active_pid : k.window == *active;
      if (same) {
        k.entry.front = true;
        break;
      }
    }
  }
  // Icons no kept window names (their windows fell beyond the limit) are not sent.
  std::erase_if(out.icons, [&](const protocol::WindowIcon& icon) {
    return std::none_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.entry.icon == icon.name; });
  });
  for (Kept& k : kept) out.windows.push_back(std::move(k.entry));
  return out;
}

void raise_window(uint64_t id, const std::string& display) {
  Connection c(display);
  if (!c) {
    log::info(kTarget, "no X display to raise a window on");
    return;
  }
  Window w = static_cast<Window>(id & 0xffffffffu);
  uint32_t pid = static_cast<uint32_t>(id >> 32);
  Window root = DefaultRootWindow(c.get());
  // Only a window the manager still lists, of the same process, is raised: an id from an old
  // list may name a window since destroyed, or one reused by another program.
  bool listed = false;
  // With pid 0 there is no process to check, so a miss is logged as a gone window.
  bool process_has_windows = pid == 0;
  if (auto list = get_property(c, root, c.atom("_NET_CLIENT_LIST")); list && list->format == 32) {
    listed = std::find(list->longs.begin(), list->longs.end(), w) != list->longs.end();
    // Reads _NET_WM_PID of listed windows only until one matches the id's process.
    for (auto other : list->longs)
      if (!process_has_windows)
        process_has_windows = get_cardinal(c, static_cast<Window>(other), c.atom("_NET_WM_PID")).value_or(0) == pid;
  }
  // A listed window that now belongs to another process counts as not listed.
  if (listed && pid != 0) listed = get_cardinal(c, w, c.atom("_NET_WM_PID")).value_or(0) == pid;
  if (!listed) {
    // An application that quit and one that only closed that window are told apart.
    if (process_has_windows) log::info(kTarget, "the window to raise has gone");
    else log::info(kTarget, "no windows to raise for process {}", pid);
    return;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // asked for by a pager-like tool, as a user's choice
  ev.xclient.data.l[1] = CurrentTime;
  // Sent to the root with these masks, the way EWMH has pagers ask for activation; XSync makes
  // sure the request reached the server before the connection is dropped.
  XSendEvent(c.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(c.get(), False);
}

void show_apps() { log::warn("marrowvane_platform::linux", "this desktop has no application launcher to open"); }

// The thread holds a raw pointer to this; the destructor joins before impl_ goes, so it outlives
// the thread.
struct FrontAppWatcher::Impl {
  Handler handler;
  std::unique_ptr<Connection> connection;
  int wake = -1;
  std::thread thread;
};

FrontAppWatcher::FrontAppWatcher(Handler handler, const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->connection = std::make_unique<Connection>(display);
  // Without a display no eventfd or thread is made, so running() is false.
  if (!*impl_->connection) {
    log::warn(kTarget, "no X display to watch the front application on");
    return;
  }
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* impl = impl_.get();
  Display* d = impl->connection->get();
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  // Read before returning, so that a change made right after construction is a change.
  std::optional<std::string> first = active_class(*impl->connection);
  impl_->thread = marrowvane_core::threads::spawn("marrowvane-front-app", [impl, first] {
    const Connection& c = *impl->connection;
    Display* d = c.get();
    Atom active = c.atom("_NET_ACTIVE_WINDOW");
    std::optional<std::string> last = first;
    for (;;) {
      bool changed = false;
      // Drains everything queued before deciding, so a burst of changes costs one class lookup.
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.atom == active) changed = true;
      }
      if (changed) {
        auto now = active_class(c);
        // The handler runs on this thread and only on a change, nullopt included: losing the
        // active window is reported once as nullopt.
        if (now != last) {
          last = now;
          impl->handler(now);
        }
        // Drains again rather than polling, since events Xlib read into its queue during
        // active_class would not make the socket readable.
        continue;
      }
      // Blocks until the X socket or the eventfd is readable; a wake, a hung-up or failed socket,
      // or a poll error other than EINTR ends the thread.
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {impl->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  });
}

// Writing to the eventfd wakes the thread's poll so that join returns; the eventfd is closed only
// once the thread is gone.
FrontAppWatcher::~FrontAppWatcher() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool FrontAppWatcher::running() const { return impl_->thread.joinable(); }

}  // namespace marrowvane_platform::linux_
