/*
 * Makes this computer a Bluetooth Low Energy beacon through BlueZ on the system bus and reads the
 * beacons of nearby machines. start builds a Shared block that several threads read (encoded
 * beacon, local name, delivery target, state) and a Radio that runs on its own signal loop; setup
 * exports a GATT application and an advertisement as D-Bus objects, subscribes to BlueZ signals
 * and calls look. look settles on the first adapter, and power registers our objects with it and
 * starts a filtered scan. Each device that advertises the service then passes through take_up,
 * Connect, find_beacon and read, whose bytes go to nb::deliver before the device is disconnected.
 */
#include "platform/linux/bluez_nearby.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/hex.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/linux/bluez_properties.h"
#include "platform/linux/dbus.h"

namespace marrowvane_platform::linux_ {

namespace mc = marrowvane_core;
namespace nb = marrowvane_core::nearby;
namespace log = marrowvane_core::log;
using nb::Support;

namespace {

constexpr const char* kTarget = "marrowvane_platform::bluez_nearby";
constexpr const char* kBluez = "org.bluez";
constexpr const char* kServicePath = "/org/marrowvane/nearby/service0";
constexpr const char* kCharPath = "/org/marrowvane/nearby/service0/char0";
// The shortest time between two connections to the same device, measured per device path in
// Shared::seen.
constexpr std::chrono::seconds kTakeUpAgain{30};
// A BlueZ that has not answered by then is asked again.
constexpr guint kSilenceSeconds = 12;
// BlueZ answers a connection only when the radio gives up; the program sets no limit of its own.
constexpr int kNoTimeout = G_MAXINT;

// kSilent also serves as a marker: the setup timer compares the state with unavailable(kSilent) to
// tell that no look has answered yet.
constexpr const char* kSilent = "The Bluetooth radio has not said anything yet.";
constexpr const char* kSwitchedOff = "Bluetooth is switched off.";
constexpr const char* kNoRadio = "This computer has no Bluetooth Low Energy radio.";
constexpr const char* kRestarting = "The Bluetooth radio is restarting.";
constexpr const char* kRefused =
    "Marrowvane is not allowed to use Bluetooth. Allow it the BlueZ service on the system bus (for most "
    "systems, add the user to the \"bluetooth\" group) and start Marrowvane again.";

// Introspection data for the objects that setup exports: the ObjectManager that answers BlueZ's
// GetManagedObjects on the application path, one GATT service holding one read-only
// characteristic, and the advertisement. One vtable serves all of them through on_method and
// on_property.
constexpr const char* kObjectsXml = R"(<node>
<interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
</interface>
<interface name="org.bluez.GattService1">
  <property name="UUID" type="s" access="read"/><property name="Primary" type="b" access="read"/>
</interface>
<interface name="org.bluez.GattCharacteristic1">
  <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
  <property name="UUID" type="s" access="read"/><property name="Service" type="o" access="read"/>
  <property name="Flags" type="as" access="read"/>
</interface>
<interface name="org.bluez.LEAdvertisement1">
  <method name="Release"/>
  <property name="Type" type="s" access="read"/><property name="ServiceUUIDs" type="as" access="read"/>
  <property name="LocalName" type="s" access="read"/>
</interface>
</node>)";

// The advertised LocalName is the lower-case hex of the first six bytes of the decoded id; an id
// that does not decode gives an empty name.
std::string local_name_of(const std::string& id) {
  auto key = mc::identity::decode_id(id);
  if (!key) return {};
  return mc::hex::lower(std::span(*key).first(6));
}

}  // namespace

// BluezNearby and the Radio both hold this through shared_ptr, so the state and the beacon outlive
// the radio. The beacon, seen and state each have their own mutex, because support, update and the
// loop thread reach them from different threads. local_name and sightings are written in start
// before the loop exists and are only read after that.
struct BluezNearby::Shared {
  std::string local_name;
  nb::Offer sightings;
  std::mutex beacon_mu;
  std::string beacon;
  std::mutex seen_mu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen;
  std::mutex state_mu;
  Support state = Support::unavailable(kSilent);

