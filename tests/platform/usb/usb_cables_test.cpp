// Phones on USB against a fake host: which devices are offered and how they are named, the
// accessory switch's exact requests and failures, opening an accessory whose bulk endpoints then
// carry a cable link to the phone, and the pipe's transfers.
#include "platform/usb/usb_cables.h"

#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/locked.h"
#include "core/cable/transport.h"
#include "core/identity.h"
#include "platform/usb/usb_pipe.h"
#include "support/async_run.h"
#include "tests/platform/usb/fake_usb.h"

namespace marrowvane_platform::usb {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace cable = marrowvane_core::cable;
using marrowvane_test::ManualTime;
using marrowvane_test::start;

cable::Key new_key() {
  auto id = marrowvane_core::identity::Identity::generate();
  cable::Key k;
  std::copy(id.public_key().begin(), id.public_key().end(), k.begin());
  return k;
}

DeviceDescription phone(uint64_t id, std::optional<std::string> serial = "R58M", std::optional<std::string> product = "Galaxy S10") {
  DeviceDescription d;
  d.id = id;
  d.vendor = 0x04E8;
  d.product = 0x6860;
  d.interface_classes = {0xFF, 6};
  d.serial = std::move(serial);
  d.product_name = std::move(product);
  d.manufacturer = "Samsung";
  return d;
}

TEST(UsbDevices, WhichArePhonesAndWhatTheyAreCalled) {
  auto d = phone(1);
  EXPECT_TRUE(is_phone(d));
  EXPECT_FALSE(is_accessory(d));
  for (uint8_t cls : {3, 8, 9, 14}) {
    auto storage = d;
    storage.interface_classes.push_back(cls);
    EXPECT_FALSE(is_phone(storage)) << int(cls);
    auto whole = d;
    whole.device_class = cls;
    EXPECT_FALSE(is_phone(whole)) << int(cls);
  }
  auto other = d;
  other.vendor = 0x046D;  // a mouse maker
  EXPECT_FALSE(is_phone(other));
  for (uint16_t product : {0x2D00, 0x2D05}) {
    DeviceDescription acc;
    acc.vendor = 0x18D1;
    acc.product = product;
    EXPECT_TRUE(is_accessory(acc));
  }
  DeviceDescription not_acc;
  not_acc.vendor = 0x18D1;
  not_acc.product = 0x2D06;
  EXPECT_FALSE(is_accessory(not_acc));

  struct Case {
    std::optional<std::string> product, maker;
    std::string want;
  };
  const std::vector<Case> names = {
      {"  Pixel 7 ", "Google", "Pixel 7"},
      {std::nullopt, " Google\t", "Google"},
      {"   ", "Google", "A phone"},
      {std::nullopt, std::nullopt, "A phone"},
      // Outside text: control characters and invisible marks go, and the name stays short.
      {"Pixel\x07\xE2\x80\x8B" "7\xE2\x80\xAE", std::nullopt, "Pixel 7"},
      {std::string(300, 'x'), std::nullopt, std::string(64, 'x')},
  };
  for (const auto& c : names) {
    DeviceDescription n;
    n.product_name = c.product;
    n.manufacturer = c.maker;
    EXPECT_EQ(name_of(n), c.want);
  }
}

TEST(UsbDevices, StringsAreDecodedWithBadUnitsReplaced) {
  struct Case {
    std::vector<uint8_t> utf16le;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{'P', 0, 'i', 0, 'x', 0}, "Pix"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},        // a surrogate pair
      {{0x3D, 0xD8, 'a', 0}, "\xEF\xBF\xBD" "a"},            // a lone high surrogate
      {{0x00, 0xDE, 'a', 0}, "\xEF\xBF\xBD" "a"},            // a lone low surrogate
      {{'a', 0, 'b'}, "a\xEF\xBF\xBD"},                      // an odd byte at the end
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_of(c.utf16le), c.want);
}

TEST(UsbDevices, TheConfigurationWalkFindsTheFirstInterfaceWithBothBulkEndpoints) {
  auto found = bulk_pair(accessory_configuration());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (BulkPair{1, 0x81, 0x01}));
  auto only_in = accessory_configuration();
  only_in.resize(9 + 9 + 7);
  auto none = bulk_pair(only_in);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Truncated, or a zero length that would walk in place forever.
  auto cut = accessory_configuration();
  cut.resize(30);
  EXPECT_EQ(bulk_pair(cut).error().message(), "a descriptor runs past the end");
  auto zero = accessory_configuration();
  zero[9] = 0;
  EXPECT_EQ(bulk_pair(zero).error().message(), "a descriptor of length 0");
  EXPECT_EQ(bulk_pair(std::vector<uint8_t>{9}).error().message(), "a descriptor runs past the end");
}

