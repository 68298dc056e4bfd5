// BlueZ for several computers in radio range of each other, all on one private bus: each client
// of the bus sees an adapter of its own at the same path, powered; what one client advertises
// the others see as a device carrying its service, and their reads of that device's beacon
// reach the advertiser's own characteristic in offset pieces, as a long read over the air does.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace linux_test {

// BlueZ's objects as far as the nearby service uses them.
inline constexpr const char* kBluezXml = R"(<node>
<interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
  <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
</interface>
<interface name="org.bluez.Adapter1">
  <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
  <method name="StartDiscovery"/><method name="StopDiscovery"/>
</interface>
<interface name="org.bluez.GattManager1">
  <method name="RegisterApplication"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="UnregisterApplication"><arg type="o" direction="in"/></method>
</interface>
<interface name="org.bluez.LEAdvertisingManager1">
  <method name="RegisterAdvertisement"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="UnregisterAdvertisement"><arg type="o" direction="in"/></method>
</interface>
<interface name="org.bluez.Device1"><method name="Connect"/><method name="Disconnect"/></interface>
<interface name="org.bluez.GattCharacteristic1">
  <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
</interface>
</node>)";

// Runs its own GLib main loop on a thread, so calls from the code under test are answered while
// the test thread blocks in them; all state is guarded by m_ and shared by every client.
class BluezAir {
 public:
  // What one read over the air takes: an ATT MTU of 23 less the opcode.
  static constexpr size_t kPiece = 22;

  // The constructor returns only after the connection is made, the objects registered and
  // org.bluez requested, so a client started afterwards finds the name taken.
  explicit BluezAir(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([&] {
      // The context is pushed as this thread's default before connecting, so the connection
      // dispatches on this loop.
      g_main_context_push_thread_default(context_);
      setup(address);
      ready.set_value();
      g_main_loop_run(loop_);
      // After the loop quits, teardown runs on the thread that owns the connection, and the final
      // iterations drain callbacks still pending on the context.
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  // The loop, context and node info are freed only after the thread has unregistered and closed
  // the connection.
  ~BluezAir() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
  }
  BluezAir(const BluezAir&) = delete;
  BluezAir& operator=(const BluezAir&) = delete;

  // One read of another computer's beacon: who read, whose, and the offsets of its pieces.
  struct Read {
    std::string reader;
    std::string owner;
    std::vector<size_t> offsets;
    std::string value;
  };

  // Copies are taken under the lock because the loop thread appends while a test reads.
  std::vector<Read> reads() {
    std::lock_guard lock(m_);
    return reads_;
  }
  // The calls of every client, each as "<method> <arguments>".
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Woken after each completed read; returns whether at least n reads were recorded before the
  // limit passed.
  bool wait_for_reads(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return reads_.size() >= n; });
  }

 private:
  // Every client is shown the same adapter path, as each computer has its own hci0.
  static constexpr const char* kAdapter = "/org/bluez/hci0";
  static constexpr const char* kService = "022a8fba-ef6b-4c74-b9f4-2b36b63b7bb3";
  static constexpr const char* kCharacteristic = "d3bb7c9e-6738-4669-a0a9-3198ab84845f";

  // A client of the bus: one computer's BlueZ user.
  struct Client {
    // Set on the client's first call and kept for the life of the air.
    std::string device;  // the path the others see it at
    std::string app;     // its registered GATT application, empty until registered
    bool advertised = false;
    bool discovering = false;
    // Kept across StopDiscovery, so restarting discovery announces nobody twice.
    std::set<std::string> told;  // devices already announced to it
  };