  // Logs only on a change, so repeated looks that reach the same state stay quiet; both the
  // comparison and the write happen under state_mu.
  void set_state(Support s) {
    std::lock_guard lock(state_mu);
    if (s == state) return;
    if (s.kind == Support::Kind::Ready)
      log::info(kTarget, "Bluetooth: ready");
    else
      log::info(kTarget, "Bluetooth: {}", s.text);
    state = std::move(s);
  }
};

// Lives on the loop's thread once made: every member below the loop is touched only there.
struct BluezNearby::Radio {
  std::shared_ptr<Shared> shared;
  dbus::Connection connection;
  dbus::SignalLoop loop{"marrowvane-bluetooth"};
  GDBusNodeInfo* info = nullptr;
  std::vector<guint> registrations;
  std::vector<guint> subscriptions;
  // Cancelled in teardown, so that replies still pending are dropped instead of running callbacks
  // on a Radio that is going away.
  GCancellable* cancel = g_cancellable_new();
  // A one-shot timer that setup makes; it sends look once more if the state is still kSilent after
  // kSilenceSeconds.
  GSource* ask_again = nullptr;
  // The adapter in use and whether our objects were handed to it since it last came on.
  std::string adapter;
  bool powered = false;
  bool registered = false;
  bool adapter_seen = false;
  // Counts calls to look; each reply carries its own number and is ignored unless it is the
  // newest.
  unsigned looks = 0;
  // Devices known to carry the beacon service, and those connected whose services are not yet known.
  std::set<std::string> carriers;
  std::set<std::string> resolving;

  ~Radio() {
    if (info) g_dbus_node_info_unref(info);
    g_object_unref(cancel);
  }

  // An asynchronous call to BlueZ; the reply (or the error) comes back on the loop's thread.
  using Reply = std::function<void(GVariant* reply, GError* error)>;
  void call(const std::string& path, const char* interface, const char* method, GVariant* args, Reply done,
            int timeout_ms = 25000) {
    // The callback is boxed on the heap, and the trampoline takes ownership and deletes it in
    // every outcome. A cancelled call never reaches `done`, so callbacks that capture `this` do
    // not run after teardown has cancelled.
    auto* box = new Reply(std::move(done));
    g_dbus_connection_call(
        connection.get(), kBluez, path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
        cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Reply> done(static_cast<Reply*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!(error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) (*done)(reply, error);
          // The reply and the error are freed as soon as `done` returns, so a callback must copy
          // anything it keeps.
          if (reply) g_variant_unref(reply);
          if (error) g_error_free(error);
        },
        box);
  }

