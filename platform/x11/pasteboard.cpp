/*
 * Serves and reads the X CLIPBOARD selection. A dedicated thread with its own connection and an
 * unmapped window holds the clipboard for writes: it answers TARGETS, TIMESTAMP and each stored
 * form, sends large forms in INCR pieces, counts owner changes reported by XFixes, and on shutdown
 * offers the content to a clipboard manager. write() hands a Copy to that thread through a
 * mutex-guarded queue plus an eventfd, then waits on a future. read() opens a separate connection
 * each time, asks for TARGETS, then fetches only the offered forms it wants through fetch(), which
 * follows INCR answers.
 */
#include "platform/x11/pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib's macros would stand in for this program's names below.
#undef Status

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/threads.h"
#include "core/utf8.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/x11.h"
#include "platform/video/still.h"
#include "platform/x11/selection_reply.h"

namespace marrowvane_platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::string>;

// Larger answers go in pieces (INCR), so no single request comes near the server's limit.
constexpr size_t kIncrAbove = 256 * 1024;
// Size of each INCR piece: a 300 KiB form goes as four 64 KiB pieces, one of 44 KiB and a closing
// empty piece.
constexpr size_t kIncrPiece = 64 * 1024;
// How long one reply, or one INCR piece, may take.
constexpr auto kReplyWait = std::chrono::seconds(1);
// A requestor that stops reading a piece-by-piece answer is given up after this.
constexpr auto kIncrStall = std::chrono::seconds(5);
// How long write() waits for the clipboard thread to take or refuse ownership.
constexpr auto kWriteWait = std::chrono::seconds(2);
// How long a closing owner waits for the clipboard manager to confirm it saved the content.
constexpr auto kSaveWait = std::chrono::seconds(2);
constexpr std::string_view kLog = "marrowvane_platform::x11";
constexpr std::string_view kNotOwner = "the X server did not make this program the clipboard's owner";

// Atoms are interned per connection, so the owner and each read hold their own set.
struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, plain_utf8, html, png, uri_list, gnome_files, stamp, manager,
      save_targets, into, tiff, bmp, jpeg;
};

Atoms intern(Display* d) {
  // only_if_exists is False, so each name is created on the server if it is missing.
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  return Atoms{atom("CLIPBOARD"),      atom("TARGETS"),       atom("TIMESTAMP"),
               atom("INCR"),           atom("UTF8_STRING"),   atom("text/plain;charset=utf-8"),
               atom("text/html"),      atom("image/png"),     atom("text/uri-list"),
               atom("x-special/gnome-copied-files"),          atom("MARROWVANE_STAMP"),
               atom("CLIPBOARD_MANAGER"), atom("SAVE_TARGETS"), atom("MARROWVANE_CLIPBOARD"),
               atom("image/tiff"),     atom("image/bmp"),     atom("image/jpeg")};
}

// Waits for an event that `match` takes, up to the deadline; other events stay queued.
bool wait_event(const linux_::x11::Connection& c, const std::function<bool(const XEvent&)>& match,
                Clock::time_point deadline, XEvent& out) {
  // XCheckIfEvent removes only the first matching event, so the predicate travels as its XPointer
  // argument. When no event matches, the socket is polled for the time left and
  // XEventsQueued(QueuedAfterReading) pulls new data into Xlib's queue before the next check.
  // False means the deadline passed, the connection was lost or poll failed with something other
  // than EINTR.
  Display* d = c.get();
  auto check = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(arg))(*e) ? True : False;
  };
  for (;;) {
    if (XCheckIfEvent(d, &out, check, reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match))))
      return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || c.lost()) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    XEventsQueued(d, QueuedAfterReading);
  }
}

// Reads and deletes a whole property, or nothing when it is larger than `limit`.
std::optional<Property> take_property(Display* d, Window w, Atom property, size_t limit) {
  // Reads chunks of up to 1 << 20 32-bit units, i.e. 4 MiB; format-32 items come back as longs, so
  // each takes sizeof(long) bytes in out.bytes. The property is deleted on the oversize path as
  // well as on success.
  Property out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data) {
      out.bytes.append(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    out.type = type;
    out.format = format;
    if (out.bytes.size() > limit) {
      XDeleteProperty(d, w, property);
      return std::nullopt;
    }
    if (after == 0) break;
    // Offsets count 32-bit units of the server's copy.
    offset += static_cast<long>(items * (format == 0 ? 1 : format / 8) / 4);
  }
  XDeleteProperty(d, w, property);
  return out;
}

