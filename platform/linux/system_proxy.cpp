/*
 * Points the desktop's GSettings proxy schema at a local SOCKS port and takes it back, through a
 * Settings pair holding the proxy schema and its "socks" child. Each public call opens that pair
 * afresh with open(), reads it with read() and judges it with ours(). set() writes three keys
 * through write(), keeping each old value in a Change so that a failed write or a value the store
 * did not keep can be rolled back. The testing overrides live in globals under g_m and are read by
 * open() and refused().
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/linux/system_proxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace marrowvane_platform::linux_::system_proxy {

namespace log = marrowvane_core::log;
using marrowvane_core::Error;
using marrowvane_core::ErrorKind;
using marrowvane_core::fail;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::system_proxy";
constexpr const char* kHost = "127.0.0.1";

std::mutex g_m;  // guards the two testing overrides
std::string g_schema = "org.gnome.system.proxy";
// Null means the desktop's default store; when testing::use_keyfile sets it, open() skips the
// in-memory check.
GSettingsBackend* g_backend = nullptr;
std::string g_refused;

// The proxy settings and their "socks" child, released together.
struct Settings {
  GSettings* proxy = nullptr;
  GSettings* socks = nullptr;
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() {
    if (socks) g_object_unref(socks);
    if (proxy) g_object_unref(proxy);
  }
};

// GSettings falls back to keeping changes in this process's memory when no settings store can
// be loaded: a change made there reaches no other program, so it is no change at all.
bool store_in_memory_only() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  const bool memory = std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
  g_object_unref(backend);
  return memory;
}

// Fills `s` or fails with Unsupported: no schema, only an in-memory store, no "mode" key, or no
// "socks" child. A proxy object made before a failure stays in `s` and is freed by Settings'
// destructor.
Status open(Settings& s) {
  std::lock_guard lock(g_m);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, g_schema.c_str(), TRUE) : nullptr;
  if (!schema) return fail("not on this operating system", ErrorKind::Unsupported);
  if (!g_backend && store_in_memory_only()) {
    g_settings_schema_unref(schema);
    return fail("no settings store runs here for other programs to read it from (GSettings keeps it in memory only)",
                ErrorKind::Unsupported);
  }
  if (g_settings_schema_has_key(schema, "mode")) {
    s.proxy = g_settings_new_full(schema, g_backend, nullptr);
    gchar** children = g_settings_list_children(s.proxy);
    bool has_socks = false;
    // The child is asked for only when listed, since g_settings_get_child expects a child the
    // schema declares.
    for (gchar** c = children; c && *c; ++c) has_socks = has_socks || std::string_view(*c) == "socks";
    g_strfreev(children);
    if (has_socks) s.socks = g_settings_get_child(s.proxy, "socks");
  }
  g_settings_schema_unref(schema);
  if (!s.proxy || !s.socks) return fail("the desktop's proxy settings have an unknown shape", ErrorKind::Unsupported);
  return {};
}

struct Reading {
  std::string mode;
  std::string host;
  int port = 0;
};

Reading read(const Settings& s) {
  Reading r;
  gchar* mode = g_settings_get_string(s.proxy, "mode");
  gchar* host = g_settings_get_string(s.socks, "host");
  r.mode = mode;
  r.host = host;
  r.port = g_settings_get_int(s.socks, "port");
  g_free(mode);
  g_free(host);
  return r;
}

bool ours(const Reading& r, uint16_t port) { return r.mode == "manual" && r.host == kHost && r.port == port; }

// One change of one key, kept so that it can be undone.
struct Change {
  GSettings* settings;
  const char* key;
  const char* name;  // as the user knows it
  GVariant* old;     // owned
};

bool refused(const char* key) {
  std::lock_guard lock(g_m);
  return g_refused == key;
}

// Takes over a floating `value`: it is sunk, used and released here whether or not the write
// happens. A refused test key fails before any write, as a locked key would.
Status write(const Change& c, GVariant* value) {
  g_variant_ref_sink(value);
  gboolean ok = !refused(c.key) && g_settings_set_value(c.settings, c.key, value);
  g_variant_unref(value);
  if (!ok) return fail(fmt::format("could not change the proxy's {}: the setting is locked", c.name),
                       ErrorKind::PermissionDenied);
  return {};
}

}  // namespace

// Host and port are written before mode, so the proxy turns manual only once both SOCKS values are
// in place.
Status set(uint16_t port) {
  Settings s;
  if (auto o = open(s); !o) return o;
  std::vector<Change> plan = {
      {s.socks, "host", "SOCKS host", g_settings_get_value(s.socks, "host")},
      {s.socks, "port", "SOCKS port", g_settings_get_value(s.socks, "port")},
      {s.proxy, "mode", "mode", g_settings_get_value(s.proxy, "mode")},
  };
  GVariant* wanted[] = {g_variant_new_string(kHost), g_variant_new_int32(port), g_variant_new_string("manual")};
  Status result;
  size_t done = 0;
  for (; done < plan.size(); ++done) {
    result = write(plan[done], wanted[done]);
    if (!result) break;
  }
  // wanted[done] was already consumed by the failed write(); only values never written are still
  // floating. After a full run done is 3 and this loop does nothing.
  for (size_t i = done + 1; i < plan.size(); ++i) g_variant_unref(g_variant_ref_sink(wanted[i]));
  if (result) {
    // A store that takes a write and drops it later (dconf with no session bus to reach its
    // service) is only found out by reading the value back, afresh.
    g_settings_sync();
    Settings check;
    if (auto reopened = open(check); !reopened) {
      result = reopened;
    } else if (Reading r = read(check); !ours(r, port)) {
      std::string why = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? "" : "; there is no session bus to reach it";
      result = fail(fmt::format("the desktop's settings store did not keep the change (it reads mode '{}', SOCKS "
                                "{}:{}){}",
                                r.mode, r.host, r.port, why),
                    ErrorKind::Other);
    }
  }
  // Reached on a failed write and on a failed read-back. Example: a refused "port" leaves done at
  // 1, so only host is put back; a store that dropped the change leaves done at 3, so all three
  // are.
  if (!result) {
    // Put back what was already changed, newest first, so no half-made proxy is left behind.
    for (size_t i = done; i-- > 0;) {
      if (!g_settings_set_value(plan[i].settings, plan[i].key, plan[i].old))
        log::warn(kTarget, "could not put back the proxy's {}", plan[i].name);
    }
  }
  // The old values belong to the plan and are released only after any rollback has used them.
  for (Change& c : plan) g_variant_unref(c.old);
  g_settings_sync();
  return result;
}

// A proxy that is not exactly ours is left alone and reported as success; otherwise mode becomes
// "none" and is read back afresh, as in set().
Status clear(uint16_t port) {
  Settings s;
  if (auto o = open(s); !o) return o;
  if (!ours(read(s), port)) return {};
  if (!g_settings_set_string(s.proxy, "mode", "none")) {
    return fail("could not change the proxy's mode: the setting is locked", ErrorKind::PermissionDenied);
  }
  g_settings_sync();
  Settings check;
  if (auto reopened = open(check); !reopened) return reopened;
  if (ours(read(check), port)) return fail("the desktop's settings store did not keep the change", ErrorKind::Other);
  return {};
}

bool is_set(uint16_t port) {
  Settings s;
  if (auto o = open(s); !o) {
    // Unsupported is the expected answer where the schema or a shared store is missing, so only
    // other failures are logged.
    if (o.error().kind() != ErrorKind::Unsupported) log::warn(kTarget, "could not read the proxy setting: {:#}", o.error());
    return false;
  }
  return ours(read(s), port);
}

namespace testing {

// Drops the previous keyfile backend; an empty path goes back to the default store and its
// in-memory check.
void use_keyfile(const std::filesystem::path& keyfile) {
  std::lock_guard lock(g_m);
  if (g_backend) g_object_unref(g_backend);
  g_backend = keyfile.empty() ? nullptr : g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr);
}

void refuse_key(const std::string& key) {
  std::lock_guard lock(g_m);
  g_refused = key;
}

void use_schema(const std::string& schema_id) {
  std::lock_guard lock(g_m);
  g_schema = schema_id;
}

}  // namespace testing

}  // namespace marrowvane_platform::linux_::system_proxy
