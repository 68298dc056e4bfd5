/*
 * Tests the Linux BlueZ nearby service against a fake BlueZ that serves on its own thread on a
 * private D-Bus bus, which the fixture makes the system bus through DBUS_SYSTEM_BUS_ADDRESS. The
 * fake records every method call it receives as text, and tests wait for those strings. Tests
 * change the fake's State to model a missing, switched-off, refusing or silent BlueZ, and they
 * emit signals for power changes, adapter removal and a device coming into range. A second bus
 * connection stands in for another computer's BlueZ and reads the GATT objects and advertisement
 * that the service exports.
 */
#include "platform/linux/bluez_nearby.h"

#include <atomic>
#include <future>

#include "core/identity.h"
#include "tests/platform/linux/bluez_air.h"
#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
namespace nb = marrowvane_core::nearby;
using namespace linux_test;
using nb::Support;

namespace {

// These are the object paths where the fake registers its interfaces and which it reports from
// GetManagedObjects, so the service under test reaches the adapter, device and characteristic only
// at these paths.
constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
constexpr const char* kDeviceChar = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0010/char0011";

// BlueZ as far as the nearby service uses it: one adapter that can be missing, off or on, one
// device that can come into range carrying a beacon, and every call recorded.
class FakeBluez {
 public:
  // Setup runs on the fake's own thread with its context pushed as thread default, so the
  // connection, its object registrations and its method calls are all dispatched there. The
  // promise is set after setup returns, so the constructor finishes only once the name request has
  // been answered, or setup has returned early on a failed assertion.
  explicit FakeBluez(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      setup(address);
      ready.set_value();
      g_main_loop_run(loop_);
      // Teardown happens on the same thread after the loop quits: held invocations are released,
      // objects are unregistered and the connection is closed before the context is popped.
      for (GDBusMethodInvocation* i : held_) g_object_unref(i);
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      // Drains the sources still pending from closing the connection, so none is left in the
      // context when the destructor unrefs it.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  // Quitting the loop lets the thread run its teardown, and join waits for it, so the loop,
  // context and node info are freed only after the connection no longer uses them.
  ~FakeBluez() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
  }

  // Guarded by m_, it is read and written by on_call on the bus thread and by tests through
  // with().
  struct State {
    bool adapter = true;
    bool powered = true;
    // When set, every call gets an AccessDenied error, except a GetManagedObjects that silent_once
    // is holding.
    bool refuse = false;
    // The next listing of objects goes unanswered (a BlueZ that hangs).
    bool silent_once = false;
    // When set, the object listing also includes the device and its characteristic.
    bool device = false;
    std::string value;  // what the device's beacon holds
    // Each entry is the method name, a space, and the arguments printed without type annotations,
    // for example "StartDiscovery ()".
    std::vector<std::string> calls;
    // This is the sender of the latest RegisterApplication or RegisterAdvertisement. Tests call
    // the service's exported objects at this unique name.
    std::string client;  // the unique name that registered
  };

