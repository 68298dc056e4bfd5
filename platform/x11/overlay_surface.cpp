/*
 * Shows full-screen overlays and one small round dot as X windows that the window manager leaves
 * alone and that let clicks pass through. The connection is opened lazily by ready(), which every
 * public call goes through; a failed connect is logged once and turns every later call into a
 * no-op. rebuild() replaces the per-frame windows, paint() colours, fades, maps and labels them,
 * and dot() builds its shaped window once and afterwards only moves, shows or hides it. rebuild,
 * paint and dot hold the connection's mutex while issuing requests and end with XSync.
 */
#include <X11/Xft/Xft.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "platform/x11/overlay_surface.h"
#include "core/log.h"
#include "platform/x11/state.h"
#include "platform/x11/xft_library.h"

namespace marrowvane_platform::x11 {

namespace log = marrowvane_core::log;

namespace {

class X11Surface final : public overlay::Surface {
 public:
  explicit X11Surface(std::string display) : display_(std::move(display)) {}
  ~X11Surface() override;

  std::vector<RawRect> screens() override {
    if (!ready()) return {};
    std::vector<RawRect> out;
    for (const auto& m : list_monitors(*c_)) out.push_back(m.rect);
    return out;
  }
  std::vector<uint32_t> rebuild(const std::vector<RawRect>& frames) override;
  void paint(const overlay::Paint& paint) override;
  std::optional<uint32_t> dot(std::optional<RawRect> frame) override;
  bool translucent() override;
  bool left_out_of_captures() override { return false; }

 private:
  bool ready();
  Window make_window(RawRect r, unsigned long background);
  // Whether Xft could be opened, for the labels; said once in the log when not.
  static bool labels_available();
  XftFont* font(int pixels);
  void label(Window w, XftDraw* draw, int width, double centre, int size, double level, const std::string& text);

  std::string display_;
  std::unique_ptr<Connection> c_;
  bool failed_ = false;
  // Each overlay window with the frame it was made for, in the order rebuild() received them;
  // paint() sizes the labels from that frame's height.
  std::vector<std::pair<Window, RawRect>> windows_;
  Window dot_ = 0;
  // Fonts by pixel size, kept until destruction; a failed open is stored too, as null, so it is
  // not retried.
  std::map<int, XftFont*> fonts_;
};

X11Surface::~X11Surface() {
  if (!c_ || server_lost(c_->dpy)) return;
  for (auto& [px, f] : fonts_) XftFontClose(c_->dpy, f);
}

// Connects at most once per surface: a failed attempt sets failed_ for good, and once the server
// is lost this returns false without reconnecting.
bool X11Surface::ready() {
  if (c_) return !server_lost(c_->dpy);
  if (failed_) return false;
  auto c = connect(display_);
  if (!c) {
    failed_ = true;
    log::warn("marrowvane_platform::overlay", "overlays cannot be shown: {}", c.error().chain());
    return false;
  }
  c_ = std::move(*c);
  return true;
}

Window X11Surface::make_window(RawRect r, unsigned long background) {
  Display* dpy = c_->dpy;
  XSetWindowAttributes a{};
  // With override_redirect the window manager does not place, decorate or focus the window, and
  // the background pixel is what XClearWindow paints until paint() sets another colour.
  a.override_redirect = True;
  a.background_pixel = background;
  a.backing_store = Always;
  // X rejects zero-sized windows, so widths and heights below 1 become 1; the window starts
  // unmapped.
  Window w = XCreateWindow(dpy, c_->root, r.x, r.y, static_cast<unsigned>(std::max(1, r.w)),
                           static_cast<unsigned>(std::max(1, r.h)), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWBackingStore, &a);
  // An empty input region: clicks fall through to the windows below.
  XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XStoreName(dpy, w, "Marrowvane overlay");
  return w;
}

// Every old overlay window is destroyed and one black, unmapped window is made per frame; ids
// match frames by position, and XSync ensures the windows exist on the server before callers use
// them.
std::vector<uint32_t> X11Surface::rebuild(const std::vector<RawRect>& frames) {
  std::vector<uint32_t> ids;
  if (!ready()) return ids;
  std::lock_guard lock(c_->mu);
  for (auto& [w, r] : windows_) XDestroyWindow(c_->dpy, w);
  windows_.clear();
  for (const RawRect& r : frames) {
    Window w = make_window(r, BlackPixel(c_->dpy, DefaultScreen(c_->dpy)));
    windows_.emplace_back(w, r);
    ids.push_back(static_cast<uint32_t>(w));
  }
  XSync(c_->dpy, False);
  return ids;
}

bool X11Surface::labels_available() {
  // A function-local static, so loading Xft is tried once per process, whichever surface asks
  // first.
  static const bool available = [] {
    auto loaded = load_xft();
    if (!loaded) log::warn("marrowvane_platform::overlay", "the overlay shows no labels: {}", loaded.error().chain());
    return loaded.has_value();
  }();
  return available;
}

XftFont* X11Surface::font(int pixels) {
  auto it = fonts_.find(pixels);
  if (it != fonts_.end()) return it->second;
  XftFont* f = XftFontOpenName(c_->dpy, DefaultScreen(c_->dpy), fmt::format("sans-serif:pixelsize={}", pixels).c_str());
  fonts_[pixels] = f;
  return f;
}

// Draws the text centred across width pixels, with its glyphs centred vertically on the y
// coordinate centre; level sets equal red, green and blue, so 0 is black and 1 is white.
void X11Surface::label(Window, XftDraw* draw, int width, double centre, int size, double level, const std::string& text) {
  XftFont* f = font(size);
  if (f == nullptr) return;
  XGlyphInfo ext{};
  XftTextExtentsUtf8(c_->dpy, f, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &ext);
  XRenderColor rc{};
  rc.red = rc.green = rc.blue = static_cast<unsigned short>(level * 65535);
  rc.alpha = 0xFFFF;
  XftColor colour;
  Display* dpy = c_->dpy;
  int screen = DefaultScreen(dpy);
  if (!XftColorAllocValue(dpy, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen), &rc, &colour)) return;
  int x = (width - ext.xOff) / 2;
  // Moving the baseline down by half of ascent minus descent centres the glyph box on centre:
  // ascent 15, descent 4 and centre 100 give 105.5, rounded to 106.
  int baseline = static_cast<int>(std::lround(centre + (f->ascent - f->descent) / 2.0));
  XftDrawStringUtf8(draw, &colour, f, x, baseline, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()));
  XftColorFree(dpy, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen), &colour);
}