  void setup() {
    info = g_dbus_node_info_new_for_xml(kObjectsXml, nullptr);
    // One static vtable serves every exported object; on_method and on_property tell the objects
    // apart by path and by name, with `this` as user data.
    static const GDBusInterfaceVTable vtable = {&Radio::on_method, &Radio::on_property, nullptr, {}};
    auto export_at = [&](const char* path, const char* interface) {
      guint id = g_dbus_connection_register_object(connection.get(), path,
                                                   g_dbus_node_info_lookup_interface(info, interface), &vtable, this,
                                                   nullptr, nullptr);
      // A registration that fails (id 0) is left out of the list, so teardown unregisters only
      // what was made.
      if (id) registrations.push_back(id);
    };
    export_at(bluez::kAppPath, "org.freedesktop.DBus.ObjectManager");
    export_at(kServicePath, "org.bluez.GattService1");
    export_at(kCharPath, "org.bluez.GattCharacteristic1");
    export_at(bluez::kAdvertisementPath, "org.bluez.LEAdvertisement1");
    auto watch = [&](const char* sender, const char* interface, const char* member, const char* arg0) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(connection.get(), sender, interface, member, nullptr,
                                                                 arg0, G_DBUS_SIGNAL_FLAGS_NONE, &Radio::on_signal,
                                                                 this, nullptr));
    };
    watch(kBluez, "org.freedesktop.DBus.ObjectManager", nullptr, nullptr);
    watch(kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr);
    // NameOwnerChanged filtered on arg0 org.bluez reports when the BlueZ service appears on the
    // bus or leaves it.
    watch("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", kBluez);
    look();
    // This runs only if nothing has moved the state off kSilent by then. The callback returns
    // G_SOURCE_REMOVE, so it fires once at most.
    ask_again = g_timeout_source_new_seconds(kSilenceSeconds);
    g_source_set_callback(
        ask_again,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Radio*>(data);
          bool silent = false;
          {
            std::lock_guard lock(self->shared->state_mu);
            silent = self->shared->state == Support::unavailable(kSilent);
          }
          if (silent) self->look();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The source is attached to the thread-default context in effect while setup runs, so the
    // timer callback runs alongside the other loop callbacks.
    g_source_attach(ask_again, g_main_context_get_thread_default());
  }

  void teardown() {
    // Cancelling comes first and drops every outstanding reply, so no callback fires into this
    // Radio while it is torn down or after.
    g_cancellable_cancel(cancel);
    g_source_destroy(ask_again);
    g_source_unref(ask_again);
    if (!adapter.empty() && powered) {
      // Sent without waiting for the answers: the service stops now.
      for (auto [iface, method, path] :
           {std::tuple{"org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement", bluez::kAdvertisementPath},
            std::tuple{"org.bluez.GattManager1", "UnregisterApplication", bluez::kAppPath}})
        g_dbus_connection_call(connection.get(), kBluez, adapter.c_str(), iface, method, g_variant_new("(o)", path),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_call(connection.get(), kBluez, adapter.c_str(), "org.bluez.Adapter1", "StopDiscovery", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection.get(), id);
    for (guint id : registrations) g_dbus_connection_unregister_object(connection.get(), id);
    // Flushing sends the unanswered calls and the unsubscriptions before the connection goes away
    // with the Radio.
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  }

  // Reads every object BlueZ has and settles the adapter's state from it.
  void look() {
    // `n` identifies this look. Because `looks` grows with every call, only the later of two
    // overlapping looks is acted on.
    const unsigned n = ++looks;
    call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, [this, n](GVariant* reply, GError* e) {
      if (n != looks) return;  // a later look answers for the adapter now
      if (e) {
        // The D-Bus error name picks the message: AccessDenied means the bus policy refuses this
        // user, and any other error counts as BlueZ not running. Either way the adapter is
        // forgotten.
        gchar* remote = g_dbus_error_get_remote_error(e);
        std::string name = remote ? remote : "";
        g_free(remote);
        lost_adapter();
        if (name == "org.freedesktop.DBus.Error.AccessDenied")
          shared->set_state(Support::permission(kRefused));
        else
          // BlueZ not running: nothing on this computer drives a radio.
          shared->set_state(Support::unavailable(adapter_seen ? kRestarting : kNoRadio));
        return;
      }
      GVariantIter* objects = nullptr;
      g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
      const gchar* path = nullptr;
      GVariant* interfaces = nullptr;
      std::string found;
      // A gboolean, as the format "b" writes: four bytes.
      gboolean on = FALSE;
      while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        if (GVariant* a = g_variant_lookup_value(interfaces, "org.bluez.Adapter1", nullptr)) {
          // Only the first adapter in the reply is used, and its Powered flag is read at the same
          // moment. Every device already advertising the service goes into carriers, so that power
          // can take it up.
          if (found.empty()) {
            found = path;
            g_variant_lookup(a, "Powered", "b", &on);
          }
          g_variant_unref(a);
        }
        if (GVariant* d = g_variant_lookup_value(interfaces, "org.bluez.Device1", nullptr)) {
          if (bluez::names_service(d)) carriers.insert(path);
          g_variant_unref(d);
        }
        g_variant_unref(interfaces);
      }
      g_variant_iter_free(objects);
      // With no Adapter1 object, adapter_seen picks the text: a computer that had an adapter
      // earlier is reported as restarting, and one that never had one as having no radio.
      if (found.empty()) {
        lost_adapter();
        shared->set_state(Support::unavailable(adapter_seen ? kRestarting : kNoRadio));
        return;
      }
      adapter_seen = true;
      // A different adapter path means our objects were never handed to that adapter, so
      // registering is forced again.
      if (found != adapter) registered = false;
      adapter = found;
      power(on != FALSE);
    });
  }

  // Forgets everything tied to the adapter; Shared::seen is kept, so the 30-second wait per device
  // still holds after the adapter returns.
  void lost_adapter() {
    adapter.clear();
    powered = false;
    registered = false;
    carriers.clear();
    resolving.clear();
  }

  // Every return to powered hands our objects to BlueZ afresh and starts the scan.
  void power(bool on) {
    powered = on;
    if (!on) {
      registered = false;
      shared->set_state(Support::unavailable(kSwitchedOff));
      return;
    }
    shared->set_state(Support::ready());
    // `registered` keeps a repeated Powered=true from registering the application and the
    // advertisement twice; power(false) and Release clear it.
    if (registered) return;
    registered = true;
    // Both objects are passed as paths with empty option dictionaries; BlueZ then reads them back
    // over this connection through GetManagedObjects and the property getters.
    call(adapter, "org.bluez.GattManager1", "RegisterApplication",
         g_variant_new("(o@a{sv})", bluez::kAppPath, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         [](GVariant*, GError* e) {
           if (e) log::warn(kTarget, "Bluetooth: the beacon service was refused: {}", e->message);
         });
    call(adapter, "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
         g_variant_new("(o@a{sv})", bluez::kAdvertisementPath, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         [](GVariant*, GError* e) {
           if (e)
             log::warn(kTarget, "Bluetooth: this computer is not being advertised: {}", e->message);
           else
             log::info(kTarget, "Bluetooth: advertising this computer");
         });
    // The filter limits discovery to LE devices that advertise the service UUID. StartDiscovery is
    // chained after the filter's reply, whatever that reply was, so any accepted filter is in
    // place before the scan begins.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    const gchar* uuids[] = {bluez::kServiceUuid, nullptr};
    g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_new_strv(uuids, -1));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(FALSE));
    // The adapter path is copied into the callback, so the scan starts on the adapter the filter
    // was set on even if `adapter` changes in the meantime.
    const std::string at = adapter;
    call(at, "org.bluez.Adapter1", "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
         [this, at](GVariant*, GError* e) {
           if (e) log::debug(kTarget, "Bluetooth: the scan filter was refused: {}", e->message);
           call(at, "org.bluez.Adapter1", "StartDiscovery", nullptr, [](GVariant*, GError* e) {
             if (e) log::debug(kTarget, "Bluetooth: the scan did not start: {}", e->message);
           });
         });
    // Devices found before the adapter was powered are taken up now; take_up skips any device
    // reached within the last 30 seconds.
    for (const auto& d : std::set<std::string>(carriers)) take_up(d);
  }

  bool under_adapter(const std::string& path) const {
    // A device path is the adapter path followed by "/" and more: with adapter /org/bluez/hci0,
    // /org/bluez/hci0/dev_X matches but /org/bluez/hci01/dev_X does not.
    return !adapter.empty() && path.size() > adapter.size() && path.compare(0, adapter.size(), adapter) == 0 &&
           path[adapter.size()] == '/';
  }

  // A device carrying the service is read at most once in 30 seconds.
  void take_up(const std::string& device) {
    if (!powered || !under_adapter(device)) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(shared->seen_mu);
      auto it = shared->seen.find(device);
      // seen is stamped before Connect is sent, so a failed connection also waits the full 30
      // seconds: a device tried at t=0 s is skipped until t=30 s.
      if (it != shared->seen.end() && now - it->second < kTakeUpAgain) return;
      shared->seen[device] = now;
    }
    call(
        device, "org.bluez.Device1", "Connect", nullptr,
        [this, device](GVariant*, GError* e) {
          if (e) {
            log::debug(kTarget, "Bluetooth: could not reach a peripheral: {}", e->message);
            return;
          }
          // Connect has succeeded, but the device's services may not be known yet, so find_beacon
          // starts out unresolved.
          find_beacon(device, false);
        },
        kNoTimeout);
  }

  // Disconnects and resumes the scan, which a connection may have paused.
  void disconnect(const std::string& device) {
    // Dropping the device from resolving keeps a later ServicesResolved signal from searching a
    // device that was given up.
    resolving.erase(device);
    call(device, "org.bluez.Device1", "Disconnect", nullptr, [this](GVariant*, GError*) {
      // The scan restarts on whatever adapter is current when Disconnect answers, and not at all
      // if the radio was switched off in the meantime; errors on either call are ignored.
      if (!powered) return;
      call(adapter, "org.bluez.Adapter1", "StartDiscovery", nullptr, [](GVariant*, GError*) {});
    });
  }

  // Looks for the beacon characteristic under a connected device; `resolved` says BlueZ has
  // found all its services, so that a missing one is missing for good.
  void find_beacon(const std::string& device, bool resolved) {
    call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
         [this, device, resolved](GVariant* reply, GError* e) {
           if (e) return disconnect(device);
           GVariantIter* objects = nullptr;
           g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
           const gchar* path = nullptr;
           GVariant* interfaces = nullptr;
           std::string characteristic;
           bool services_resolved = resolved;
           while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
             // The device's own entry tells whether its services are resolved; the objects below
             // its path are searched for the first characteristic with the beacon UUID.
             std::string_view p(path);
             if (p == device) {
               if (GVariant* d = g_variant_lookup_value(interfaces, "org.bluez.Device1", nullptr)) {
                 gboolean r = FALSE;
                 if (g_variant_lookup(d, "ServicesResolved", "b", &r) && r) services_resolved = true;
                 g_variant_unref(d);
               }
             } else if (characteristic.empty() && p.size() > device.size() && p.substr(0, device.size()) == device &&
                        p[device.size()] == '/') {
               if (GVariant* c = g_variant_lookup_value(interfaces, "org.bluez.GattCharacteristic1", nullptr)) {
                 const gchar* uuid = nullptr;
                 if (g_variant_lookup(c, "UUID", "&s", &uuid) && bluez::same_uuid(uuid, bluez::kCharacteristicUuid))
                   characteristic = path;
                 g_variant_unref(c);
               }
             }
             g_variant_unref(interfaces);
           }
           g_variant_iter_free(objects);
           // A beacon characteristic that is found is read at once. Without one, a device whose
           // services are all known is not one of ours and is dropped; otherwise it waits in
           // resolving.
           if (!characteristic.empty()) {
             resolving.erase(device);
             return read(device, characteristic);
           }
           if (services_resolved) return disconnect(device);
           resolving.insert(device);  // asked again when BlueZ says the services are resolved
         });
  }

  void read(const std::string& device, const std::string& characteristic) {
    // ReadValue with empty options reads from offset 0; the reply is (ay), and its first child
    // holds the bytes.
    call(
        characteristic, "org.bluez.GattCharacteristic1", "ReadValue",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        [this, device](GVariant* reply, GError* e) {
          if (e) {
            log::debug(kTarget, "Bluetooth: a beacon could not be read: {}", e->message);
            return disconnect(device);
          }
          GVariant* bytes = g_variant_get_child_value(reply, 0);
          gsize n = 0;
          // g_variant_get_fixed_array with element size 1 gives the raw bytes of the ay and their
          // count; they are copied into a string before the variant is released.
          const void* data = g_variant_get_fixed_array(bytes, &n, 1);
          const std::string value(static_cast<const char*>(data), n);
          g_variant_unref(bytes);
          // Each read, whether it succeeded or failed, ends in disconnect, so a device stays
          // connected only for one read.
          nb::deliver(value, shared->sightings);
          disconnect(device);
        },
        kNoTimeout);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<Radio*>(data);
    const std::string_view iface(interface), name(member);
    // An empty new owner means BlueZ left the bus; a non-empty one means it started, so the
    // adapter is looked up from scratch.
    if (name == "NameOwnerChanged") {
      const gchar* owner = nullptr;
      g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &owner);
      if (!owner || !*owner) {
        self->lost_adapter();
        self->shared->set_state(Support::unavailable(kRestarting));
      } else {
        self->look();
      }
      return;
    }
    if (iface == "org.freedesktop.DBus.ObjectManager" && name == "InterfacesAdded") {
      const gchar* object = nullptr;
      GVariant* interfaces = nullptr;
      g_variant_get(params, "(&o@a{sa{sv}})", &object, &interfaces);
      // A new adapter is settled by a full look rather than from the properties this signal
      // carries.
      if (GVariant* a = g_variant_lookup_value(interfaces, "org.bluez.Adapter1", nullptr)) {
        g_variant_unref(a);
        self->look();
      }
      if (GVariant* d = g_variant_lookup_value(interfaces, "org.bluez.Device1", nullptr)) {
        // A device that appears already advertising the service is recorded and taken up at once.
        if (bluez::names_service(d)) {
          self->carriers.insert(object);
          self->take_up(object);
        }
        g_variant_unref(d);
      }
      g_variant_unref(interfaces);
      return;
    }
    if (iface == "org.freedesktop.DBus.ObjectManager" && name == "InterfacesRemoved") {
      const gchar* object = nullptr;
      g_variant_get(params, "(&o@as)", &object, nullptr);
      // Losing the adapter's own object resets all adapter state and reports a restart; losing any
      // other object only removes it from carriers and resolving.
      if (object == self->adapter) {
        self->lost_adapter();
        self->shared->set_state(Support::unavailable(kRestarting));
      }
      self->carriers.erase(object);
      self->resolving.erase(object);
      return;
    }
    if (name != "PropertiesChanged") return;
    const gchar* changed_iface = nullptr;
    GVariant* changed = nullptr;
    // PropertiesChanged carries (interface, changed, invalidated). Only the changed dictionary is
    // used, and signals for other objects or interfaces fall through to the unref.
    g_variant_get(params, "(&s@a{sv}@as)", &changed_iface, &changed, nullptr);
    const std::string object(path);
    if (std::string_view(changed_iface) == "org.bluez.Adapter1" && object == self->adapter) {
      gboolean on = FALSE;
      // Only a change to the current adapter's Powered flag is acted on; its other properties
      // leave the state alone.
      if (g_variant_lookup(changed, "Powered", "b", &on)) self->power(on);
    } else if (std::string_view(changed_iface) == "org.bluez.Device1") {
      if (bluez::names_service(changed)) self->carriers.insert(object);
      gboolean resolved = FALSE;
      // A device waiting in resolving is searched again once ServicesResolved turns true. Any
      // other change to a known carrier goes to take_up, which its 30-second rule limits.
      if (self->resolving.count(object) && g_variant_lookup(changed, "ServicesResolved", "b", &resolved) && resolved)
        self->find_beacon(object, true);
      else if (self->carriers.count(object))
        self->take_up(object);  // seen again by the scan
    }
    g_variant_unref(changed);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Radio*>(data);
    const std::string_view name(method);
    // BlueZ asks the application path for its objects after RegisterApplication. The answer lists
    // the service and the characteristic, with the values that property() gives them, and leaves
    // out the advertisement.
    if (name == "GetManagedObjects") {
      GVariantBuilder objects;
      g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
      for (const char* object : {kServicePath, kCharPath}) {
        const bool is_service = std::string_view(object) == kServicePath;
        const char* iface = is_service ? "org.bluez.GattService1" : "org.bluez.GattCharacteristic1";
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        // property() is called here without Shared; neither of these two objects asks for
        // LocalName, the one property that needs Shared.
        for (const char* prop : is_service ? std::vector<const char*>{"UUID", "Primary"}
                                           : std::vector<const char*>{"UUID", "Service", "Flags"})
          g_variant_builder_add(&props, "{sv}", prop, property(object, prop));
        g_variant_builder_add(&objects, "{o@a{sa{sv}}}", object,
                              g_variant_new_parsed("{%s: %@a{sv}}", iface, g_variant_builder_end(&props)));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects)));
    } else if (name == "ReadValue") {
      GVariant* options = g_variant_get_child_value(params, 0);
      // A missing offset option leaves the offset at 0. The beacon is copied under beacon_mu, so
      // update can replace it from another thread in the meantime.
      guint16 offset = 0;
      g_variant_lookup(options, "offset", "q", &offset);
      g_variant_unref(options);
      std::string beacon;
      {
        std::lock_guard lock(self->shared->beacon_mu);
        beacon = self->shared->beacon;
      }
      // An offset equal to the size is allowed and returns no bytes, while a larger one gets
      // InvalidOffset. With a 20-byte beacon, offset 8 returns the last 12 bytes.
      if (offset > beacon.size()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidOffset", "Invalid offset");
        return;
      }
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, beacon.data() + offset, beacon.size() - offset, 1);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes));
    } else if (name == "Release") {
      log::debug(kTarget, "Bluetooth: BlueZ released the advertisement at {}", path);
      // After Release, BlueZ no longer holds the advertisement, so registered is cleared and the
      // next Powered=true registers both objects again.
      self->registered = false;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Gives the property values for every exported object, chosen by name alone except UUID, which
  // depends on the path. An unknown name gives nullptr, which on_property turns into
  // UnknownProperty, and LocalName is nullptr without Shared.
  static GVariant* property(std::string_view path, std::string_view prop, const Shared* shared = nullptr) {
    const gchar* service[] = {bluez::kServiceUuid, nullptr};
    if (prop == "UUID") return g_variant_new_string(path == kServicePath ? bluez::kServiceUuid : bluez::kCharacteristicUuid);
    if (prop == "Primary") return g_variant_new_boolean(TRUE);
    if (prop == "Service") return g_variant_new_object_path(kServicePath);
    if (prop == "Flags") {
      const gchar* flags[] = {"read", nullptr};
      return g_variant_new_strv(flags, -1);
    }
    if (prop == "Type") return g_variant_new_string("peripheral");
    if (prop == "ServiceUUIDs") return g_variant_new_strv(service, -1);
    if (prop == "LocalName" && shared) return g_variant_new_string(shared->local_name.c_str());
    return nullptr;
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* prop,
                               GError** error, gpointer data) {
    auto* self = static_cast<Radio*>(data);
    GVariant* v = property(path, prop, self->shared.get());
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return v;
  }
};