  // Runs f under the same lock that on_call holds, so a change made here is seen whole by the next
  // incoming call, and f's result is returned.
  template <typename F>
  auto with(F f) {
    std::lock_guard lock(m_);
    return f(state_);
  }
  std::vector<std::string> calls() {
    return with([](State& s) { return s.calls; });
  }
  // Waits for an exact match among the recorded calls, woken by on_call after each one is
  // recorded. Returns false if the limit passes first.
  bool wait_for(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(state_.calls.begin(), state_.calls.end(), call) != state_.calls.end();
    });
  }

  // The state is updated before the signal is sent, so a listing the service asks for after the
  // signal agrees with it. Sending an unchanged value still costs the service one signal to
  // handle.
  void set_powered(bool on) {
    with([&](State& s) { s.powered = on; });
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Powered", g_variant_new_boolean(on));
    emit(kAdapter, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.bluez.Adapter1", &changed, nullptr));
  }
  // Clears the state first and then signals, for the same reason as set_powered.
  void remove_adapter() {
    with([](State& s) { s.adapter = false; });
    const gchar* ifaces[] = {"org.bluez.Adapter1", nullptr};
    emit("/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
         g_variant_new("(o^as)", kAdapter, ifaces));
  }
  // The device comes into range advertising the given service with the given beacon.
  void device_appears(const std::string& service, std::string value) {
    // The beacon is stored before InterfacesAdded goes out, so a ReadValue that follows the signal
    // returns it.
    with([&](State& s) {
      s.device = true;
      s.value = std::move(value);
    });
    emit("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
         g_variant_new("(o@a{sa{sv}})", kDevice, device_props(service)));
  }

 private:
  // Builds the Device1 properties with a UUIDs list holding only the given service and
  // ServicesResolved already true.
  static GVariant* device_props(const std::string& service) {
    return g_variant_new_parsed("{'org.bluez.Device1': {'UUIDs': <[%s]>, 'ServicesResolved': <true>}}",
                                service.c_str());
  }

  // A null destination broadcasts the signal. Flushing puts it on the wire before the caller goes
  // on.
  void emit(const char* path, const char* iface, const char* member, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, iface, member, params, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Connects to the given bus as an ordinary client and registers each interface from kBluezXml at
  // its path. It then requests the name org.bluez, which is what the service under test calls.
  // ASSERT_NE here only returns from setup.
  void setup(const std::string& address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
    info_ = g_dbus_node_info_new_for_xml(kBluezXml, nullptr);
    // Only a method-call handler is given, so every call to a registered interface goes through
    // on_call.
    static const GDBusInterfaceVTable vtable = {&FakeBluez::on_call, nullptr, nullptr, {}};
    auto put = [&](const char* path, const char* iface) {
      registrations_.push_back(g_dbus_connection_register_object(
          connection_, path, g_dbus_node_info_lookup_interface(info_, iface), &vtable, this, nullptr, nullptr));
    };
    put("/", "org.freedesktop.DBus.ObjectManager");
    for (const char* i : {"org.bluez.Adapter1", "org.bluez.GattManager1", "org.bluez.LEAdvertisingManager1"})
      put(kAdapter, i);
    put(kDevice, "org.bluez.Device1");
    put(kDeviceChar, "org.bluez.GattCharacteristic1");
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.bluez", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // Builds the GetManagedObjects reply from the current State. The adapter appears with its
  // Powered value only while present. The device always advertises kServiceUuid here, whatever
  // service device_appears announced.
  GVariant* objects(const State& s) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    if (s.adapter)
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", kAdapter,
                            g_variant_new_parsed("{'org.bluez.Adapter1': {'Powered': <%b>}}", s.powered));
    if (s.device) {
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", kDevice, device_props(lx::bluez::kServiceUuid));
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", kDeviceChar,
                            g_variant_new_parsed("{'org.bluez.GattCharacteristic1': {'UUID': <%s>}}",
                                                 "D3BB7C9E-6738-4669-A0A9-3198AB84845F"));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&b));
  }

  // Holds m_ for the whole call. It records the call and wakes waiters before choosing a reply, so
  // a call shows up in calls() even when it gets no answer. The branch order decides precedence: a
  // held GetManagedObjects comes first, then refuse, then normal replies. ReadValue ignores its
  // offset and returns the whole beacon.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeBluez*>(data);
    std::unique_lock lock(self->m_);
    State& s = self->state_;
    const std::string name(method);
    // Prints without type annotations so the recorded text matches the literal strings the tests
    // compare against.
    gchar* text = g_variant_print(params, FALSE);
    s.calls.push_back(name + " " + text);
    g_free(text);
    if (name == "RegisterApplication" || name == "RegisterAdvertisement") s.client = sender;
    self->cv_.notify_all();
    if (name == "GetManagedObjects" && s.silent_once) {
      s.silent_once = false;
      // The extra reference keeps the invocation alive with no reply ever sent, so the caller
      // waits until its own timeout. The thread releases it at teardown.
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    } else if (s.refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
    } else if (name == "GetManagedObjects") {
      g_dbus_method_invocation_return_value(invocation, self->objects(s));
    } else if (name == "ReadValue") {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.value.data(), s.value.size(), 1);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes));
    } else {
      // A null value replies with an empty tuple, which covers every other method such as Connect,
      // Disconnect and StartDiscovery.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> registrations_;
  // These are invocations kept unanswered by silent_once. They are owned here until the thread's
  // teardown unrefs them.
  std::vector<GDBusMethodInvocation*> held_;
  std::mutex m_;
  std::condition_variable cv_;
  State state_;
};