  // Connects as a message-bus client of its own, registers the root ObjectManager and the
  // adapter's three interfaces, then asks for org.bluez with the DO_NOT_QUEUE flag (4).
  void setup(const std::string& address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
    info_ = g_dbus_node_info_new_for_xml(kBluezXml, nullptr);
    put("/", "org.freedesktop.DBus.ObjectManager");
    for (const char* i : {"org.bluez.Adapter1", "org.bluez.GattManager1", "org.bluez.LEAdvertisingManager1"})
      put(kAdapter, i);
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.bluez", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  void put(const std::string& path, const char* iface) {
    // One static vtable serves every object; on_call tells them apart by method and path, with
    // this as user data.
    static const GDBusInterfaceVTable vtable = {&BluezAir::on_call, nullptr, nullptr, {}};
    registrations_.push_back(g_dbus_connection_register_object(
        connection_, path.c_str(), g_dbus_node_info_lookup_interface(info_, iface), &vtable, this, nullptr, nullptr));
  }

  // Each advertiser's beacon is found at a fixed characteristic path under its device.
  static std::string char_of(const std::string& device) { return device + "/service0010/char0011"; }

  static GVariant* device_props() {
    return g_variant_new_parsed("{'org.bluez.Device1': {'UUIDs': <[%s]>, 'ServicesResolved': <true>}}", kService);
  }

  // Tells `to` of every other advertising client it has not heard of yet.
  void announce_to(const std::string& to) {
    // Only a discovering client is told, and each device is announced to it once however often
    // others advertise.
    Client& c = clients_[to];
    if (!c.discovering) return;
    for (auto& [name, other] : clients_) {
      if (name == to || !other.advertised || c.told.count(other.device)) continue;
      c.told.insert(other.device);
      // Sent to that client's unique name alone, so each computer hears only of the others.
      g_dbus_connection_emit_signal(connection_, to.c_str(), "/", "org.freedesktop.DBus.ObjectManager",
                                    "InterfacesAdded", g_variant_new("(o@a{sa{sv}})", other.device.c_str(), device_props()),
                                    nullptr);
    }
  }

