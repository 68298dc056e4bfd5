/*
 * Asks the owner of the X CLIPBOARD selection, over a connection of its own and a hidden 1x1
 * window, for its list of targets and, when the password-manager hint target is listed, for that
 * target's value. The clipboard counts as private only when that value is exactly "secret".
 * convert carries one request: it clears the scratch property, sends ConvertSelection, polls the
 * connection until the matching SelectionNotify arrives or the deadline passes, then reads and
 * deletes the property. Each of the two requests gets a full `wait` of its own, which is why the
 * whole check can take about twice `wait`.
 */
#include "platform/linux/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/x11.h"

namespace marrowvane_platform::linux_ {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHintTarget = "x-kde-passwordManagerHint";
constexpr std::string_view kSecret = "secret";
// Both answers are a handful of bytes; a larger one is not what we are looking for.
constexpr long kMaxLongs = 4096;

// One property as read back. For format 32, Xlib hands items out as longs, so `bytes` holds items
// * sizeof(long) bytes rather than items * 4.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  unsigned long items = 0;
};

// Asks the owner to convert the selection to `target` and reads the answer, or nothing when the
// owner refuses, answers incrementally or not before the deadline.
std::optional<Property> convert(const x11::Connection& c, Window w, Atom selection, Atom target, Atom into, Clock::time_point deadline) {
  Display* d = c.get();
  // Clearing the property first keeps an answer left over from an earlier request from being read
  // as this one's.
  XDeleteProperty(d, w, into);
  XConvertSelection(d, selection, target, into, w, CurrentTime);
  XFlush(d);
  XEvent e;
  for (;;) {
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
      // A SelectionNotify for another selection or target, such as a late reply to the TARGETS
      // request, is dropped and the search goes on.
      if (e.xselection.selection == selection && e.xselection.target == target) break;
      continue;
    }
    // Milliseconds left before the deadline, used as the poll time-out: a deadline 300 ms away
    // makes poll wait at most 300 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // An interrupted poll just goes round again, with the time left computed afresh.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
    // Reads what arrived into the queue; a lost server shows as an error here.
    XEventsQueued(d, QueuedAfterReading);
    if (c.lost()) return std::nullopt;
  }
  // A property of None is the owner refusing the conversion.
  if (e.xselection.property == None) return std::nullopt;
  Property out;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // With delete set to True, the property is removed as it is read. At most kMaxLongs 32-bit units
  // (16 KiB) are fetched, and any remainder reported in `after` is ignored.
  if (XGetWindowProperty(d, w, into, 0, kMaxLongs, True, AnyPropertyType, &out.type, &out.format, &out.items, &after,
                         &data) != Success)
    return std::nullopt;
  if (data) {
    // 32-bit items arrive as longs (8 bytes each on 64-bit), while formats 8 and 16 take 1 and 2
    // bytes per item.
    size_t unit = out.format == 32 ? sizeof(long) : static_cast<size_t>(out.format / 8);
    out.bytes.assign(data, data + out.items * unit);
    XFree(data);
  }
  // INCR means the owner would send the data in pieces; that protocol is not followed, so it
  // counts as no answer.
  if (out.type == XInternAtom(d, "INCR", False) || out.type == None) return std::nullopt;
  return out;
}

}  // namespace

bool clipboard_is_private(const std::string& display, std::chrono::milliseconds wait) {
  x11::Connection c(display);
  if (!c) return false;
  Display* d = c.get();
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  // Without an owner there is nobody to ask.
  if (XGetSelectionOwner(d, clipboard) == None) return false;
  Atom targets = XInternAtom(d, "TARGETS", False);
  Atom hint = XInternAtom(d, kHintTarget.data(), False);
  Atom into = XInternAtom(d, "MARROWVANE_CLIPBOARD_CHECK", False);
  // The answer is stored as a property on the requestor's window, so a window is needed even
  // though it is never mapped.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  bool secret = false;
  auto listed = convert(c, w, clipboard, targets, into, Clock::now() + wait);
  // TARGETS must come back as a list of 32-bit atoms; owners label it either ATOM or TARGETS.
  if (listed && listed->format == 32 && (listed->type == XA_ATOM || listed->type == targets)) {
    // Read as longs, matching the unit convert used to size `bytes`.
    const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
    bool offered = false;
    for (unsigned long i = 0; i < listed->items; ++i) offered |= static_cast<Atom>(atoms[i]) == hint;
    if (offered) {
      auto content = convert(c, w, clipboard, hint, into, Clock::now() + wait);
      secret = content && content->format == 8 &&
               std::string_view(reinterpret_cast<const char*>(content->bytes.data()), content->bytes.size()) == kSecret;
    }
  }
  // Once the server is gone, no request is sent on the dead connection.
  if (!c.lost()) XDestroyWindow(d, w);
  return secret;
}

}  // namespace marrowvane_platform::linux_