// A client of the private bus, playing another computer's BlueZ reading our objects.
GVariant* call(GDBusConnection* c, const std::string& to, const char* path, const char* iface, const char* method,
               GVariant* args, std::string* error = nullptr) {
  // A synchronous call with a 5-second timeout. It returns null on failure and, when asked, stores
  // the remote D-Bus error name, or the local message when there is none. A success leaves *error
  // untouched.
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, to.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &e);
  if (e) {
    gchar* remote = g_dbus_error_get_remote_error(e);
    if (error) *error = remote ? remote : e->message;
    g_free(remote);
    g_error_free(e);
  }
  return r;
}

// Reads the service's exported characteristic at the given offset. It returns an empty string on
// failure, so callers tell an error from an empty read by error.
std::string read_at(GDBusConnection* c, const std::string& to, uint16_t offset, std::string* error) {
  GVariant* r = call(c, to, "/org/marrowvane/nearby/service0/char0", "org.bluez.GattCharacteristic1", "ReadValue",
                     g_variant_new_parsed("({'offset': <%q>},)", offset), error);
  if (!r) return {};
  GVariant* bytes = g_variant_get_child_value(r, 0);
  gsize n = 0;
  // Element size 1 reads the reply's byte array as raw characters.
  const char* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
  std::string out(data, n);
  g_variant_unref(bytes);
  g_variant_unref(r);
  return out;
}

// Polls f every 10 ms. It returns false as soon as a failed check finds the limit passed, and true
// on the first success.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The Ed25519 base point: a valid key whose first six bytes read "586666666666".
const std::string kMine = "58" + std::string(62, '6');

// Builds a beacon with a single address, parsed from text and dereferenced directly.
nb::Beacon beacon_of(const std::string& id, const std::string& name, const std::string& addr) {
  return nb::Beacon{id, name, {*marrowvane_core::net::SocketAddr::parse(addr)}};
}

// Each call generates a new identity, so the hex key differs from kMine and from earlier calls.
std::string fresh_id() {
  return marrowvane_core::identity::to_hex(marrowvane_core::identity::Identity::generate().public_key());
}