// Asks the owner for the selection as `target`; the answer within `limit` bytes, following an
// INCR answer piece by piece, each piece within a second and all of them within `whole_answer`.
marrowvane_core::Result<Property> fetch(const linux_::x11::Connection& c, Window w, const Atoms& a, Atom target,
                                        size_t limit, Clock::duration whole_answer) {
  // Clearing the reply property first means a value left over from an earlier answer cannot be
  // taken for this one.
  Display* d = c.get();
  XDeleteProperty(d, w, a.into);
  XConvertSelection(d, a.clipboard, target, a.into, w, CurrentTime);
  XFlush(d);
  XEvent e;
  auto notified = [&](const XEvent& ev) {
    return ev.type == SelectionNotify && ev.xselection.requestor == w && ev.xselection.target == target;
  };
  // Only a SelectionNotify for this window and this target ends the wait; a refusal arrives with
  // property None.
  if (!wait_event(c, notified, Clock::now() + kReplyWait, e))
    return marrowvane_core::fail("the program that holds the clipboard did not answer within a second");
  if (e.xselection.property == None) return marrowvane_core::fail("the program that holds the clipboard refused it");
  const auto too_large = [&] { return marrowvane_core::failf("it is larger than {} bytes, or could not be read", limit); };
  // The owner wrote the answer before it notified us: the notice of that write is queued
  // already, and must not pass for the first piece of an INCR answer.
  XEvent stale;
  auto written = [](Display*, XEvent* ev, XPointer arg) -> Bool {
    const auto* where = reinterpret_cast<const std::pair<Window, Atom>*>(arg);
    return ev->type == PropertyNotify && ev->xproperty.window == where->first && ev->xproperty.atom == where->second;
  };
  std::pair<Window, Atom> where{w, a.into};
  while (XCheckIfEvent(d, &stale, written, reinterpret_cast<XPointer>(&where))) {
  }
  // Taking the first answer deletes it, which for an INCR answer is the owner's signal to write
  // the first piece.
  auto first = take_property(d, w, a.into, limit);
  XFlush(d);
  if (!first) return too_large();
  // A non-INCR answer is complete as it stands; an INCR answer's first property goes to begin(),
  // and a false result ends the fetch as too large.
  if (first->type != a.incr) return std::move(*first);
  IncrAnswer answer(limit);
  if (!answer.begin(*first)) return too_large();
  // Two clocks run: each piece must come within kReplyWait of the previous one, and all pieces
  // within whole_answer of the first notice.
  const auto whole_by = Clock::now() + whole_answer;
  for (;;) {
    auto new_value = [&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == a.into &&
             ev.xproperty.state == PropertyNewValue;
    };
    const auto piece_by = Clock::now() + kReplyWait;
    // The earlier deadline is waited on; when whole_by is not later than piece_by, the
    // whole-answer limit is the one that ran out, which picks the message.
    if (!wait_event(c, new_value, std::min(piece_by, whole_by), e))
      return whole_by <= piece_by
                 ? marrowvane_core::failf("its pieces took longer than {} ms in all",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(whole_answer).count())
                 : marrowvane_core::fail("its next piece did not come within a second");
    // Each piece is read against answer.room() instead of the full limit, and deleting it asks the
    // owner for the next one.
    auto piece = take_property(d, w, a.into, answer.room());
    XFlush(d);
    if (!piece) return too_large();
    switch (answer.add(std::move(*piece))) {
      case IncrAnswer::Step::More: break;
      case IncrAnswer::Step::Whole: return answer.take();
      case IncrAnswer::Step::TooLarge: return too_large();
    }
  }
}

}  // namespace

