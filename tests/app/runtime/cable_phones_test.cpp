// A phone on a USB cable as the runtime meets it, on the fake USB host behind the real phone-cable
// service: chosen once by the user, switched and heard saying hello, it is saved in config.json;
// after a restart that reads the file, plugging it in again switches it without a question.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/runtime/cables/cables.h"
#include "app/runtime/start.h"
#include "core/cable/transport.h"
#include "core/identity.h"
#include "core_fixture.h"
#include "net/cables.h"
#include "platform/usb/usb_cables.h"
#include "tests/platform/usb/fake_usb.h"

namespace marrowvane::runtime::testing {
namespace {

using namespace std::chrono_literals;
namespace cable = marrowvane_core::cable;
namespace usb = marrowvane_platform::usb;
using usb::testing::FakeDevice;
using usb::testing::FakeHost;

constexpr const char* kSerial = "R58M";

usb::DeviceDescription phone(uint64_t id) {
  usb::DeviceDescription d;
  d.id = id;
  d.vendor = 0x04E8;
  d.product = 0x6860;
  d.interface_classes = {0xFF, 6};
  d.serial = kSerial;
  d.product_name = "Galaxy S10";
  return d;
}

usb::DeviceDescription accessory_of(uint64_t id) {
  usb::DeviceDescription d;
  d.id = id;
  d.vendor = 0x18D1;
  d.product = 0x2D01;
  d.serial = kSerial;
  d.product_name = "Galaxy S10";
  return d;
}

// The number of accessory requests a switch sends: version, six strings, start.
constexpr size_t kSwitchRequests = 8;

class CablePhonesTest : public LoopFixture {
 protected:
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<usb::UsbCables> service = std::make_shared<usb::UsbCables>(host);

  // The service's watch runs on the loop's task runtime: it ends before that runtime goes.
  void TearDown() override {
    service->stop();
    settle();
    LoopFixture::TearDown();
  }

  // Runs the loop's tasks until the condition holds; opening a device finishes on the pool.
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(CablePhonesTest, APhoneAcceptedOnceIsSavedAndSwitchedUnaskedAfterARestart) {
  platform->script([&](auto& facts) { facts.phone_cables = service; });
  std::shared_ptr<marrowvane_net::CableLinks> transport;
  start([&](StartKit& kit) {
    auto id = mc::identity::Identity::generate();
    cable::Key own{};
    std::copy(id.public_key().begin(), id.public_key().end(), own.begin());
    kit.config.cables = transport = std::make_shared<marrowvane_net::CableTransport>(cable::Cables(own));
  });
  ASSERT_TRUE(s->feed.status.lock()->cables_running);

  // Plugged in, the phone is offered and left alone until the user picks it.
  auto before = std::make_shared<FakeDevice>();
  host->plug(phone(1), before);
  ASSERT_TRUE(until([&] { return s->feed.status.lock()->plugged_phones.size() == 1; }));
  EXPECT_TRUE(before->requests().empty());
  use_cable(*s, kSerial);
  ASSERT_TRUE(until([&] { return before->requests().size() == kSwitchRequests; }));

  // Back as an accessory, its end of the cable says hello with its own key.
  auto accessory = std::make_shared<FakeDevice>();
  accessory->configurations = {usb::testing::accessory_configuration(1)};
  auto id = mc::identity::Identity::generate();
  cable::Key phone_key{};
  std::copy(id.public_key().begin(), id.public_key().end(), phone_key.begin());
  cable::Cables theirs(phone_key);
  auto end = std::make_unique<usb::testing::PhoneEnd>(accessory->in, accessory->out);
  auto* phone_end = end.get();
  bool phone_done = false;
  asio::co_spawn(context, cable::pump_cable(theirs, std::move(end), theirs.take_number()),
                 [&](std::exception_ptr) { phone_done = true; });
  host->pull(1);
  host->plug(accessory_of(2), accessory);
  ASSERT_TRUE(until([&] { return s->config.lock()->cable_phones.contains(kSerial); }));
  EXPECT_TRUE(transport->addr_of(phone_key).has_value());
  EXPECT_TRUE(s->cable_phones->read()->contains(kSerial));

  std::ifstream in(folder / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto saved = mc::config::Config::deserialize(text.str());
  ASSERT_TRUE(saved) << text.str();
  EXPECT_EQ(saved->cable_phones, std::set<std::string>{kSerial});

  // Pulled: the cable goes at both ends.
  accessory->in->pull();
  accessory->out->pull();
  host->pull(2);
  ASSERT_TRUE(until([&] { return !transport->addr_of(phone_key); }));
  phone_end->close();
  ASSERT_TRUE(until([&] { return phone_done; }));

  // The next run reads config.json; the phone plugged in again is switched without a question.
  // Its task runtime goes last: the service's tasks hold its strands.
  asio::io_context ctx_after;
  auto run_after = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      ctx_after.restart();
      ctx_after.poll();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  auto platform_after = std::make_shared<marrowvane_platform::MemoryPlatform>();
  auto host_after = std::make_shared<FakeHost>();
  auto service_after = std::make_shared<usb::UsbCables>(host_after);
  platform_after->script([&](auto& facts) { facts.phone_cables = service_after; });
  auto [after, after_commands] = build_state(*saved, platform_after, false);
  auto kit = take_start_kit(*after);
  auto watch = cables::start_cable_phones(*after, ctx_after.get_executor(), kit.config.cables);
  ASSERT_TRUE(watch);
  // Plugged in once the service has listed what was there at its start.
  ASSERT_TRUE(run_after([&] { return host_after->lists() == 1; }));
  auto again = std::make_shared<FakeDevice>();
  host_after->plug(phone(3), again);
  EXPECT_TRUE(run_after([&] { return again->requests().size() == kSwitchRequests; }))
      << again->requests().size() << " requests";
  EXPECT_TRUE(after->cable_phones->read()->contains(kSerial));
  service_after->stop();
  watch->abort();
  ctx_after.restart();
  ctx_after.poll();
}

}  // namespace
}  // namespace marrowvane::runtime::testing
