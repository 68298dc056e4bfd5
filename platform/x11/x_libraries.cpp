/*
 * Opens Xlib, its extension libraries and xkbcommon at run time, and makes the X functions the
 * rest of the program calls available from those libraries. Each SharedLibrary object below holds
 * one library, identified by its versioned file name and a description in words. load_x_libraries
 * opens them in a fixed order, returns at the first failure, and once all are open calls
 * XInitThreads a single time per process. The MARROWVANE_FORWARD lines tie each function name,
 * return type and parameter list to one of those objects, so those names depend on
 * load_x_libraries having opened their library.
 */
#include "platform/x11/x_libraries.h"

#include <mutex>

#include "core/shared_library.h"

// After our own headers: Xlibint.h defines min and max as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

// Xlib defines Status as a macro; from here on it names our own type.
#undef Status

namespace {

using marrowvane_core::SharedLibrary;

// Xlib itself, first in the load order, and kept in the unnamed namespace like the others so only
// this file sees it. It serves the core calls, the Xkb calls, XESetError and XAddExtension below,
// and XInitThreads is looked up in it directly. The second argument describes the library in
// words.
SharedLibrary g_x11("libX11.so.6", "the X library Xlib");
// Serves only XGetXCBConnection, which turns an Xlib Display into the xcb_connection_t that every
// xkb_x11_* call served by g_xkbcommon_x11 takes.
SharedLibrary g_x11_xcb("libX11-xcb.so.1", "the X library's XCB bridge");
// XInput2 calls: version and device queries, event selection, and the device and keycode grabs
// with their ungrabs.
SharedLibrary g_xi("libXi.so.6", "the X input extension library");
// XTest calls: fake key, button, absolute and relative motion events, plus XTestGrabControl and
// the extension query.
SharedLibrary g_xtst("libXtst.so.6", "the X test input library");
// XRandR calls: listing, creating and deleting monitors, the screen size and its allowed range,
// and XRRUpdateConfiguration for its events.
SharedLibrary g_xrandr("libXrandr.so.2", "the X screen layout library XRandR");
// XFixes calls: hiding and showing the cursor and asking for selection ownership events.
SharedLibrary g_xfixes("libXfixes.so.3", "the X fixes extension library");
// Damage calls: creating, destroying and subtracting damage on a drawable.
SharedLibrary g_xdamage("libXdamage.so.1", "the X damage extension library");
// One library behind three extensions here, DPMS power levels, the Shape calls and MIT-SHM
// shared-memory images, so if it fails to load none of the three can be used.
SharedLibrary g_xext("libXext.so.6", "the X extension library");
// Screen saver extension calls: the extension query and suspending the screen saver.
SharedLibrary g_xss("libXss.so.1", "the X screen saver library");
// xkbcommon proper: contexts, keymaps and key states with their unref calls, modifier queries and
// the UTF-8 text a key produces.
SharedLibrary g_xkbcommon("libxkbcommon.so.0", "the keymap library xkbcommon");
// Loaded last, after xkbcommon, whose context, keymap and state objects its calls take; it builds
// them from the X core keyboard device over the XCB connection.
SharedLibrary g_xkbcommon_x11("libxkbcommon-x11.so.0", "the keymap library's X bridge");

// What XESetError takes and gives back: Xlib's header spells it out in place.
using ExtensionErrorHandler = int (*)(Display*, xError*, XExtCodes*, int*);

}  // namespace

namespace marrowvane_platform::x11 {

// Libraries are loaded in list order, so after a failure the later ones are not tried and the
// caller gets that library's own Status. Nothing here closes the libraries that opened before the
// failure.
marrowvane_core::Status load_x_libraries() {
  // The if-with-initializer keeps each Status only for its test; a false Status is a failed load
  // and goes back to the caller unchanged.
  for (SharedLibrary* library : {&g_x11, &g_x11_xcb, &g_xi, &g_xtst, &g_xrandr, &g_xfixes, &g_xdamage, &g_xext, &g_xss,
                                 &g_xkbcommon, &g_xkbcommon_x11})
    if (auto loaded = library->load(); !loaded) return loaded;
  // Before any other call into Xlib. Taken from the library itself, with no forwarder of that
  // name: Xlib's own start-up calls XInitThreads by name, and a forwarder would be found first.
  static std::once_flag threads;
  // call_once runs XInitThreads once even if several threads get here together; the others wait
  // until it has finished. A failed load returns before this point, so a later call that succeeds
  // still makes the first run. The int it returns is not used.
  std::call_once(threads, [] { g_x11.entry_as<int (*)()>("XInitThreads")(); });
  // Reached only when every load succeeded; an empty Status is the success value.
  return {};
}

}  // namespace marrowvane_platform::x11