// HTML from browsers may come as UTF-16 (with a byte-order mark, or little-endian without one);
// everything else is taken as UTF-8.
std::string html_as_utf8(const std::string& bytes) {
  // With FF FE the bytes are read as little-endian and with FE FF as big-endian, the mark skipped
  // in both cases. Without a mark, little-endian UTF-16 is assumed only when the length is even,
  // the second byte is 0 and the first is not, as in 3C 00 for "<"; any other input is returned
  // unchanged.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  bool little = true;
  size_t start = 0;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) start = 2;
  else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) start = 2, little = false;
  else if (!(n >= 2 && n % 2 == 0 && b[1] == 0 && b[0] != 0)) return bytes;
  std::string out;
  auto unit = [&](size_t i) -> char32_t { return little ? b[i] | (b[i + 1] << 8) : (b[i] << 8) | b[i + 1]; };
  // A trailing odd byte is dropped, because each unit needs two bytes.
  for (size_t i = start; i + 1 < n; i += 2) {
    char32_t c = unit(i);
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. An unpaired high or low surrogate becomes U+FFFD, and the unit
    // after an unpaired high surrogate is still decoded on its own.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    marrowvane_core::utf8::append(out, c);
  }
  return out;
}

// State shared by the pasteboard object and the clipboard thread. Only the mutex-guarded queue,
// the atomics and the eventfd cross threads; the connection, window and thread-own members are
// used by the thread alone from the time open() starts it until the destructor joins it.
struct X11Pasteboard::Owner {
  explicit Owner(const std::string& display) : c(display) {}