// Members are constructed in declaration order: the bus first, then the variable pointing the
// system bus at it, then the fake that connects to it.
class BluezNearbyTest : public ::testing::Test {
 protected:
  PrivateBus bus;
  EnvVar system{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  FakeBluez bluez{bus.address()};
};

TEST_F(BluezNearbyTest, OffersTheBeaconAsARegisteredServiceAndAdvertisement) {
  lx::BluezNearby radio;
  // Before start the radio reports off.
  EXPECT_EQ(radio.support(), Support::off());
  const auto mine = beacon_of(kMine, "Desk", "192.168.1.20:4242");
  ASSERT_TRUE(radio.start(mine, [](auto) { return true; }));
  ASSERT_TRUE(bluez.wait_for("RegisterApplication ('/org/marrowvane/nearby', {})"))
      << testing::PrintToString(bluez.calls());
  ASSERT_TRUE(bluez.wait_for("RegisterAdvertisement ('/org/marrowvane/nearby/advertisement', {})"));
  ASSERT_TRUE(bluez.wait_for("StartDiscovery ()"));
  EXPECT_TRUE(eventually([&] { return radio.support() == Support::ready(); }));
  auto calls = bluez.calls();
  // Discovery is filtered to the service's UUID over LE with duplicate data off.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "SetDiscoveryFilter ({'UUIDs': <['022a8fba-ef6b-4c74-b9f4-2b36b63b7bb3']>, 'Transport': <'le'>, "
                      "'DuplicateData': <false>},)"),
            calls.end());

  // Another computer's BlueZ reads what was registered: the GATT objects, the advertisement and
  // the beacon in offset pieces.
  const std::string client = bluez.with([](auto& s) { return s.client; });
  // This is a separate connection with its own unique name, calling the service directly at the
  // client name.
  GDBusConnection* other =
      g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                             static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  GVariant* objects = call(other, client, "/org/marrowvane/nearby", "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", nullptr);
  ASSERT_NE(objects, nullptr);
  gchar* text = g_variant_print(objects, FALSE);
  EXPECT_NE(std::string(text).find("'/org/marrowvane/nearby/service0/char0': {'org.bluez.GattCharacteristic1': "
                                   "{'UUID': <'d3bb7c9e-6738-4669-a0a9-3198ab84845f'>, 'Service': "
                                   "<objectpath '/org/marrowvane/nearby/service0'>, 'Flags': <['read']>}}"),
            std::string::npos)
      << text;
  g_free(text);
  g_variant_unref(objects);
  GVariant* name = call(other, client, "/org/marrowvane/nearby/advertisement", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.bluez.LEAdvertisement1", "LocalName"));
  ASSERT_NE(name, nullptr);
  GVariant* inner = nullptr;
  g_variant_get(name, "(v)", &inner);
  EXPECT_STREQ(g_variant_get_string(inner, nullptr), "586666666666");
  g_variant_unref(inner);
  g_variant_unref(name);

  const std::string bytes = nb::encode(mine);
  std::string error;
  // For a beacon of N bytes: offset 0 returns all N bytes, offset 10 returns bytes 10 to N, and
  // offset N returns nothing without error. Only N plus 1 is refused with InvalidOffset.
  EXPECT_EQ(read_at(other, client, 0, &error), bytes);
  EXPECT_EQ(read_at(other, client, 10, &error), bytes.substr(10));
  EXPECT_EQ(read_at(other, client, bytes.size(), &error), "");
  EXPECT_TRUE(error.empty()) << error;
  read_at(other, client, bytes.size() + 1, &error);
  EXPECT_EQ(error, "org.bluez.Error.InvalidOffset");

  // An update changes what is read; the advertised name stays.
  const auto renamed = beacon_of(kMine, "Desk two", "192.168.1.20:4242");
  // update replaces only the served bytes. The test expects the advertisement's LocalName to stay
  // unchanged.
  radio.update(renamed);
  error.clear();
  EXPECT_EQ(read_at(other, client, 0, &error), nb::encode(renamed));

  // stop reports off at once, and the unregistration then reaches the fake.
  radio.stop();
  EXPECT_EQ(radio.support(), Support::off());
  ASSERT_TRUE(bluez.wait_for("UnregisterAdvertisement ('/org/marrowvane/nearby/advertisement',)"));
  g_object_unref(other);
}

// The service connects to a device that shows the service UUID, reads it once, reports one
// sighting through the callback and disconnects. Waiting for Disconnect therefore means the read
// and the report are done.
TEST_F(BluezNearbyTest, ADeviceInRangeIsReadOnceAndItsBeaconBecomesSightings) {
  lx::BluezNearby radio;
  std::mutex m;
  std::vector<marrowvane_core::discovery::Discovered> seen;
  ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [&](auto d) {
    std::lock_guard lock(m);
    seen.push_back(std::move(d));
    return true;
  }));
  ASSERT_TRUE(bluez.wait_for("StartDiscovery ()"));
  const auto theirs = beacon_of(fresh_id(), "Laptop", "192.168.7.9:5000");
  bluez.device_appears(lx::bluez::kServiceUuid, nb::encode(theirs));
  // Disconnect comes after the read, so the callback has run by the time it is recorded.
  ASSERT_TRUE(bluez.wait_for("Disconnect ()"));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, theirs.id);
    EXPECT_EQ(seen[0].name, "Laptop");
    EXPECT_EQ(seen[0].addr.to_string(), "192.168.7.9:5000");
  }
  // Seen again by the scan within 30 seconds: not connected again.
  bluez.device_appears(lx::bluez::kServiceUuid, nb::encode(theirs));
  // Sending Powered true with no change makes the service handle one more signal, so the second
  // InterfacesAdded has been handled before the counts are checked.
  bluez.set_powered(true);  // a round trip through the service's thread
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto calls = bluez.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Connect ()"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReadValue ({},)"), 1);
  // Two StartDiscovery calls: one at start and one after the read.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDiscovery ()"), 2) << "the scan resumes after the read";
  radio.stop();
}