// The service on a fake host, on the test's own runtime.
class UsbCablesTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  cable::Cables ours{new_key()};
  marrowvane_core::async::SharedPtr<std::set<std::string>> remembered =
      std::make_shared<marrowvane_core::async::Shared<std::set<std::string>>>();
  std::mutex mu;
  std::vector<CableEvent> events;
  std::shared_ptr<UsbCables> service = std::make_shared<UsbCables>(host);

  void SetUp() override {
    auto started = service->start(ctx.get_executor(), ours, "Desk", remembered, [this](CableEvent e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    });
    ASSERT_TRUE(started) << started.error().chain();
    // The devices present at the start are listed first; the tests plug theirs after.
    ASSERT_TRUE(until([&] { return host->lists() == 1; }));
    for (int i = 0; i < 10; ++i) until([] { return true; });
  }
  // Runs the service's tasks until the condition holds (blocking calls finish on the pool).
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      ctx.restart();
      ctx.poll();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<CableEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  template <class E>
  std::vector<E> seen_as() {
    std::vector<E> out;
    for (auto& e : seen())
      if (auto* v = std::get_if<E>(&e.value)) out.push_back(*v);
    return out;
  }
  std::optional<std::vector<PluggedPhone>> last_plugged() {
    auto all = seen_as<CableEvent::Plugged>();
    if (all.empty()) return std::nullopt;
    return all.back().phones;
  }
};