BluezNearby::BluezNearby() = default;

BluezNearby::~BluezNearby() { stop(); }

// Reports off until start has made Shared, and afterwards whatever the loop set last; the locks
// are taken in the order shared_mu_, then state_mu.
Support BluezNearby::support() {
  std::lock_guard lock(shared_mu_);
  if (!shared_) return Support::off();
  std::lock_guard state(shared_->state_mu);
  return shared_->state;
}

// A second start while a radio exists does nothing and succeeds. Shared is published before the
// system bus is opened, so when the bus cannot be reached, support goes on reporting the first
// kSilent state.
mc::Status BluezNearby::start(const nb::Beacon& beacon, nb::Offer offer) {
  {
    std::lock_guard lock(radio_mu_);
    if (radio_) return {};
  }
  auto shared = std::make_shared<Shared>();
  shared->local_name = local_name_of(beacon.id);
  shared->sightings = std::move(offer);
  shared->beacon = nb::encode(beacon);
  {
    std::lock_guard lock(shared_mu_);
    shared_ = shared;
  }
  auto connection = dbus::Connection::open(dbus::Bus::System);
  if (!connection) {
    log::debug(kTarget, "Bluetooth: no system bus: {:#}", connection.error());
    return mc::fail("the Bluetooth managers could not be made");
  }
  auto radio = std::make_unique<Radio>();
  radio->shared = shared;
  radio->connection = std::move(*connection);
  Radio* r = radio.get();
  // setup runs through the radio's own loop; from here on, every member of Radio other than shared
  // is left to that loop.
  r->loop.run([r] { r->setup(); });
  std::lock_guard lock(radio_mu_);
  radio_ = std::move(radio);
  return {};
}

// Replacing the encoded beacon under beacon_mu is enough: the next ReadValue from a peer serves
// the new bytes without registering anything again.
void BluezNearby::update(const nb::Beacon& beacon) {
  std::lock_guard lock(shared_mu_);
  if (!shared_) return;
  std::lock_guard b(shared_->beacon_mu);
  shared_->beacon = nb::encode(beacon);
}

// radio_ is taken out under its lock, so a second stop finds nothing to do. teardown runs through
// the loop before the Radio is destroyed here. Shared stays, and its state is set to off, so
// support reports off.
void BluezNearby::stop() {
  std::unique_ptr<Radio> radio;
  {
    std::lock_guard lock(radio_mu_);
    radio = std::move(radio_);
  }
  if (!radio) return;
  Radio* r = radio.get();
  r->loop.run([r] { r->teardown(); });
  radio.reset();
  std::lock_guard lock(shared_mu_);
  if (shared_) shared_->set_state(Support::off());
}

}  // namespace marrowvane_platform::linux_