  linux_::x11::Connection c;
  Window w = 0;
  Atoms a{};
  // Base event code of XFixes; adding XFixesSelectionNotify to it identifies its owner-change
  // events.
  int fixes_event = 0;
  // An eventfd that write() and the destructor bump to wake the thread's poll; -1 until open()
  // makes it.
  int wake = -1;
  // Counts every clipboard owner change that XFixes reports, this program's own takeovers
  // included.
  std::atomic<uint64_t> changes{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  struct Pending {
    Copy copy;
    std::promise<marrowvane_core::Status> done;
  };
  // Writes handed to the thread; the mutex guards only this queue.
  std::mutex mutex;
  std::deque<std::shared_ptr<Pending>> pending;

  // ---- The thread's own ----
  struct Served {
    // Target atom to bytes; shared pointers let both UTF-8 targets use one buffer and let an INCR
    // transfer keep its bytes after a later write replaces the forms.
    std::map<Atom, Bytes> forms;
    // The server time at which ownership was taken; requests stamped earlier are refused.
    Time since = CurrentTime;
  };
  std::optional<Served> served;
  // One piece-by-piece answer in progress: the requestor's window and property, the type written
  // with each piece, how many bytes have gone, and when it is dropped unless the requestor takes
  // another piece.
  struct Incr {
    Window requestor;
    Atom property;
    Atom type;
    Bytes data;
    size_t offset = 0;
    Clock::time_point deadline;
  };
  std::vector<Incr> incrs;

  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // The server's time now, from a property change of our own window.
  std::optional<Time> server_time() {
    Display* d = c.get();
    // Appending zero bytes leaves the value as it was but still makes the server send a
    // PropertyNotify carrying its current time; None if that does not arrive within a second.
    XChangeProperty(d, w, a.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    XEvent e;
    auto stamped = [&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == a.stamp;
    };
    if (!wait_event(c, stamped, Clock::now() + kReplyWait, e)) return std::nullopt;
    return e.xproperty.time;
  }

  // Every form is built before ownership is claimed, so the first request handled after the
  // takeover already finds them. Text is served under both UTF-8 targets from one shared buffer.
  marrowvane_core::Status take_ownership(Copy copy) {
    Served next;
    auto form = [&](Atom target, std::string bytes) { next.forms[target] = std::make_shared<const std::string>(std::move(bytes)); };
    if (copy.text) {
      form(a.utf8, *copy.text);
      next.forms[a.plain_utf8] = next.forms[a.utf8];
    }
    if (copy.html) form(a.html, *copy.html);
    if (copy.png) form(a.png, std::string(copy.png->begin(), copy.png->end()));
    if (!copy.files.empty()) {
      const std::string list = uri_list_of(copy.files);
      form(a.uri_list, list);
      // File managers of GNOME read the same list after a "copy" line, one URL a line.
      std::string gnome = "copy";
      for (size_t at = 0; at < list.size();) {
        const size_t end = list.find("\r\n", at);
        gnome += "\n" + list.substr(at, end - at);
        at = end + 2;
      }
      form(a.gnome_files, std::move(gnome));
    }
    // A real server time, not CurrentTime, goes to XSetSelectionOwner and is kept as since, so the
    // TIMESTAMP answer and the age check in answer() have an actual value.
    auto now = server_time();
    if (!now) return marrowvane_core::fail("the X server did not answer in time");
    Display* d = c.get();
    next.since = *now;
    served = std::move(next);
    XSetSelectionOwner(d, a.clipboard, w, *now);
    // XSetSelectionOwner has no reply and is ignored when its time is older than the selection's
    // last change, so the owner is read back and the new forms are dropped if this window did not
    // win.
    if (XGetSelectionOwner(d, a.clipboard) != w) {
      served.reset();
      return marrowvane_core::fail(std::string(kNotOwner));
    }
    return {};
  }

  // Every request gets a SelectionNotify; its property stays None, meaning refusal, when nothing
  // is served, the selection is another one, the request is older than since, or the target is not
  // offered.
  void answer(const XSelectionRequestEvent& r) {
    Display* d = c.get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    // Old requestors name no property: the target's name stands in.
    const Atom property = r.property == None ? r.target : r.property;
    if (served && r.selection == a.clipboard && (r.time == CurrentTime || r.time >= served->since)) {
      if (r.target == a.targets) {
        // TARGETS lists TARGETS and TIMESTAMP first, then every served form, as 32-bit atoms.
        std::vector<long> list{static_cast<long>(a.targets), static_cast<long>(a.timestamp)};
        for (const auto& [target, _] : served->forms) list.push_back(static_cast<long>(target));
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else if (r.target == a.timestamp) {
        const long since = static_cast<long>(served->since);
        XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&since), 1);
        reply.xselection.property = property;
      } else if (auto it = served->forms.find(r.target); it != served->forms.end()) {
        const Bytes& data = it->second;
        // Forms over 256 KiB start an INCR transfer: the property gets type INCR and the total
        // size, and PropertyChangeMask on the requestor's window makes its deletion of that
        // property reach next_piece.
        if (data->size() > kIncrAbove) {
          XSelectInput(d, r.requestor, PropertyChangeMask);
          const long size = static_cast<long>(data->size());
          XChangeProperty(d, r.requestor, property, a.incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          incrs.push_back(Incr{r.requestor, property, r.target, data, 0, Clock::now() + kIncrStall});
        } else {
          XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        }
        reply.xselection.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  // The requestor took a piece: the next one, or the empty piece that ends the answer.
  void next_piece(const XPropertyEvent& p) {
    // A transfer is matched by window and property, and a delete that matches none is ignored.
    // After the last bytes have gone, the next delete writes an empty piece, which ends the answer
    // and removes the transfer.
    for (auto it = incrs.begin(); it != incrs.end(); ++it) {
      if (it->requestor != p.window || it->property != p.atom) continue;
      const size_t size = std::min(kIncrPiece, it->data->size() - it->offset);
      XChangeProperty(c.get(), it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(size));
      XFlush(c.get());
      if (size == 0) {
        XSelectInput(c.get(), it->requestor, NoEventMask);
        incrs.erase(it);
      } else {
        it->offset += size;
        // Each piece taken renews the stall deadline.
        it->deadline = Clock::now() + kIncrStall;
      }
      return;
    }
  }

  // Property events on the thread's own window, such as the server_time stamps, match no branch
  // and are dropped.
  void handle(XEvent& e) {
    if (e.type == SelectionRequest) return answer(e.xselectionrequest);
    if (e.type == SelectionClear) {
      if (e.xselectionclear.selection == a.clipboard) served.reset();
      return;
    }
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && e.xproperty.window != w)
      return next_piece(e.xproperty);
    if (e.type == fixes_event + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.selection != a.clipboard) return;
      changes.fetch_add(1);
      // A new owner other than this window means the stored forms are no longer served.
      if (n.owner != w) served.reset();
    }
  }

  void take_pending() {
    uint64_t count = 0;
    // Reading the eventfd resets its counter, so one read covers any number of pokes. The queue is
    // swapped out under the lock and processed after releasing it, because take_ownership waits on
    // the server.
    [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
    std::deque<std::shared_ptr<Pending>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(pending);
    }
    // Each write's future gets take_ownership's result in queue order, so the last successful
    // write is the one that stays served.
    for (auto& p : now) p->done.set_value(take_ownership(std::move(p->copy)));
  }

  void drop_stalled() {
    const auto now = Clock::now();
    // A transfer past its deadline is removed and its requestor is no longer watched; that
    // requestor never gets a closing piece.
    std::erase_if(incrs, [&](const Incr& i) {
      if (i.deadline > now) return false;
      marrowvane_core::log::debug(kLog, "a program stopped reading the clipboard part of the way");
      XSelectInput(c.get(), i.requestor, NoEventMask);
      return true;
    });
  }

  // A clipboard manager keeps what this program placed once it is gone.
  void hand_to_manager() {
    Display* d = c.get();
    // Runs only while this program holds forms and the clipboard and a manager exists. Converting
    // SAVE_TARGETS with no property asks the manager to copy the targets now; requests it makes
    // meanwhile are answered through handle() while this waits for the manager's SelectionNotify.
    if (!served || XGetSelectionOwner(d, a.clipboard) != w || XGetSelectionOwner(d, a.manager) == None) return;
    auto now = server_time();
    XConvertSelection(d, a.manager, a.save_targets, None, w, now.value_or(CurrentTime));
    XFlush(d);
    const auto deadline = Clock::now() + kSaveWait;
    while (Clock::now() < deadline && !c.lost()) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      // Short 50 ms polls let the deadline and a lost connection be checked between batches of
      // events.
      poll(&p, 1, 50);
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionNotify && e.xselection.selection == a.manager) return;
        handle(e);
      }
    }
  }