std::vector<uint8_t> with_zero(std::string_view s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

TEST_F(UsbCablesTest, AChosenPhoneIsSwitchedOpenedAndRemembered) {
  auto before = std::make_shared<FakeDevice>();
  auto accessory = std::make_shared<FakeDevice>();
  accessory->configurations = {accessory_configuration(2), accessory_configuration(1)};
  DeviceDescription acc;
  acc.id = 2;
  acc.vendor = 0x18D1;
  acc.product = 0x2D01;
  acc.serial = "R58M";
  acc.product_name = "Galaxy S10";
  host->plug(phone(1), before);
  ASSERT_TRUE(until([&] { return last_plugged() && last_plugged()->size() == 1; }));
  EXPECT_EQ(last_plugged()->at(0), (PluggedPhone{"R58M", "Galaxy S10"}));

  service->use_cable("not plugged");
  service->use_cable("R58M");
  ASSERT_TRUE(until([&] { return before->requests().size() == 8 && last_plugged() == std::vector<PluggedPhone>{}; }));
  // The phone's end runs its own cable link over the endpoints' far side.
  cable::Key phone_key = new_key();
  cable::Cables theirs(phone_key);
  auto end = std::make_unique<PhoneEnd>(accessory->in, accessory->out);
  auto* phone_end = end.get();
  bool phone_done = false;
  asio::co_spawn(ctx, cable::pump_cable(theirs, std::move(end), theirs.take_number()),
                 [&](std::exception_ptr) { phone_done = true; });
  // Told to start, the phone leaves the bus and comes back as an accessory.
  host->pull(1);
  host->plug(acc, accessory);
  ASSERT_TRUE(until([&] { return !seen_as<CableEvent::Failed>().empty() || accessory->claimed().size() == 1; }));
  ASSERT_TRUE(seen_as<CableEvent::Failed>().empty());
  const std::vector<ControlRequest> want = {
      {0xC0, 51, 0, 0, {}},
      {0x40, 52, 0, 0, with_zero("Marrowvane")},
      {0x40, 52, 0, 1, with_zero("Marrowvane")},
      {0x40, 52, 0, 2, with_zero("Marrowvane, over the cable")},
      {0x40, 52, 0, 3, with_zero(MARROWVANE_VERSION)},
      {0x40, 52, 0, 4, with_zero("https://marrowvane.example/#download")},
      {0x40, 52, 0, 5, with_zero("Desk")},
      {0x40, 53, 0, 0, {}},
  };
  EXPECT_EQ(before->requests(), want);
  EXPECT_EQ(before->timeouts(), std::vector<std::chrono::milliseconds>(8, 1s));
  EXPECT_EQ(last_plugged(), std::vector<PluggedPhone>{});
  EXPECT_EQ(accessory->claimed(), std::vector<uint8_t>{1});
  EXPECT_TRUE(accessory->requests().empty());

  ASSERT_TRUE(until([&] { return !seen_as<CableEvent::Remember>().empty(); }));
  EXPECT_EQ(seen_as<CableEvent::Remember>().at(0).serial, "R58M");
  EXPECT_EQ(ours.addr_of(phone_key), cable::address_of(1));
  EXPECT_TRUE(theirs.addr_of(ours.key()).has_value());
  EXPECT_EQ(accessory->in->submitted(), kReadsInFlight);

  // Pulled out: the transfers fail and the cable goes at this end.
  accessory->in->pull();
  accessory->out->pull();
  ASSERT_TRUE(until([&] { return !ours.addr_of(phone_key); }));
  phone_end->close();
  ASSERT_TRUE(until([&] { return phone_done; }));
}

TEST_F(UsbCablesTest, ARememberedPhoneIsSwitchedUnaskedAndAFailedOneIsOfferedAgain) {
  remembered->write()->insert("R58M");
  auto dev = std::make_shared<FakeDevice>();
  dev->protocol = {1};  // one byte: no accessory protocol
  host->plug(phone(1), dev);
  ASSERT_TRUE(until([&] { return !seen_as<CableEvent::Failed>().empty() && last_plugged(); }));
  auto failed = seen_as<CableEvent::Failed>().at(0);
  EXPECT_EQ(failed.name, "Galaxy S10");
  EXPECT_EQ(failed.why, "it does not speak the accessory protocol");
  EXPECT_EQ(dev->requests().size(), 1u);
  EXPECT_EQ(last_plugged(), (std::vector<PluggedPhone>{{"R58M", "Galaxy S10"}}));

  // A phone that refuses the third string gets no more strings and no start.
  auto refusing = std::make_shared<FakeDevice>();
  refusing->refuse_string = 2;
  host->plug(phone(3, "B", "Pixel"), refusing);
  ASSERT_TRUE(until([&] { return last_plugged() && last_plugged()->size() == 2; }));
  service->use_cable("B");
  // Failed, then offered again: the third list.
  ASSERT_TRUE(until([&] { return seen_as<CableEvent::Failed>().size() == 2 && seen_as<CableEvent::Plugged>().size() == 3; }));
  EXPECT_EQ(seen_as<CableEvent::Failed>().at(1).why, "it would not take the accessory's strings (LIBUSB_ERROR_PIPE)");
  EXPECT_EQ(refusing->requests().size(), 4u);

  // Unplugging an offered phone sends the list without it; another device sends nothing.
  host->pull(99);
  host->pull(3);
  ASSERT_TRUE(until([&] { return seen_as<CableEvent::Plugged>().size() == 4; }));
  EXPECT_EQ(last_plugged(), (std::vector<PluggedPhone>{{"R58M", "Galaxy S10"}}));
}

TEST_F(UsbCablesTest, PhonesAreListedByNameThenSerialAndNoSerialIsNeverSwitchedUnasked) {
  remembered->write()->insert("");
  host->plug(phone(1, "Z", "Pixel"), std::make_shared<FakeDevice>());
  host->plug(phone(2, std::nullopt, "Pixel"), std::make_shared<FakeDevice>());
  auto galaxy = std::make_shared<FakeDevice>();
  host->plug(phone(3, "A", "Galaxy"), galaxy);
  host->plug(phone(3, "A", "Galaxy"), galaxy);  // reported twice: one list for it
  ASSERT_TRUE(until([&] { return seen_as<CableEvent::Plugged>().size() == 3; }));
  EXPECT_EQ(last_plugged(), (std::vector<PluggedPhone>{{"A", "Galaxy"}, {"", "Pixel"}, {"Z", "Pixel"}}));
  // Pulled and plugged again, it is a new arrival.
  host->pull(3);
  host->plug(phone(3, "A", "Galaxy"), galaxy);
  ASSERT_TRUE(until([&] { return seen_as<CableEvent::Plugged>().size() == 5; }));
  EXPECT_EQ(last_plugged()->size(), 3u);
}

TEST_F(UsbCablesTest, ARememberedPhoneReportedTwiceIsSwitchedOnce) {
  remembered->write()->insert("R58M");
  auto dev = std::make_shared<FakeDevice>();
  host->plug(phone(1), dev);
  host->plug(phone(1), dev);  // as when it is both listed and reported at the start
  ASSERT_TRUE(until([&] { return dev->requests().size() >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dev->requests().size(), 8u);
}

TEST_F(UsbCablesTest, AnAccessoryThatCannotBeOpenedIsReported) {
  auto accessory = std::make_shared<FakeDevice>();
  accessory->configurations = {accessory_configuration(1)};
  accessory->active = 3;
  DeviceDescription acc;
  acc.id = 5;
  acc.vendor = 0x18D1;
  acc.product = 0x2D00;
  host->plug(acc, accessory);
  ASSERT_TRUE(until([&] { return !seen_as<CableEvent::Failed>().empty(); }));
  auto failed = seen_as<CableEvent::Failed>().at(0);
  EXPECT_EQ(failed.name, "A phone");
  EXPECT_EQ(failed.why, "reading its configuration: no configuration descriptor of value 3");

  auto flat = std::make_shared<FakeDevice>();
  flat->configurations = {accessory_configuration(1)};
  flat->in = std::make_shared<FakeBulk>(true, 0);
  acc.id = 6;
  host->plug(acc, flat);
  ASSERT_TRUE(until([&] { return seen_as<CableEvent::Failed>().size() == 2; }));
  EXPECT_EQ(seen_as<CableEvent::Failed>().at(1).why, "its endpoint in: its packet size is 0");
}

TEST(UsbHello, AFarEndSilentFor61SecondsIsForgottenAndItsCableStays) {
  asio::io_context ctx;
  ManualTime time;
  cable::Cables cables(new_key());
  std::vector<CableEvent> events;
  auto watch = start(ctx, [](cable::Cables c, std::vector<CableEvent>& out) -> marrowvane_core::async::Task<bool> {
    co_await watch_hello("S1", 1, c, [&](CableEvent e) { out.push_back(std::move(e)); });
    co_return true;
  }(cables, events));
  time.advance(ctx, 60s);
  EXPECT_TRUE(events.empty());
  time.advance(ctx, 1s);
  ASSERT_TRUE(watch.done());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CableEvent::Forget>(events[0].value).serial, "S1");
}

// The pipe alone, against fake endpoints.
TEST(UsbPipe, WritesGoOutAtOnceAndReadsHandOutPacketsInPieces) {
  asio::io_context ctx;
  auto in = std::make_shared<FakeBulk>(true), out = std::make_shared<FakeBulk>(false);
  auto pipe = usb_pipe(nullptr, in, out);
  EXPECT_EQ(in->submitted(), kReadsInFlight);

  struct Case {
    size_t size, taken;
    std::vector<size_t> transfers;
  };
  const std::vector<Case> writes = {{16384, 16384, {16384, 0}}, {100, 100, {100}}, {20000, 16384, {16384, 0}}, {512, 512, {512, 0}}};
  for (const auto& w : writes) {
    size_t before = out->sent().size();
    std::vector<uint8_t> bytes(w.size, 7);
    auto r = start(ctx, pipe->write_some(bytes));
    ASSERT_TRUE(r.done() && r.get());
    EXPECT_EQ(*r.get(), w.taken);
    std::vector<size_t> sizes;
    auto sent = out->sent();
    for (size_t i = before; i < sent.size(); ++i) sizes.push_back(sent[i].size());
    EXPECT_EQ(sizes, w.transfers) << w.size;
  }

  // A zero-length packet is no end; a small buffer takes part of a packet and the rest waits.
  in->feed({});
  in->feed({1, 2, 3, 4, 5});
  std::vector<uint8_t> small(2);
  for (std::vector<uint8_t> want : {std::vector<uint8_t>{1, 2}, {3, 4}, {5}}) {
    auto r = start(ctx, pipe->read_some(small));
    ASSERT_TRUE(r.done() && r.get());
    EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + static_cast<ptrdiff_t>(*r.get())), want);
  }
  // A read waits for the phone; pulling the cable fails it.
  auto waiting = start(ctx, pipe->read_some(small));
  EXPECT_FALSE(waiting.done());
  in->pull();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waiting.done());
  ASSERT_FALSE(waiting.get());
  EXPECT_EQ(waiting.get().error().message(), "LIBUSB_ERROR_NO_DEVICE");
  // A write goes out before it returns; the next one fails with the error of the one before.
  out->pull();
  auto taken = start(ctx, pipe->write_some(small));
  ASSERT_TRUE(taken.done() && taken.get());
  auto w = start(ctx, pipe->write_some(small));
  ASSERT_TRUE(w.done());
  ASSERT_FALSE(w.get());
  EXPECT_EQ(w.get().error().message(), "LIBUSB_ERROR_NO_DEVICE");
}

// libusb starts here even without a USB host: it lists nothing and takes hot-plug reports.
TEST(UsbCablesOnLibusb, StartsAndWatches) {
  asio::io_context ctx;
  auto service = libusb_cables();
  if (!service) GTEST_SKIP() << "libusb did not start";
  cable::Cables cables(new_key());
  auto remembered = std::make_shared<marrowvane_core::async::Shared<std::set<std::string>>>();
  EXPECT_EQ(service->start({}, cables, "Desk", remembered, [](CableEvent) {}).error().message(),
            "no runtime to watch USB on");
  auto started = service->start(ctx.get_executor(), cables, "Desk", remembered, [](CableEvent) {});
  EXPECT_TRUE(started) << started.error().chain();
  for (int i = 0; i < 50; ++i) {
    ctx.restart();
    ctx.poll();
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace
}  // namespace marrowvane_platform::usb