TEST_F(BluezNearbyTest, AnUnreadableBeaconDisconnectsWithoutSightings) {
  lx::BluezNearby radio;
  std::atomic<int> offered = 0;
  ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [&](auto) { return ++offered, true; }));
  ASSERT_TRUE(bluez.wait_for("StartDiscovery ()"));
  // These bytes are not an encoded beacon, so decoding yields nothing to offer. The device is
  // still disconnected.
  bluez.device_appears(lx::bluez::kServiceUuid, "not a beacon");
  ASSERT_TRUE(bluez.wait_for("Disconnect ()"));
  EXPECT_EQ(offered, 0);
  radio.stop();
}

// Each adapter condition maps to its own unavailable text, and power coming back re-registers the
// objects.
TEST_F(BluezNearbyTest, TheRadioStatesReadAsTheirTexts) {
  lx::BluezNearby radio;
  ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [](auto) { return true; }));
  ASSERT_TRUE(eventually([&] { return radio.support() == Support::ready(); }));
  bluez.set_powered(false);
  EXPECT_TRUE(eventually([&] { return radio.support() == Support::unavailable("Bluetooth is switched off."); }));
  // A snapshot of how many calls were recorded, so that only registrations made after power
  // returns are counted.
  const auto registered = bluez.calls().size();
  bluez.set_powered(true);
  // Back on: the objects are handed to BlueZ again.
  EXPECT_TRUE(eventually([&] {
    auto calls = bluez.calls();
    // Exactly one RegisterAdvertisement after the snapshot shows the objects were handed over
    // again once, not repeatedly.
    return std::count_if(calls.begin() + registered, calls.end(),
                         [](auto& c) { return c.rfind("RegisterAdvertisement", 0) == 0; }) == 1;
  }));
  EXPECT_EQ(radio.support(), Support::ready());
  bluez.remove_adapter();
  EXPECT_TRUE(eventually([&] { return radio.support() == Support::unavailable("The Bluetooth radio is restarting."); }));
  radio.stop();
}

// A missing adapter and a BlueZ that denies every call both still let start succeed. Only the
// reported support differs.
TEST_F(BluezNearbyTest, NoAdapterOrNoAccessIsNoFailure) {
  bluez.with([](auto& s) { s.adapter = false; });
  {
    // The first radio is scoped so it is destroyed before refuse is set and a second radio starts.
    lx::BluezNearby radio;
    ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [](auto) { return true; }));
    EXPECT_TRUE(eventually(
        [&] { return radio.support() == Support::unavailable("This computer has no Bluetooth Low Energy radio."); }));
  }
  bluez.with([](auto& s) { s.refuse = true; });
  lx::BluezNearby radio;
  ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [](auto) { return true; }));
  // With every call refused, support turns into a Permission kind titled Bluetooth.
  EXPECT_TRUE(eventually([&] { return radio.support().kind == Support::Kind::Permission; }));
  EXPECT_EQ(radio.support().title, "Bluetooth");
}

TEST_F(BluezNearbyTest, ABluezThatSaysNothingIsAskedAgain) {
  // The first object listing goes unanswered, so the service must time out or retry before it
  // learns the adapter state.
  bluez.with([](auto& s) { s.silent_once = true; });
  lx::BluezNearby radio;
  ASSERT_TRUE(radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [](auto) { return true; }));
  // Right after start, before any answer, support reads as not having heard from BlueZ.
  EXPECT_EQ(radio.support(), Support::unavailable("The Bluetooth radio has not said anything yet."));
  // The 20-second limit leaves room for the unanswered listing to time out and a second one to
  // succeed.
  EXPECT_TRUE(eventually([&] { return radio.support() == Support::ready(); }, std::chrono::seconds(20)));
}

// This test uses no fixture: the bus address points at a socket that does not exist, so start
// fails with an error instead of reporting support.
TEST(BluezNearby, WithoutASystemBusStartFails) {
  EnvVar system{"DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus")};
  lx::BluezNearby radio;
  auto started = radio.start(beacon_of(kMine, "Me", "10.0.0.1:1"), [](auto) { return true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "the Bluetooth managers could not be made");
}

}  // namespace
