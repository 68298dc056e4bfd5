/*
 * Puts a tray icon on the session bus as a StatusNotifierItem object at kItemPath, with its menu
 * as a dbusmenu object at kMenuPath. The item registers with the StatusNotifierWatcher each time
 * one appears. open does the registration and the name request on the SignalLoop, then waits a
 * bounded time for the watcher's first answer. The menu, its flattened entries, their ids, the
 * layout revision, the tooltip and the icon are shared under one mutex. Setters change that state
 * and emit the signal that makes the host refetch. Bus method callbacks read the state, reply, and
 * only then call the caller's handlers, outside the lock.
 */
#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "platform/linux/dbus.h"
#include "platform/linux/notifications.h"

namespace marrowvane_platform::linux_ {

namespace log = marrowvane_core::log;
using tray::Menu;
using tray::MenuItem;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Parsed in open; the first interface of each parsed node is what gets registered.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/></method>
  <method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/></method>
  <method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface></node>)xml";

// Numbers trays within this process so each bus name is distinct. For example, the second tray of
// process 4242 is named org.kde.StatusNotifierItem-4242-2.
std::atomic<int> g_items{0};

// Wraps the bytes as a D-Bus "ay" value for IconPixmap.
GVariant* bytes_variant(const std::vector<uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

// dbusmenu reads a single underscore as an access-key mark, so each underscore is doubled to show
// literally. For example, "save_as" becomes "save__as".
std::string menu_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Reorders each pixel's bytes from RGBA to ARGB, which is the byte order IconPixmap expects. For
// example, (10,20,30,255) becomes (255,10,20,30). Trailing bytes beyond a multiple of four are
// left zero.
std::vector<uint8_t> argb_network_order(const tray::Icon& icon) {
  std::vector<uint8_t> out(icon.rgba.size());
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 3];
    out[i + 1] = icon.rgba[i];
    out[i + 2] = icon.rgba[i + 1];
    out[i + 3] = icon.rgba[i + 2];
  }
  return out;
}

struct StatusNotifierTray::Impl {
  tray::Handlers handlers;
  dbus::Connection conn;
  std::string name;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_reg = 0, menu_reg = 0, watch = 0;
  // Cancelled in the destructor so a pending registration call ends without touching this object.
  GCancellable* cancel = g_cancellable_new();
  // Atomic because shown() reads it without taking m.
  std::atomic<bool> shown{false};

  mutable std::mutex m;
  // Under m: the menu shown, each entry's dbusmenu id (new ones for every new menu, so that a
  // click on a menu the desktop still showed from before finds nothing rather than another
  // entry), the layout's revision, the tooltip and the icon.
  Menu menu;
  // Entries in tray::flatten order, pointing into menu. update_menu pairs old and new entries by
  // position in this list.
  std::vector<MenuItem*> flat;
  std::unordered_map<const MenuItem*, int32_t> id_of;
  std::map<int32_t, MenuItem*> by_id;
  int32_t next_id = 1;
  uint32_t revision = 1;
  std::string tooltip = "Marrowvane";
  tray::Icon icon;
  std::vector<uint8_t> pixmap;
  bool answered = false;  // the watcher's first answer came (or there is none)
  std::condition_variable answer_cv;

  // Last, so that its thread stops before the rest goes.
  dbus::SignalLoop loop{"marrowvane-tray"};

  // Cancelling first makes on_registered return early. Unregistering runs on the loop's thread,
  // the thread the registrations were made from.
  ~Impl() {
    g_cancellable_cancel(cancel);
    loop.run([this] {
      if (watch) g_bus_unwatch_name(watch);
      if (item_reg) g_dbus_connection_unregister_object(conn.get(), item_reg);
      if (menu_reg) g_dbus_connection_unregister_object(conn.get(), menu_reg);
    });
    g_object_unref(cancel);
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
  }

