// Another program on an X server, written with Xlib alone, for clipboard tests: it asks the
// CLIPBOARD's owner for a target (following INCR answers as the protocol says), or owns the
// CLIPBOARD itself and answers (INCR above 100 KiB, each piece after `piece_delay`), or owns it
// and never answers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's Status, which a header included earlier may have taken back.
#define Status int
#include <X11/Xlibint.h>
// Xlibint.h's min and max would stand in for the standard ones.
#undef min
#undef max
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11.h"

// Xlib's macros collide with our names.
#undef Status

namespace marrowvane_test {

class ClipboardClient {
 public:
  explicit ClipboardClient(const std::string& display) {
    // A requestor that went away mid-answer is no reason to end the test's process: our own
    // connections' errors never end it.
    conn_ = std::make_unique<marrowvane_platform::linux_::x11::Connection>(display);
    d_ = conn_->get();
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
  }
  ~ClipboardClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // The target's bytes and type, or nothing when refused or not answered within 2 s.
  std::optional<std::pair<std::string, std::string>> ask(const char* target, bool read_pieces = true) {
    const Atom t = atom(target), into = atom("CLIENT_INTO");
    XConvertSelection(d_, atom("CLIPBOARD"), t, into, w_, CurrentTime);
    XFlush(d_);
    XEvent e;
    if (!next(e, [&](const XEvent& ev) { return ev.type == SelectionNotify; })) return std::nullopt;
    if (e.xselection.property == None) return std::nullopt;
    auto [type, bytes] = take(into);
    if (type != atom("INCR")) return std::make_pair(type_name(type), bytes);
    if (!read_pieces) return std::make_pair(std::string("INCR"), std::string());
    std::string whole;
    std::string piece_type;
    for (;;) {
      if (!next(e, [&](const XEvent& ev) {
            return ev.type == PropertyNotify && ev.xproperty.atom == into && ev.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      auto [ptype, piece] = take(into);
      if (piece.empty()) return std::make_pair(piece_type, whole);
      piece_type = type_name(ptype);
      whole += piece;
    }
  }

  // Owns the clipboard with these targets; a value larger than 100 KiB goes as INCR. `silent`
  // takes requests and never answers.
  void own(std::vector<std::pair<std::string, std::string>> targets, bool silent = false,
           std::chrono::milliseconds piece_delay = {}) {
    targets_ = std::move(targets);
    silent_ = silent;
    piece_delay_ = piece_delay;
    XSetSelectionOwner(d_, atom("CLIPBOARD"), w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }

 private:
  std::string type_name(Atom a) {
    if (a == None) return {};
    char* n = XGetAtomName(d_, a);
    std::string s(n);
    XFree(n);
    return s;
  }
  std::pair<Atom, std::string> take(Atom into) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, into, 0, 64 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
    std::string bytes;
    if (data) {
      bytes.assign(reinterpret_cast<char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
      XFree(data);
    }
    XFlush(d_);
    return {type, bytes};
  }
  bool next(XEvent& e, const std::function<bool(const XEvent&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d_)) {
        XNextEvent(d_, &e);
        if (match(e)) return true;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return false;
  }
  void serve() {
    struct Incr {
      Window requestor;
      Atom property, type;
      std::string data;
      size_t at = 0;
    };
    std::vector<Incr> incrs;
    while (!stop_) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
          for (auto it = incrs.begin(); it != incrs.end(); ++it)
            if (it->requestor == e.xproperty.window && it->property == e.xproperty.atom) {
              std::this_thread::sleep_for(piece_delay_);
              const size_t n = std::min<size_t>(32768, it->data.size() - it->at);
              XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(it->data.data() + it->at), static_cast<int>(n));
              it->at += n;
              if (n == 0) incrs.erase(it);
              XFlush(d_);
              break;
            }
        }
        if (e.type != SelectionRequest || silent_) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (r.target == atom("TARGETS")) {
          std::vector<long> list{static_cast<long>(atom("TARGETS"))};
          for (auto& [name, _] : targets_) list.push_back(static_cast<long>(atom(name.c_str())));
          XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = r.property;
        }
        for (auto& [name, value] : targets_) {
          if (r.target != atom(name.c_str())) continue;
          if (value.size() > 100 * 1024) {
            XSelectInput(d_, r.requestor, PropertyChangeMask);
            long size = static_cast<long>(value.size());
            XChangeProperty(d_, r.requestor, r.property, atom("INCR"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            incrs.push_back(Incr{r.requestor, r.property, r.target, value});
          } else {
            XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
          }
          reply.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  std::unique_ptr<marrowvane_platform::linux_::x11::Connection> conn_;
  Display* d_ = nullptr;
  Window w_ = 0;
  std::vector<std::pair<std::string, std::string>> targets_;
  bool silent_ = false;
  std::chrono::milliseconds piece_delay_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace marrowvane_test