// Each MARROWVANE_FORWARD names the library object, the return type, the function, its parameter
// list and the arguments passed on. Going by the comment in load_x_libraries, each one makes a
// forwarder under that function's name. XESetError takes and returns ExtensionErrorHandler, the
// alias from the unnamed namespace. The lines are grouped by library in the same order as the
// globals.
MARROWVANE_FORWARD(g_x11, ExtensionErrorHandler, XESetError, (Display* display, int extension, ExtensionErrorHandler handler), (display, extension, handler))
MARROWVANE_FORWARD(g_x11, XExtCodes *, XAddExtension, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XAllocColor, (Display* display, Colormap colormap, XColor* screen_in_out), (display, colormap, screen_in_out))
MARROWVANE_FORWARD(g_x11, int, XBell, (Display* display, int percent), (display, percent))
MARROWVANE_FORWARD(g_x11, int, XChangeProperty, (Display* display, Window w, Atom property, Atom type, int format, int mode, const unsigned char* data, int nelements), (display, w, property, type, format, mode, data, nelements))
MARROWVANE_FORWARD(g_x11, int, XCheckIfEvent, (Display* display, XEvent* event_return, int (*predicate)(Display *, XEvent *, XPointer), XPointer arg), (display, event_return, predicate, arg))
MARROWVANE_FORWARD(g_x11, int, XCheckTypedWindowEvent, (Display* display, Window w, int event_type, XEvent* event_return), (display, w, event_type, event_return))
MARROWVANE_FORWARD(g_x11, int, XClearWindow, (Display* display, Window w), (display, w))
MARROWVANE_FORWARD(g_x11, int, XCloseDisplay, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XConvertSelection, (Display* display, Atom selection, Atom target, Atom property, Window requestor, Time time), (display, selection, target, property, requestor, time))
MARROWVANE_FORWARD(g_x11, Pixmap, XCreateBitmapFromData, (Display* display, Drawable d, const char* data, unsigned int width, unsigned int height), (display, d, data, width, height))
MARROWVANE_FORWARD(g_x11, GC, XCreateGC, (Display* display, Drawable d, unsigned long valuemask, XGCValues* values), (display, d, valuemask, values))
MARROWVANE_FORWARD(g_x11, Pixmap, XCreatePixmap, (Display* display, Drawable d, unsigned int width, unsigned int height, unsigned int depth), (display, d, width, height, depth))
MARROWVANE_FORWARD(g_x11, Cursor, XCreatePixmapCursor, (Display* display, Pixmap source, Pixmap mask, XColor* foreground_color, XColor* background_color, unsigned int x, unsigned int y), (display, source, mask, foreground_color, background_color, x, y))
MARROWVANE_FORWARD(g_x11, Window, XCreateSimpleWindow, (Display* display, Window parent, int x, int y, unsigned int width, unsigned int height, unsigned int border_width, unsigned long border, unsigned long background), (display, parent, x, y, width, height, border_width, border, background))
MARROWVANE_FORWARD(g_x11, Window, XCreateWindow, (Display* display, Window parent, int x, int y, unsigned int width, unsigned int height, unsigned int border_width, int depth, unsigned int window_class, Visual* visual, unsigned long valuemask, XSetWindowAttributes* attributes), (display, parent, x, y, width, height, border_width, depth, window_class, visual, valuemask, attributes))
MARROWVANE_FORWARD(g_x11, int, XDeleteProperty, (Display* display, Window w, Atom property), (display, w, property))
MARROWVANE_FORWARD(g_x11, int, XDestroyWindow, (Display* display, Window w), (display, w))
MARROWVANE_FORWARD(g_x11, int, XEventsQueued, (Display* display, int mode), (display, mode))
MARROWVANE_FORWARD(g_x11, int, XFillArc, (Display* display, Drawable d, GC gc, int x, int y, unsigned int width, unsigned int height, int angle1, int angle2), (display, d, gc, x, y, width, height, angle1, angle2))
MARROWVANE_FORWARD(g_x11, int, XFillRectangle, (Display* display, Drawable d, GC gc, int x, int y, unsigned int width, unsigned int height), (display, d, gc, x, y, width, height))
MARROWVANE_FORWARD(g_x11, int, XFlush, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XFree, (void* data), (data))
MARROWVANE_FORWARD(g_x11, void, XFreeEventData, (Display* dpy, XGenericEventCookie* cookie), (dpy, cookie))
MARROWVANE_FORWARD(g_x11, int, XFreeGC, (Display* display, GC gc), (display, gc))
MARROWVANE_FORWARD(g_x11, int, XFreePixmap, (Display* display, Pixmap pixmap), (display, pixmap))
MARROWVANE_FORWARD(g_x11, char *, XGetAtomName, (Display* display, Atom atom), (display, atom))
MARROWVANE_FORWARD(g_x11, int, XGetErrorText, (Display* display, int code, char* buffer_return, int length), (display, code, buffer_return, length))
MARROWVANE_FORWARD(g_x11, int, XGetEventData, (Display* dpy, XGenericEventCookie* cookie), (dpy, cookie))
MARROWVANE_FORWARD(g_x11, XImage *, XGetImage, (Display* display, Drawable d, int x, int y, unsigned int width, unsigned int height, unsigned long plane_mask, int format), (display, d, x, y, width, height, plane_mask, format))
MARROWVANE_FORWARD(g_x11, Window, XGetSelectionOwner, (Display* display, Atom selection), (display, selection))
MARROWVANE_FORWARD(g_x11, int, XGetWindowAttributes, (Display* display, Window w, XWindowAttributes* window_attributes_return), (display, w, window_attributes_return))
MARROWVANE_FORWARD(g_x11, int, XGetWindowProperty, (Display* display, Window w, Atom property, long long_offset, long long_length, int delete_after, Atom req_type, Atom* actual_type_return, int* actual_format_return, unsigned long* nitems_return, unsigned long* bytes_after_return, unsigned char** prop_return), (display, w, property, long_offset, long_length, delete_after, req_type, actual_type_return, actual_format_return, nitems_return, bytes_after_return, prop_return))
MARROWVANE_FORWARD(g_x11, int, XGrabServer, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, Atom, XInternAtom, (Display* display, const char* atom_name, int only_if_exists), (display, atom_name, only_if_exists))
MARROWVANE_FORWARD(g_x11, KeyCode, XKeysymToKeycode, (Display* display, KeySym keysym), (display, keysym))
MARROWVANE_FORWARD(g_x11, int, XMapRaised, (Display* display, Window w), (display, w))
MARROWVANE_FORWARD(g_x11, int, XMoveWindow, (Display* display, Window w, int x, int y), (display, w, x, y))
MARROWVANE_FORWARD(g_x11, int, XNextEvent, (Display* display, XEvent* event_return), (display, event_return))
MARROWVANE_FORWARD(g_x11, Display *, XOpenDisplay, (const char* display_name), (display_name))
MARROWVANE_FORWARD(g_x11, int, XPending, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XQueryExtension, (Display* display, const char* name, int* major_opcode_return, int* first_event_return, int* first_error_return), (display, name, major_opcode_return, first_event_return, first_error_return))
MARROWVANE_FORWARD(g_x11, int, XQueryPointer, (Display* display, Window w, Window* root_return, Window* child_return, int* root_x_return, int* root_y_return, int* win_x_return, int* win_y_return, unsigned int* mask_return), (display, w, root_return, child_return, root_x_return, root_y_return, win_x_return, win_y_return, mask_return))
MARROWVANE_FORWARD(g_x11, int, XRaiseWindow, (Display* display, Window w), (display, w))
MARROWVANE_FORWARD(g_x11, int, XResetScreenSaver, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XSelectInput, (Display* display, Window w, long event_mask), (display, w, event_mask))
MARROWVANE_FORWARD(g_x11, int, XSendEvent, (Display* display, Window w, int propagate, long event_mask, XEvent* event_send), (display, w, propagate, event_mask, event_send))
MARROWVANE_FORWARD(g_x11, XErrorHandler, XSetErrorHandler, (XErrorHandler handler), (handler))
MARROWVANE_FORWARD(g_x11, int, XSetForeground, (Display* display, GC gc, unsigned long foreground), (display, gc, foreground))
MARROWVANE_FORWARD(g_x11, void, XSetIOErrorExitHandler, (Display* display, XIOErrorExitHandler handler, void* user_data), (display, handler, user_data))
MARROWVANE_FORWARD(g_x11, XIOErrorHandler, XSetIOErrorHandler, (XIOErrorHandler handler), (handler))
MARROWVANE_FORWARD(g_x11, int, XSetSelectionOwner, (Display* display, Atom selection, Window owner, Time time), (display, selection, owner, time))
MARROWVANE_FORWARD(g_x11, int, XSetWindowBackground, (Display* display, Window w, unsigned long background_pixel), (display, w, background_pixel))
MARROWVANE_FORWARD(g_x11, int, XStoreName, (Display* display, Window w, const char* window_name), (display, w, window_name))
MARROWVANE_FORWARD(g_x11, int, XSync, (Display* display, int discard), (display, discard))
MARROWVANE_FORWARD(g_x11, int, XUngrabServer, (Display* display), (display))
MARROWVANE_FORWARD(g_x11, int, XUnmapWindow, (Display* display, Window w), (display, w))
MARROWVANE_FORWARD(g_x11, int, XWarpPointer, (Display* display, Window src_w, Window dest_w, int src_x, int src_y, unsigned int src_width, unsigned int src_height, int dest_x, int dest_y), (display, src_w, dest_w, src_x, src_y, src_width, src_height, dest_x, dest_y))
MARROWVANE_FORWARD(g_x11, void, XkbFreeKeyboard, (XkbDescPtr xkb, unsigned int which, int freeDesc), (xkb, which, freeDesc))
MARROWVANE_FORWARD(g_x11, void, XkbFreeNames, (XkbDescPtr xkb, unsigned int which, int freeMap), (xkb, which, freeMap))
MARROWVANE_FORWARD(g_x11, XkbDescPtr, XkbGetMap, (Display* dpy, unsigned int which, unsigned int deviceSpec), (dpy, which, deviceSpec))
MARROWVANE_FORWARD(g_x11, int, XkbGetNames, (Display* dpy, unsigned int which, XkbDescPtr desc), (dpy, which, desc))
MARROWVANE_FORWARD(g_x11, int, XkbGetState, (Display* dpy, unsigned int deviceSpec, XkbStatePtr rtrnState), (dpy, deviceSpec, rtrnState))
MARROWVANE_FORWARD(g_x11, unsigned int, XkbKeysymToModifiers, (Display* dpy, KeySym ks), (dpy, ks))
MARROWVANE_FORWARD(g_x11, int, XkbLockModifiers, (Display* dpy, unsigned int deviceSpec, unsigned int affect, unsigned int values), (dpy, deviceSpec, affect, values))
MARROWVANE_FORWARD(g_x11, int, XkbQueryExtension, (Display* dpy, int* opcodeReturn, int* eventBaseReturn, int* errorBaseReturn, int* majorRtrn, int* minorRtrn), (dpy, opcodeReturn, eventBaseReturn, errorBaseReturn, majorRtrn, minorRtrn))
MARROWVANE_FORWARD(g_x11, int, XkbSelectEvents, (Display* dpy, unsigned int deviceID, unsigned int affect, unsigned int values), (dpy, deviceID, affect, values))
MARROWVANE_FORWARD(g_x11_xcb, xcb_connection_t *, XGetXCBConnection, (Display* dpy), (dpy))
MARROWVANE_FORWARD(g_xi, int, XIAllowEvents, (Display* display, int deviceid, int event_mode, Time time), (display, deviceid, event_mode, time))
MARROWVANE_FORWARD(g_xi, void, XIFreeDeviceInfo, (XIDeviceInfo* info), (info))
MARROWVANE_FORWARD(g_xi, int, XIGetClientPointer, (Display* dpy, Window win, int* deviceid), (dpy, win, deviceid))
MARROWVANE_FORWARD(g_xi, int, XIGrabDevice, (Display* dpy, int deviceid, Window grab_window, Time time, Cursor cursor, int grab_mode, int paired_device_mode, int owner_events, XIEventMask* mask), (dpy, deviceid, grab_window, time, cursor, grab_mode, paired_device_mode, owner_events, mask))
MARROWVANE_FORWARD(g_xi, int, XIGrabKeycode, (Display* display, int deviceid, int keycode, Window grab_window, int grab_mode, int paired_device_mode, int owner_events, XIEventMask* mask, int num_modifiers, XIGrabModifiers* modifiers_inout), (display, deviceid, keycode, grab_window, grab_mode, paired_device_mode, owner_events, mask, num_modifiers, modifiers_inout))
MARROWVANE_FORWARD(g_xi, XIDeviceInfo *, XIQueryDevice, (Display* dpy, int deviceid, int* ndevices_return), (dpy, deviceid, ndevices_return))
MARROWVANE_FORWARD(g_xi, int, XIQueryVersion, (Display* dpy, int* major_version_inout, int* minor_version_inout), (dpy, major_version_inout, minor_version_inout))
MARROWVANE_FORWARD(g_xi, int, XISelectEvents, (Display* dpy, Window win, XIEventMask* masks, int num_masks), (dpy, win, masks, num_masks))
MARROWVANE_FORWARD(g_xi, int, XIUngrabDevice, (Display* dpy, int deviceid, Time time), (dpy, deviceid, time))
MARROWVANE_FORWARD(g_xi, int, XIUngrabKeycode, (Display* display, int deviceid, int keycode, Window grab_window, int num_modifiers, XIGrabModifiers* modifiers), (display, deviceid, keycode, grab_window, num_modifiers, modifiers))
MARROWVANE_FORWARD(g_xtst, int, XTestFakeButtonEvent, (Display* dpy, unsigned int button, int is_press, unsigned long delay), (dpy, button, is_press, delay))
MARROWVANE_FORWARD(g_xtst, int, XTestFakeKeyEvent, (Display* dpy, unsigned int keycode, int is_press, unsigned long delay), (dpy, keycode, is_press, delay))
MARROWVANE_FORWARD(g_xtst, int, XTestFakeMotionEvent, (Display* dpy, int screen, int x, int y, unsigned long delay), (dpy, screen, x, y, delay))
MARROWVANE_FORWARD(g_xtst, int, XTestFakeRelativeMotionEvent, (Display* dpy, int x, int y, unsigned long delay), (dpy, x, y, delay))
MARROWVANE_FORWARD(g_xtst, int, XTestGrabControl, (Display* dpy, int impervious), (dpy, impervious))
MARROWVANE_FORWARD(g_xtst, int, XTestQueryExtension, (Display* dpy, int* event_basep, int* error_basep, int* majorp, int* minorp), (dpy, event_basep, error_basep, majorp, minorp))
MARROWVANE_FORWARD(g_xrandr, XRRMonitorInfo *, XRRAllocateMonitor, (Display* dpy, int noutput), (dpy, noutput))
MARROWVANE_FORWARD(g_xrandr, void, XRRDeleteMonitor, (Display* dpy, Window window, Atom name), (dpy, window, name))
MARROWVANE_FORWARD(g_xrandr, void, XRRFreeMonitors, (XRRMonitorInfo* monitors), (monitors))
MARROWVANE_FORWARD(g_xrandr, XRRMonitorInfo *, XRRGetMonitors, (Display* dpy, Window window, int get_active, int* nmonitors), (dpy, window, get_active, nmonitors))
MARROWVANE_FORWARD(g_xrandr, int, XRRGetScreenSizeRange, (Display* dpy, Window window, int* minWidth, int* minHeight, int* maxWidth, int* maxHeight), (dpy, window, minWidth, minHeight, maxWidth, maxHeight))
MARROWVANE_FORWARD(g_xrandr, int, XRRQueryExtension, (Display* dpy, int* event_base_return, int* error_base_return), (dpy, event_base_return, error_base_return))
MARROWVANE_FORWARD(g_xrandr, int, XRRQueryVersion, (Display* dpy, int* major_version_return, int* minor_version_return), (dpy, major_version_return, minor_version_return))
MARROWVANE_FORWARD(g_xrandr, void, XRRSelectInput, (Display* dpy, Window window, int mask), (dpy, window, mask))
MARROWVANE_FORWARD(g_xrandr, void, XRRSetMonitor, (Display* dpy, Window window, XRRMonitorInfo* monitor), (dpy, window, monitor))
MARROWVANE_FORWARD(g_xrandr, void, XRRSetScreenSize, (Display* dpy, Window window, int width, int height, int mmWidth, int mmHeight), (dpy, window, width, height, mmWidth, mmHeight))
MARROWVANE_FORWARD(g_xrandr, int, XRRUpdateConfiguration, (XEvent* event), (event))
MARROWVANE_FORWARD(g_xfixes, void, XFixesHideCursor, (Display* dpy, Window win), (dpy, win))
MARROWVANE_FORWARD(g_xfixes, int, XFixesQueryExtension, (Display* dpy, int* event_base_return, int* error_base_return), (dpy, event_base_return, error_base_return))
MARROWVANE_FORWARD(g_xfixes, void, XFixesSelectSelectionInput, (Display* dpy, Window win, Atom selection, unsigned long eventMask), (dpy, win, selection, eventMask))
MARROWVANE_FORWARD(g_xfixes, void, XFixesShowCursor, (Display* dpy, Window win), (dpy, win))
MARROWVANE_FORWARD(g_xdamage, Damage, XDamageCreate, (Display* dpy, Drawable drawable, int level), (dpy, drawable, level))
MARROWVANE_FORWARD(g_xdamage, void, XDamageDestroy, (Display* dpy, Damage damage), (dpy, damage))
MARROWVANE_FORWARD(g_xdamage, int, XDamageQueryExtension, (Display* dpy, int* event_base_return, int* error_base_return), (dpy, event_base_return, error_base_return))
MARROWVANE_FORWARD(g_xdamage, void, XDamageSubtract, (Display* dpy, Damage damage, XserverRegion repair, XserverRegion parts), (dpy, damage, repair, parts))
MARROWVANE_FORWARD(g_xext, int, DPMSCapable, (Display* display), (display))
MARROWVANE_FORWARD(g_xext, int, DPMSEnable, (Display* display), (display))
MARROWVANE_FORWARD(g_xext, int, DPMSForceLevel, (Display* display, CARD16 level), (display, level))
MARROWVANE_FORWARD(g_xext, int, DPMSQueryExtension, (Display* display, int* event_base, int* error_base), (display, event_base, error_base))
MARROWVANE_FORWARD(g_xext, void, XShapeCombineMask, (Display* display, Window dest, int dest_kind, int x_off, int y_off, Pixmap src, int op), (display, dest, dest_kind, x_off, y_off, src, op))
MARROWVANE_FORWARD(g_xext, void, XShapeCombineRectangles, (Display* display, Window dest, int dest_kind, int x_off, int y_off, XRectangle* rectangles, int n_rects, int op, int ordering), (display, dest, dest_kind, x_off, y_off, rectangles, n_rects, op, ordering))
MARROWVANE_FORWARD(g_xext, int, XShmAttach, (Display* dpy, XShmSegmentInfo* shminfo), (dpy, shminfo))
MARROWVANE_FORWARD(g_xext, XImage *, XShmCreateImage, (Display* dpy, Visual* visual, unsigned int depth, int format, char* data, XShmSegmentInfo* shminfo, unsigned int width, unsigned int height), (dpy, visual, depth, format, data, shminfo, width, height))
MARROWVANE_FORWARD(g_xext, int, XShmDetach, (Display* dpy, XShmSegmentInfo* shminfo), (dpy, shminfo))
MARROWVANE_FORWARD(g_xext, int, XShmGetImage, (Display* dpy, Drawable d, XImage* image, int x, int y, unsigned long plane_mask), (dpy, d, image, x, y, plane_mask))
MARROWVANE_FORWARD(g_xext, int, XShmQueryVersion, (Display* dpy, int* majorVersion, int* minorVersion, int* sharedPixmaps), (dpy, majorVersion, minorVersion, sharedPixmaps))
MARROWVANE_FORWARD(g_xss, int, XScreenSaverQueryExtension, (Display* display, int* event_base, int* error_base), (display, event_base, error_base))
MARROWVANE_FORWARD(g_xss, void, XScreenSaverSuspend, (Display* display, int suspend), (display, suspend))
MARROWVANE_FORWARD(g_xkbcommon, struct xkb_context *, xkb_context_new, (enum xkb_context_flags flags), (flags))
MARROWVANE_FORWARD(g_xkbcommon, void, xkb_context_unref, (struct xkb_context* context), (context))
MARROWVANE_FORWARD(g_xkbcommon, void, xkb_keymap_unref, (struct xkb_keymap* keymap), (keymap))
MARROWVANE_FORWARD(g_xkbcommon, int, xkb_state_key_get_utf8, (struct xkb_state* state, xkb_keycode_t key, char* buffer, size_t size), (state, key, buffer, size))
MARROWVANE_FORWARD(g_xkbcommon, int, xkb_state_mod_name_is_active, (struct xkb_state* state, const char* name, enum xkb_state_component type), (state, name, type))
MARROWVANE_FORWARD(g_xkbcommon, xkb_mod_mask_t, xkb_state_serialize_mods, (struct xkb_state* state, enum xkb_state_component components), (state, components))
MARROWVANE_FORWARD(g_xkbcommon, void, xkb_state_unref, (struct xkb_state* state), (state))
MARROWVANE_FORWARD(g_xkbcommon, enum xkb_state_component, xkb_state_update_mask, (struct xkb_state* state, xkb_mod_mask_t depressed_mods, xkb_mod_mask_t latched_mods, xkb_mod_mask_t locked_mods, xkb_layout_index_t depressed_layout, xkb_layout_index_t latched_layout, xkb_layout_index_t locked_layout), (state, depressed_mods, latched_mods, locked_mods, depressed_layout, latched_layout, locked_layout))
MARROWVANE_FORWARD(g_xkbcommon_x11, int32_t, xkb_x11_get_core_keyboard_device_id, (xcb_connection_t* connection), (connection))
MARROWVANE_FORWARD(g_xkbcommon_x11, struct xkb_keymap *, xkb_x11_keymap_new_from_device, (struct xkb_context* context, xcb_connection_t* connection, int32_t device_id, enum xkb_keymap_compile_flags flags), (context, connection, device_id, flags))
MARROWVANE_FORWARD(g_xkbcommon_x11, int, xkb_x11_setup_xkb_extension, (xcb_connection_t* connection, uint16_t major_xkb_version, uint16_t minor_xkb_version, enum xkb_x11_setup_xkb_extension_flags flags, uint16_t* major_xkb_version_out, uint16_t* minor_xkb_version_out, uint8_t* base_event_out, uint8_t* base_error_out), (connection, major_xkb_version, minor_xkb_version, flags, major_xkb_version_out, minor_xkb_version_out, base_event_out, base_error_out))
MARROWVANE_FORWARD(g_xkbcommon_x11, struct xkb_state *, xkb_x11_state_new_from_device, (struct xkb_keymap* keymap, xcb_connection_t* connection, int32_t device_id), (keymap, connection, device_id))
