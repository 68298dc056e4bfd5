/*
 * Opens libXft on demand and routes the eight Xft calls for fonts, colours, text extents and UTF-8
 * drawing to it. load_xft must have succeeded before any of them is called.
 */
#include "platform/x11/xft_library.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

#include "core/shared_library.h"

namespace {

// Kept out of load_x_libraries so it loads on its own. Its calls take the Display, Visual and
// Colormap from an X connection.
marrowvane_core::SharedLibrary g_xft("libXft.so.2", "the X font library Xft");

}  // namespace

namespace marrowvane_platform::x11 {

// Loads only Xft and returns load()'s Status as it is.
marrowvane_core::Status load_xft() { return g_xft.load(); }

}  // namespace marrowvane_platform::x11

// Uses the same forwarding form as the X libraries, all into g_xft; _Xconst is Xlib's spelling of
// const.
MARROWVANE_FORWARD(g_xft, XftFont*, XftFontOpenName, (Display* dpy, int screen, const char* name), (dpy, screen, name))
MARROWVANE_FORWARD(g_xft, void, XftFontClose, (Display* dpy, XftFont* pub), (dpy, pub))
MARROWVANE_FORWARD(g_xft, void, XftTextExtentsUtf8,
                   (Display* dpy, XftFont* pub, _Xconst FcChar8* string, int len, XGlyphInfo* extents),
                   (dpy, pub, string, len, extents))
MARROWVANE_FORWARD(g_xft, Bool, XftColorAllocValue,
                   (Display* dpy, Visual* visual, Colormap cmap, _Xconst XRenderColor* color, XftColor* result),
                   (dpy, visual, cmap, color, result))
MARROWVANE_FORWARD(g_xft, void, XftColorFree, (Display* dpy, Visual* visual, Colormap cmap, XftColor* color),
                   (dpy, visual, cmap, color))
MARROWVANE_FORWARD(g_xft, XftDraw*, XftDrawCreate, (Display* dpy, Drawable drawable, Visual* visual, Colormap colormap),
                   (dpy, drawable, visual, colormap))
MARROWVANE_FORWARD(g_xft, void, XftDrawDestroy, (XftDraw* draw), (draw))
MARROWVANE_FORWARD(g_xft, void, XftDrawStringUtf8,
                   (XftDraw* draw, _Xconst XftColor* color, XftFont* pub, int x, int y, _Xconst FcChar8* string, int len),
                   (draw, color, pub, x, y, string, len))