  // Ids keep counting across menus instead of restarting. For example, a first menu of three
  // entries gets ids 1 to 3 and the next menu gets 4 to 6.
  void reindex() {
    flat.clear();
    id_of.clear();
    by_id.clear();
    for (const MenuItem* item : tray::flatten(menu)) {
      auto* it = const_cast<MenuItem*>(item);
      int32_t id = next_id++;
      if (next_id <= 0) next_id = 1;  // after two billion menus; ids stay positive
      flat.push_back(it);
      id_of[it] = id;
      by_id[id] = it;
    }
  }

  // A null destination broadcasts the signal to every listener.
  void emit(const char* path, const char* interface, const char* member, GVariant* params) {
    g_dbus_connection_emit_signal(conn.get(), nullptr, path, interface, member, params, nullptr);
  }

  // Under m.
  void show_new_menu(Menu next) {
    menu = std::move(next);
    reindex();
    ++revision;
    emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  }

  // The properties of an entry (null: the root), only those named when `names` is not empty.
  static GVariant* properties(const MenuItem* item, const std::vector<std::string>& names) {
    // An empty list of names means every property.
    auto want = [&](const char* n) { return names.empty() || std::find(names.begin(), names.end(), n) != names.end(); };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // The root only tells the host that it has children to show as a submenu.
    if (!item) {
      if (want("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (item->separator()) {
      if (want("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (want("label"))
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(item->label).c_str()));
      if (want("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
      // Only checkable entries carry toggle properties; the others have none.
      if (item->checked) {
        if (want("toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (want("toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(*item->checked ? 1 : 0));
      }
      if (!item->children.empty() && want("children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // Under m.
  GVariant* layout(int32_t id, const MenuItem* item, int depth, const std::vector<std::string>& names) {
    const Menu& children = item ? item->children : menu;
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (depth != 0)
      for (const MenuItem& child : children)
        g_variant_builder_add(&kids, "v", layout(id_of.at(&child), &child, depth < 0 ? -1 : depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, properties(item, names), g_variant_builder_end(&kids));
  }

  // Under m: the entry of a dbusmenu id; null for the root (0) and for unknown ids, `known`
  // telling them apart.
  MenuItem* find(int32_t id, bool& known) {
    known = id == 0;
    if (id == 0) return nullptr;
    auto it = by_id.find(id);
    if (it == by_id.end()) return nullptr;
    known = true;
    return it->second;
  }

  // A click's id text, when the entry reports clicks.
  static std::optional<std::string> clicked(const MenuItem* item) {
    // Disabled entries, entries without an id, and entries that open a submenu report no click.
    if (!item || item->id.empty() || !item->enabled || !item->children.empty()) return std::nullopt;
    return item->id;
  }

  void menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string m_name = method;
    if (m_name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      const gchar** raw = nullptr;
      // ^a&s borrows the strings from params, so g_free releases only the array.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &raw);
      std::vector<std::string> names;
      for (const gchar** n = raw; n && *n; ++n) names.emplace_back(*n);
      g_free(raw);
      std::lock_guard lock(m);
      bool known = false;
      MenuItem* item = find(parent, known);
      if (!known) return unknown(inv, parent);
      // The current revision goes with the layout so the host can match it against LayoutUpdated.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, layout(parent, item, depth, names)));
    } else if (m_name == "GetGroupProperties") {
      GVariant* ids_v = nullptr;
      const gchar** raw = nullptr;
      g_variant_get(params, "(@ai^a&s)", &ids_v, &raw);
      std::vector<std::string> names;
      for (const gchar** n = raw; n && *n; ++n) names.emplace_back(*n);
      g_free(raw);
      gsize n_ids = 0;
      // Read in place as a fixed array of 32-bit ids.
      const gint32* ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids_v, &n_ids, sizeof(gint32)));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard lock(m);
        // An empty id list asks for every entry.
        if (n_ids == 0) {
          for (const MenuItem* item : flat) g_variant_builder_add(&b, "(i@a{sv})", id_of.at(item), properties(item, names));
        } else {
          for (gsize i = 0; i < n_ids; ++i) {
            bool known = false;
            MenuItem* item = find(ids[i], known);
            // Unknown ids are left out of the answer without an error.
            if (known) g_variant_builder_add(&b, "(i@a{sv})", ids[i], properties(item, names));
          }
        }
      }
      g_variant_unref(ids_v);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m_name == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard lock(m);
      bool known = false;
      MenuItem* item = find(id, known);
      if (!known) return unknown(inv, id);
      // properties returns a floating value; it is sunk so it can be unreffed once the one value
      // has been taken out.
      GVariant* props = g_variant_ref_sink(properties(item, {name}));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!value)
        return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                          "the menu entry has no such property");
      // GetProperty's reply is a single variant, so the value is wrapped once more.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
    } else if (m_name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      // The event's data and timestamp are skipped.
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::optional<std::string> report;
      {
        std::lock_guard lock(m);
        bool known = false;
        MenuItem* item = find(id, known);
        if (!known) return unknown(inv, id);
        if (std::string_view(event) == "clicked") report = clicked(item);
      }
      // The reply is sent and the lock released before the handler runs, so a handler that calls
      // set_menu or update_menu, which take the same non-recursive mutex, does not deadlock.
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (report && handlers.menu) handlers.menu(*report);
    } else if (m_name == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      std::vector<std::string> reports;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      {
        std::lock_guard lock(m);
        while (g_variant_iter_loop(it, "(i&svu)", &id, &event, nullptr, nullptr)) {
          bool known = false;
          MenuItem* item = find(id, known);
          // Unknown ids are returned as idErrors, while the other events in the group are still
          // handled.
          if (!known) g_variant_builder_add(&errors, "i", id);
          else if (std::string_view(event) == "clicked")
            if (auto r = clicked(item)) reports.push_back(*r);
        }
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Handlers run after the reply and outside the lock, in the order the events came.
      for (const auto& r : reports)
        if (handlers.menu) handlers.menu(r);
    } else if (m_name == "AboutToShow") {
      // The menu is always up to date: nothing to fetch before it opens.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m_name == "AboutToShowGroup") {
      // No entry needs updating and no id is in error.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  }

  static void unknown(GDBusMethodInvocation* inv, int32_t id) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                               fmt::format("there is no menu entry {}", id).c_str());
  }

  // Fixed answers. An unknown name yields null, which the vtable turns into InvalidArgs.
  GVariant* menu_property(const gchar* name) {
    std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Coordinates and scroll deltas are not passed on; the reply goes out before the handler runs.
  void item_call(const gchar* method, GDBusMethodInvocation* inv) {
    std::string_view m_name = method;
    std::optional<tray::IconEvent> event;
    if (m_name == "Activate") event = tray::IconEvent::Activate;
    else if (m_name == "SecondaryActivate") event = tray::IconEvent::SecondaryActivate;
    else if (m_name == "ContextMenu") event = tray::IconEvent::ContextMenu;
    else if (m_name == "Scroll") event = tray::IconEvent::Scroll;
    if (!event)
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (handlers.icon) handlers.icon(*event);
  }

  // Constant properties are answered without the lock. Only IconPixmap and ToolTip read shared
  // state.
  GVariant* item_property(const gchar* name) {
    std::string_view p = name;
    auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("marrowvane");
    if (p == "Title") return g_variant_new_string("Marrowvane");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    std::lock_guard lock(m);
    if (p == "IconPixmap") {
      if (pixmap.empty()) return empty_pixmaps();
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
      // One pixmap of the last icon set, sized by its width and height.
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                            bytes_variant(pixmap));
      return g_variant_builder_end(&b);
    }
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), escape_body_markup(tooltip).c_str(), "");
    return nullptr;
  }

  // Asks the watcher to show the item; its answer comes back on the loop.
  void register_item() {
    // NO_AUTO_START keeps the call from starting a watcher. The 3000 ms timeout stays under the
    // 3500 ms open waits for, so a watcher that never answers still gets its answer recorded in
    // time.
    g_dbus_connection_call(conn.get(), kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, cancel,
                           &Impl::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // A cancelled call is checked before data is used, because cancelling means the Impl is being
    // destroyed.
    if (!reply && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return;  // the host is going; `data` may be gone
    }
    auto* self = static_cast<Impl*>(data);
    if (reply) {
      g_variant_unref(reply);
      self->shown.store(true);
      log::info(kTrayTarget, "the tray icon is shown");
    } else {
      // Strips the remote error prefix from the message so the log shows only the desktop's own
      // text.
      if (g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
      log::warn(kTrayTarget, "no tray icon: {}", err->message ? err->message : "the desktop refused it");
      g_error_free(err);
    }
    // Wakes open, which may still be waiting for the first answer.
    self->answer();
  }

  // Runs each time a watcher appears, so the icon comes back after the desktop's tray restarts.
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->register_item();
  }

  // With no answer yet, the vanishing is the first report that no watcher exists. Later on, it is
  // logged only if the icon had been shown.
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool was = self->shown.exchange(false);
    bool first;
    {
      std::lock_guard lock(self->m);
      first = !self->answered;
    }
    if (first) log::warn(kTrayTarget, "no tray icon: {}", "the desktop has no StatusNotifierWatcher on the session bus");
    else if (was) log::info(kTrayTarget, "the desktop's tray went away; the icon comes back when it does");
    self->answer();
  }

  // Sets answered under m so open's wait cannot miss the notification.
  void answer() {
    std::lock_guard lock(m);
    answered = true;
    answer_cv.notify_all();
  }
};

namespace {

// Method and property-get callbacks only; there is no set_property handler, so every property is
// read-only.
const GDBusInterfaceVTable kItemVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
       GDBusMethodInvocation* inv, gpointer data) { static_cast<StatusNotifierTray::Impl*>(data)->item_call(method, inv); },
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
       gpointer data) -> GVariant* {
      GVariant* v = static_cast<StatusNotifierTray::Impl*>(data)->item_property(name);
      if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      return v;
    },
    nullptr,
    {}};

const GDBusInterfaceVTable kMenuVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
       GDBusMethodInvocation* inv, gpointer data) {
      static_cast<StatusNotifierTray::Impl*>(data)->menu_call(method, params, inv);
    },
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
       gpointer data) -> GVariant* {
      GVariant* v = static_cast<StatusNotifierTray::Impl*>(data)->menu_property(name);
      if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      return v;
    },
    nullptr,
    {}};

}  // namespace