  // The answer depends on the caller: its own powered adapter, plus a device and characteristic
  // for every other client that has advertised, never itself.
  GVariant* objects_for(const std::string& who) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    g_variant_builder_add(&b, "{o@a{sa{sv}}}", kAdapter,
                          g_variant_new_parsed("{'org.bluez.Adapter1': {'Powered': <true>}}"));
    for (auto& [name, other] : clients_) {
      if (name == who || !other.advertised) continue;
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", other.device.c_str(), device_props());
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", char_of(other.device).c_str(),
                            g_variant_new_parsed("{'org.bluez.GattCharacteristic1': {'UUID': <%s>}}", kCharacteristic));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&b));
  }

  // Returns null on failure and puts the remote D-Bus error name in error when there is one, else
  // GLib's message; error is untouched on success.
  GVariant* call_client(const std::string& to, const std::string& path, const char* iface, const char* method,
                        GVariant* args, std::string* error) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, to.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      gchar* remote = g_dbus_error_get_remote_error(e);
      *error = remote ? remote : e->message;
      g_free(remote);
      g_error_free(e);
    }
    return r;
  }

  // Reads the owner's beacon as BlueZ would for a remote reader: finds the characteristic in its
  // application, then reads it piece by piece until a short piece ends it.
  bool read_over_the_air(const std::string& owner, const std::string& app, Read& read, std::string* error) {
    // Walks the owner's registered application for the first characteristic whose UUID matches,
    // ignoring case.
    GVariant* objects = call_client(owner, app, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, error);
    if (!objects) return false;
    std::string characteristic;
    GVariantIter* iter = nullptr;
    g_variant_get(objects, "(a{oa{sa{sv}}})", &iter);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      if (GVariant* c = g_variant_lookup_value(ifaces, "org.bluez.GattCharacteristic1", nullptr)) {
        const gchar* uuid = nullptr;
        if (characteristic.empty() && g_variant_lookup(c, "UUID", "&s", &uuid) && g_ascii_strcasecmp(uuid, kCharacteristic) == 0)
          characteristic = path;
        g_variant_unref(c);
      }
      g_variant_unref(ifaces);
    }
    g_variant_iter_free(iter);
    g_variant_unref(objects);
    if (characteristic.empty()) {
      *error = "org.bluez.Error.NotFound";
      return false;
    }
    // Each read asks at the length gathered so far and keeps at most kPiece bytes; if the owner
    // answers from that offset, a 50-byte value is read at 0, 22 and 44, and the 6-byte last piece
    // ends it; exactly 44 bytes needs a third read at 44 that returns nothing.
    for (;;) {
      const size_t offset = read.value.size();
      read.offsets.push_back(offset);
      GVariant* r = call_client(owner, characteristic, "org.bluez.GattCharacteristic1", "ReadValue",
                                g_variant_new_parsed("({'offset': <%q>},)", static_cast<guint16>(offset)), error);
      if (!r) return false;
      GVariant* bytes = g_variant_get_child_value(r, 0);
      gsize n = 0;
      const char* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
      read.value.append(data, std::min<gsize>(n, kPiece));
      g_variant_unref(bytes);
      g_variant_unref(r);
      if (n < kPiece) return true;
    }
  }

  // Every call from any client lands here on the loop thread and is logged; a first-time caller
  // gets a device path numbered by the map's size after its insertion, so the first becomes
  // dev_02_00_00_00_00_01.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BluezAir*>(data);
    std::unique_lock lock(self->m_);
    const std::string name(method), who(sender), at(path);
    gchar* text = g_variant_print(params, FALSE);
    self->calls_.push_back(name + " " + text);
    g_free(text);
    Client& client = self->clients_[who];
    if (client.device.empty()) {
      char device[64];
      std::snprintf(device, sizeof device, "%s/dev_02_00_00_00_00_%02zX", kAdapter, self->clients_.size());
      client.device = device;
    }
    // Answered with the caller's own view before anything changes.
    if (name == "GetManagedObjects") {
      g_dbus_method_invocation_return_value(invocation, self->objects_for(who));
      return;
    }
    if (name == "RegisterApplication") {
      const gchar* app = nullptr;
      // Only the application's path is kept; its options are skipped.
      g_variant_get(params, "(&o@a{sv})", &app, nullptr);
      client.app = app;
    } else if (name == "RegisterAdvertisement" && !client.advertised) {
      client.advertised = true;
      self->put(client.device, "org.bluez.Device1");
      self->put(char_of(client.device), "org.bluez.GattCharacteristic1");
      for (auto& [other, c] : self->clients_)
        if (other != who) self->announce_to(other);
    } else if (name == "StartDiscovery") {
      // A client that starts discovering is told at once of advertisers already present.
      client.discovering = true;
      self->announce_to(who);
    } else if (name == "StopDiscovery") {
      client.discovering = false;
    } else if (name == "ReadValue") {
      // The owner is the client whose characteristic path was read; no owner, or one without an
      // application, fails as NotConnected.
      std::string owner;
      for (auto& [other, c] : self->clients_)
        if (char_of(c.device) == at) owner = other;
      const std::string app = owner.empty() ? std::string() : self->clients_[owner].app;
      Read read{who, owner, {}, {}};
      // The advertiser answers on a thread of its own; the air is not held meanwhile.
      lock.unlock();
      // The default error stands when the owner has no application, since read_over_the_air is
      // then never called.
      std::string error = "org.bluez.Error.NotConnected";
      const bool ok = !app.empty() && self->read_over_the_air(owner, app, read, &error);
      lock.lock();
      if (!ok) {
        g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), "the read failed");
        return;
      }
      // Only a successful read is recorded and waiters woken; the reader gets the whole joined
      // value in one reply.
      self->reads_.push_back(read);
      self->cv_.notify_all();
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, read.value.data(), read.value.size(), 1);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes));
      return;
    }
    // RegisterApplication ends here, as do Connect, Disconnect, SetDiscoveryFilter and the
    // unregister calls, which all succeed with an empty reply and change nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> registrations_;
  std::mutex m_;
  std::condition_variable cv_;
  // Keyed by unique bus name; the map's order fixes the order of announcements and listed objects.
  std::map<std::string, Client> clients_;
  std::vector<std::string> calls_;
  std::vector<Read> reads_;
};

}  // namespace linux_test