  void run() {
    Display* d = c.get();
    while (!stop.load() && !c.lost()) {
      // At most one second, shortened to the nearest INCR deadline so that drop_stalled runs close
      // to it; a deadline already past gives 0.
      int wait_ms = 1000;
      for (const auto& i : incrs)
        wait_ms = std::min<int>(wait_ms, std::max<int>(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            i.deadline - Clock::now())
                                                            .count())));
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
      // Events already in Xlib's buffer would not wake poll, so poll is skipped when any are
      // pending, and the revents fields then stay 0.
      if (!XPending(d)) poll(fds, 2, wait_ms);
      if (fds[1].revents & POLLIN) take_pending();
      while (!c.lost() && XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      drop_stalled();
    }
    // Handing over to a manager happens only on a live connection, before the queued writes are
    // failed.
    if (!c.lost()) hand_to_manager();
    // Writes that came too late fail rather than wait for ever.
    std::lock_guard lock(mutex);
    for (auto& p : pending) p->done.set_value(marrowvane_core::fail("the clipboard is closing"));
    pending.clear();
  }
};

marrowvane_core::Result<std::shared_ptr<X11Pasteboard>> X11Pasteboard::open(const std::string& display,
                                                                           std::chrono::milliseconds whole_answer) {
  // The Owner is shared: the pasteboard keeps it alive, and the thread gets a plain pointer that
  // stays valid because the destructor joins the thread first.
  auto owner = std::make_shared<Owner>(display);
  if (!owner->c) return marrowvane_core::fail("could not open the X display for the clipboard");
  Display* d = owner->c.get();
  int error_base = 0;
  // XFixes supplies the owner-change events that drive change_count.
  if (!XFixesQueryExtension(d, &owner->fixes_event, &error_base))
    return marrowvane_core::fail("the X server has no XFixes, which the clipboard needs");
  owner->a = intern(d);
  // A 1x1 window at -10,-10 that is never mapped owns the clipboard and receives replies;
  // PropertyChangeMask on it feeds server_time.
  owner->w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, owner->w, PropertyChangeMask);
  // Owner-change notices for CLIPBOARD are requested on the root window, so a change by any
  // program is reported.
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), owner->a.clipboard, XFixesSetSelectionOwnerNotifyMask);
  XFlush(d);
  owner->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (owner->wake < 0)
    return tl::unexpected(marrowvane_core::Error::from_errno(errno).context("could not make the clipboard's wake-up"));
  // The thread starts last, once the window, atoms and eventfd exist.
  owner->thread = marrowvane_core::threads::spawn("marrowvane-clip", [o = owner.get()] { o->run(); });
  return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(owner, display, whole_answer));
}

X11Pasteboard::X11Pasteboard(std::shared_ptr<Owner> owner, std::string display, std::chrono::milliseconds whole_answer)
    : owner_(std::move(owner)), display_(std::move(display)), whole_answer_(whole_answer) {}

X11Pasteboard::~X11Pasteboard() {
  // The flag is set before the poke, because the flag alone would leave the thread blocked in poll
  // for up to a second. After the join no other thread uses the connection, so the window can be
  // destroyed here.
  owner_->stop = true;
  owner_->poke();
  if (owner_->thread.joinable()) owner_->thread.join();
  if (!owner_->c.lost()) XDestroyWindow(owner_->c.get(), owner_->w);
  ::close(owner_->wake);
}

