// The desktop's side of a tray on a private bus: a watcher that takes every item, and a host
// that reads the item and its menu and clicks as a panel does.
#pragma once

#include "tests/platform/linux/fixtures.h"

namespace linux_test {

inline constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface></node>)";

inline std::unique_ptr<FakeService> start_watcher(const std::string& address) {
  return std::make_unique<FakeService>(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                                       [](const std::string&, GVariant*) {
                                         return std::optional(FakeService::Reply{g_variant_new("()")});
                                       });
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The desktop's side: reads the item and its menu and clicks, as a tray host does.
class Host {
 public:
  explicit Host(const std::string& address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    c_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  }
  ~Host() {
    if (c_) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  // The reply, or null with the error's text in `error`.
  GVariant* call(const std::string& name, const char* path, const char* interface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c_, name.c_str(), path, interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (!r) {
      if (error) *error = err->message;
      g_error_free(err);
    }
    return r;
  }
  GVariant* property(const std::string& name, const char* path, const char* interface, const char* property) {
    GVariant* r = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    if (!r) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(r, "(v)", &boxed);
    g_variant_unref(r);
    return boxed;
  }
  std::string menu_event(const std::string& name, int32_t id, const char* event) {
    std::string error;
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, event, g_variant_new_string(""), 0u), &error);
    if (r) g_variant_unref(r);
    return error;
  }

 private:
  GDBusConnection* c_ = nullptr;
};

// One entry of GetLayout's answer.
struct Node {
  int32_t id = 0;
  std::map<std::string, std::string> props;  // values in GVariant text
  std::vector<Node> children;
};

// The entry whose label reads `label`, searched depth first, or none.
inline const Node* find_label(const Node& n, const std::string& label) {
  auto it = n.props.find("label");
  if (it != n.props.end() && it->second == "'" + label + "'") return &n;
  for (const auto& c : n.children)
    if (const Node* f = find_label(c, label)) return f;
  return nullptr;
}

inline Node read_node(GVariant* v) {
  Node n;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &kids);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) {
    gchar* text = g_variant_print(value, FALSE);
    n.props[key] = text;
    g_free(text);
  }
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* child = g_variant_get_variant(boxed);
    n.children.push_back(read_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return n;
}

// GetLayout of the whole menu: its revision and root.
inline std::pair<uint32_t, Node> get_layout(Host& host, const std::string& name) {
  GVariant* r = host.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return {};
  uint32_t revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  Node n = read_node(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return {revision, n};
}

}  // namespace linux_test