// Opens its own session connection. On the loop it registers both objects, requests the well-known
// name and starts watching for the watcher. It then waits at most 3.5 s for the first answer. A
// missing or silent watcher is only logged; the tray is returned anyway.
marrowvane_core::Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::open(tray::Handlers handlers) {
  auto conn = dbus::Connection::open(dbus::Bus::Session);
  if (!conn) return marrowvane_core::fail(std::move(conn.error()));
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->conn = std::move(*conn);
  // The process id and counter make the name unique on the session bus.
  impl->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_items);
  impl->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  impl->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  Impl* s = impl.get();
  std::optional<marrowvane_core::Error> failed;
  s->loop.run([&] {
    GError* err = nullptr;
    // The menu object is registered only if the item object was. On failure, the Impl's destructor
    // unregisters whatever was registered.
    s->item_reg = g_dbus_connection_register_object(s->conn.get(), kItemPath, s->item_info->interfaces[0], &kItemVTable,
                                                    s, nullptr, &err);
    if (s->item_reg)
      s->menu_reg = g_dbus_connection_register_object(s->conn.get(), kMenuPath, s->menu_info->interfaces[0],
                                                      &kMenuVTable, s, nullptr, &err);
    if (!s->item_reg || !s->menu_reg) {
      failed = marrowvane_core::Error(err ? err->message : "could not put the tray item on the bus");
      if (err) g_error_free(err);
      return;
    }
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name is ours alone or not at all.
    GVariant* r = g_dbus_connection_call_sync(s->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", s->name.c_str(), 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    // Stays 0 when the call fails. Any outcome other than 1, which means primary owner in the
    // D-Bus specification, switches to the unique name.
    guint32 outcome = 0;
    if (r) {
      g_variant_get(r, "(u)", &outcome);
      g_variant_unref(r);
    } else {
      g_error_free(err);
    }
    // Without the well-known name the item is announced by the connection's own name.
    if (outcome != 1) s->name = g_dbus_connection_get_unique_name(s->conn.get());
    // The watcher's appearance or absence is reported once on the loop, which eventually sets
    // answered through on_registered or on_vanished.
    s->watch = g_bus_watch_name_on_connection(s->conn.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::on_appeared,
                                              &Impl::on_vanished, s, nullptr);
  });
  if (failed) return marrowvane_core::fail(std::move(*failed));
  {
    std::unique_lock lock(s->m);
    // The wait ends early once answered is set, by a registration reply, a refusal or the
    // watcher's absence.
    if (!s->answer_cv.wait_for(lock, std::chrono::milliseconds(3500), [&] { return s->answered; }))
      log::warn(kTrayTarget, "no tray icon: {}", "the desktop's StatusNotifierWatcher did not answer");
  }
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(impl)));
}

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierTray::~StatusNotifierTray() = default;