uint64_t X11Pasteboard::change_count() { return owner_->changes.load(); }

bool X11Pasteboard::is_private() { return linux_::clipboard_is_private(display_); }

marrowvane_core::Status X11Pasteboard::write(Copy copy) {
  // The Pending is shared with the queue, so after a write times out the thread can still set its
  // result later.
  auto p = std::make_shared<Owner::Pending>();
  p->copy = std::move(copy);
  auto done = p->done.get_future();
  {
    std::lock_guard lock(owner_->mutex);
    owner_->pending.push_back(p);
  }
  owner_->poke();
  if (done.wait_for(kWriteWait) != std::future_status::ready)
    return marrowvane_core::fail("the clipboard did not answer in time");
  return done.get();
}

Copy X11Pasteboard::read(const Wanted& wanted) {
  // Each read uses a fresh connection and window, separate from the clipboard thread's, so that
  // thread stays free to answer when this program itself holds the clipboard.
  linux_::x11::Connection c(display_);
  if (!c) return {};
  Display* d = c.get();
  const Atoms a = intern(d);
  if (XGetSelectionOwner(d, a.clipboard) == None) return {};
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  auto ask = [&](Atom target, size_t limit) { return fetch(c, w, a, target, limit, whole_answer_); };
  std::vector<unsigned long> offered;
  // TARGETS is read with a 64 KiB limit; if that fails, offered stays empty and no form is
  // fetched.
  if (auto targets = ask(a.targets, 64 * 1024)) offered = offered_targets(*targets);
  auto has = [&](Atom t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
  Copy out;
  if (wanted.text) {
    // Only the first offered UTF-8 target is fetched; if that fetch fails, the other is not tried.
    for (Atom t : {a.utf8, a.plain_utf8})
      if (has(t)) {
        // Other programs' bytes need not be UTF-8: what is not is repaired here, before a peer sees it.
        if (auto text = ask(t, wanted.max_text)) out.text = marrowvane_core::utf8::lossy(text->bytes);
        break;
      }
  }
  if (wanted.html && has(a.html))
    if (auto html = ask(a.html, wanted.max_html * 2)) {
      auto utf8 = marrowvane_core::utf8::lossy(html_as_utf8(html->bytes));
      if (utf8.size() <= wanted.max_html) out.html = std::move(utf8);
    }
  if (wanted.png && has(a.png)) {
    // The PNG is kept as it came; when the fetch fails, image_unread records why.
    if (auto png = ask(a.png, wanted.max_png)) out.png.emplace(png->bytes.begin(), png->bytes.end());
    else out.image_unread = fmt::format("its PNG picture did not come: {}", png.error().chain());
  } else if (wanted.png) {
    // A picture offered only in other forms is decoded, the lossless forms first.
    using video::StillFormat;
    // Only the first offered format in this order is fetched; success or failure ends the loop.
    for (const auto& [target, format] : {std::pair{a.tiff, StillFormat::Tiff}, std::pair{a.bmp, StillFormat::Bmp},
                                         std::pair{a.jpeg, StillFormat::Jpeg}}) {
      if (!has(target)) continue;
      auto bytes = ask(target, wanted.max_png);
      if (!bytes) {
        out.image_unread = fmt::format("its {} picture did not come: {}", video::still_name(format), bytes.error().chain());
        break;
      }
      const std::span<const uint8_t> encoded(reinterpret_cast<const uint8_t*>(bytes->bytes.data()), bytes->bytes.size());
      // decode_still receives max_pixels as its limit, and a failure's message goes to
      // image_unread.
      if (auto pixels = video::decode_still(format, encoded, wanted.max_pixels)) out.pixels = std::move(*pixels);
      else out.image_unread = pixels.error().chain();
      break;
    }
  }
  if (wanted.files && has(a.uri_list)) {
    if (auto list = ask(a.uri_list, wanted.max_files)) out.files = paths_of_uri_list(list->bytes);
    else out.files_unread = list.error().chain();
  }
  // The window is destroyed only while the connection still lives.
  if (!c.lost()) XDestroyWindow(d, w);
  return out;
}

}  // namespace marrowvane_platform::x11