// A compositing manager owns the _NET_WM_CM_S<screen> selection, e.g. _NET_WM_CM_S0 on screen 0,
// and only then does window opacity take effect.
bool X11Surface::translucent() {
  if (!ready()) return false;
  std::lock_guard lock(c_->mu);
  Atom cm = XInternAtom(c_->dpy, fmt::format("_NET_WM_CM_S{}", DefaultScreen(c_->dpy)).c_str(), False);
  return XGetSelectionOwner(c_->dpy, cm) != None;
}

void X11Surface::paint(const overlay::Paint& p) {
  if (!ready()) return;
  // translucent() takes the connection mutex itself, so it is asked before this method locks.
  bool see_through = translucent();
  std::lock_guard lock(c_->mu);
  Display* dpy = c_->dpy;
  int screen = DefaultScreen(dpy);
  Atom opacity = XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False);
  for (auto& [w, r] : windows_) {
    if (p.alpha <= 0) {
      XUnmapWindow(dpy, w);
      continue;
    }
    XSetWindowBackground(dpy, w, p.white ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen));
    if (see_through) {
      // Opacity is a cardinal where 0xFFFFFFFF is opaque, so alpha 0.5 gives 0x7FFFFFFF; without a
      // compositor the windows stay fully opaque.
      unsigned long value = static_cast<unsigned long>(std::clamp(p.alpha, 0.0, 1.0) * 0xFFFFFFFFul);
      XChangeProperty(dpy, w, opacity, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    }
    XMapRaised(dpy, w);
    XClearWindow(dpy, w);
    if (p.first && p.second && labels_available()) {
      XftDraw* draw = XftDrawCreate(dpy, w, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen));
      if (draw != nullptr) {
        double h = r.h;
        // Sizes scale with frame height, with floors of 14 and 11 pixels: at h = 1080, s1 = 30 and
        // s2 = 20, so c1 = 1080 - 547.5 - 22.5 = 510 and c2 = 1080 - 500 - 15 = 565, placing the
        // first label above the second.
        int s1 = static_cast<int>(std::max(h / 36, 14.0)), s2 = static_cast<int>(std::max(h / 54, 11.0));
        // Each label is 1.5 sizes tall, its bottom edge at h/2 + S/4 (first) and h/2 - 2S
        // (second) counted from the bottom of the screen.
        double c1 = h - (h / 2 + s1 / 4.0) - 0.75 * s1;
        double c2 = h - (h / 2 - 2.0 * s2) - 0.75 * s2;
        label(w, draw, r.w, c1, s1, 0.44, *p.first);
        label(w, draw, r.w, c2, s2, 0.31, *p.second);
        XftDrawDestroy(draw);
      }
    }
  }
  // XMapRaised puts each overlay on top, so the dot is raised again afterwards to stay above them.
  if (dot_ != 0) XRaiseWindow(dpy, dot_);
  XSync(dpy, False);
}

std::optional<uint32_t> X11Surface::dot(std::optional<RawRect> frame) {
  if (!ready()) return std::nullopt;
  std::lock_guard lock(c_->mu);
  Display* dpy = c_->dpy;
  if (dot_ == 0) {
    int size = overlay::kDotSize;
    XColor red{};
    red.red = static_cast<unsigned short>(0.94 * 65535);
    red.green = red.blue = static_cast<unsigned short>(0.16 * 65535);
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &red);
    dot_ = make_window({0, 0, size, size}, red.pixel);
    // A round dot: the window's shape is a filled circle.
    Pixmap mask = XCreatePixmap(dpy, dot_, size, size, 1);
    GC gc = XCreateGC(dpy, mask, 0, nullptr);
    XSetForeground(dpy, gc, 0);
    XFillRectangle(dpy, mask, gc, 0, 0, size, size);
    XSetForeground(dpy, gc, 1);
    XFillArc(dpy, mask, gc, 0, 0, size, size, 0, 360 * 64);
    XShapeCombineMask(dpy, dot_, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, mask);
  }
  // Only the frame's x and y are used, as the dot's top-left corner; with no frame the dot is
  // hidden, and the window id is returned either way.
  if (frame) {
    XMoveWindow(dpy, dot_, frame->x, frame->y);
    XMapRaised(dpy, dot_);
  } else {
    XUnmapWindow(dpy, dot_);
  }
  XSync(dpy, False);
  return static_cast<uint32_t>(dot_);
}

}  // namespace

std::shared_ptr<overlay::Surface> make_overlay_surface(const std::string& display) {
  return std::make_shared<X11Surface>(display);
}

}  // namespace marrowvane_platform::x11