bool StatusNotifierTray::shown() const { return impl_->shown.load(); }
const std::string& StatusNotifierTray::bus_name() const { return impl_->name; }

// Always builds a new layout with new ids, even when the menu is unchanged.
void StatusNotifierTray::set_menu(Menu menu) {
  std::lock_guard lock(impl_->m);
  impl_->show_new_menu(std::move(menu));
}

// With the same layout, entries are patched in place and keep their ids, and only changed
// properties are sent. With a different layout, the whole menu is replaced.
void StatusNotifierTray::update_menu(Menu next) {
  Impl& s = *impl_;
  std::lock_guard lock(s.m);
  if (!tray::same_layout(next, s.menu)) return s.show_new_menu(std::move(next));
  std::vector<const MenuItem*> fresh = tray::flatten(next);
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  bool any = false;
  for (size_t i = 0; i < fresh.size() && i < s.flat.size(); ++i) {
    MenuItem& old = *s.flat[i];
    const MenuItem& now = *fresh[i];
    // Separators have no label, enabled state or check state to update.
    if (old.separator()) continue;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    bool changed = false;
    if (now.label != old.label) {
      old.label = now.label;
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(old.label).c_str()));
      changed = true;
    }
    if (now.enabled != old.enabled) {
      old.enabled = now.enabled;
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(old.enabled));
      changed = true;
    }
    if (now.checked != old.checked) {
      old.checked = now.checked;
      g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(*old.checked ? 1 : 0));
      changed = true;
    }
    // Ending the builder is needed either way. An unused dictionary is sunk and freed so it does
    // not leak.
    GVariant* p = g_variant_builder_end(&props);
    if (changed) {
      g_variant_builder_add(&updated, "(i@a{sv})", s.id_of.at(&old), p);
      any = true;
    } else {
      g_variant_unref(g_variant_ref_sink(p));
    }
  }
  GVariant* list = g_variant_builder_end(&updated);
  // Nothing changed: the empty list is freed and no signal is sent.
  if (!any) {
    g_variant_unref(g_variant_ref_sink(list));
    return;
  }
  // No properties are reported as removed.
  s.emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", list, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

// Setting the same text again sends nothing. NewToolTip has no arguments; the host rereads
// ToolTip.
void StatusNotifierTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(impl_->m);
  if (impl_->tooltip == text) return;
  impl_->tooltip = text;
  impl_->emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

marrowvane_core::Status StatusNotifierTray::set_icon(const tray::Icon& icon) {
  // The icon is checked before the lock is taken; a rejected icon leaves the current one
  // unchanged.
  if (auto ok = tray::check_icon(icon); !ok) return ok;
  std::lock_guard lock(impl_->m);
  impl_->icon = icon;
  // Converted once here, so IconPixmap reads can send the bytes as they are.
  impl_->pixmap = argb_network_order(icon);
  impl_->emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  return {};
}

}  // namespace marrowvane_platform::linux_
