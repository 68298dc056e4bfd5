/*
 * Checks how cable events move through the runtime's settings and status, and how the runtime loop
 * starts the platform's phone-cable service. A remembered phone is held both in the shared set the
 * service reads and in the config. Only a forget that removes a phone, or a remember, writes
 * config.json. A forget that removes nothing is still published. A new cable failure replaces the
 * earlier one, and dismissing it or using a cable clears it. The service is started only when
 * there is a cable transport, and a service that fails to start is logged and marked not running.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/runtime/cables/cables.h"
#include "net/cables.h"
#include "core/log.h"
#include "app/runtime/start.h"
#include "core_fixture.h"
#include "start_folder.h"

namespace marrowvane::runtime::testing {
namespace {

namespace fs = std::filesystem;
using CablesTest = CoreFixture;

TEST_F(CablesTest, RememberedPhonesFollowTheCableAndOnlyARealForgetSaves) {
  // The view version is taken first: the forget below writes nothing, so only a higher version
  // shows that it was still published.
  const auto v0 = s->feed.view_version.load();
  update_config_for_cables(*s, {CableEvent::Forget{"P1"}});
  EXPECT_FALSE(fs::exists(folder / "config.json"));
  EXPECT_GT(s->feed.view_version.load(), v0);

  // Remembering puts the serial into the runtime's shared set and into the config together.
  update_config_for_cables(*s, {CableEvent::Remember{"P1"}});
  EXPECT_TRUE(s->cable_phones->read()->contains("P1"));
  EXPECT_TRUE(s->config.lock()->cable_phones.contains("P1"));
  // The file is deleted so that the next check can only pass if remembering an already remembered
  // phone saves again.
  fs::remove(folder / "config.json");
  // Remembered again: the same set, saved again.
  update_config_for_cables(*s, {CableEvent::Remember{"P1"}});
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  // The repeated remember leaves one entry: the set holds each serial once.
  EXPECT_EQ(s->cable_phones->read()->size(), 1u);

  update_config_for_cables(*s, {CableEvent::Forget{"P1"}});
  EXPECT_FALSE(s->config.lock()->cable_phones.contains("P1"));
  EXPECT_TRUE(s->cable_phones->read()->empty());
}

TEST_F(CablesTest, FailuresArePlacedReplacedAndCleared) {
  update_config_for_cables(*s, {CableEvent::Plugged{{{"P1", "Phone"}}}});
  EXPECT_EQ(s->feed.status.lock()->plugged_phones.size(), 1u);
  // Two failures in a row: the status keeps only the second one.
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "no access"}});
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "cable gone"}});
  EXPECT_EQ(s->feed.status.lock()->cable_failed, (ipc::CableFailure{"Phone", "cable gone"}));
  dismiss_cable_failure(*s);
  EXPECT_EQ(s->feed.status.lock()->cable_failed, std::nullopt);
  // A failure is placed again so that the next line can show that using a cable clears it too.
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "again"}});
  use_cable(*s, "P1");
  EXPECT_EQ(s->feed.status.lock()->cable_failed, std::nullopt);
  // Forgetting with nothing remembered still saves.
  forget_cable_phones(*s);
  EXPECT_TRUE(fs::exists(folder / "config.json"));
}

// The runtime loop started with a cable transport (or none) and the platform's phone-cable
// service played by the test.
class CableWatchTest : public LoopFixture {
 protected:
  // The service goes into the platform's facts before the loop starts; with transport false,
  // kit.config.cables stays unset.
  void start_with(std::shared_ptr<marrowvane_platform::PhoneCables> service, bool transport = true) {
    platform->script([&](auto& facts) { facts.phone_cables = std::move(service); });
    start([&](StartKit& kit) {
      if (transport)
        kit.config.cables = std::make_shared<marrowvane_net::CableTransport>(mc::cable::Cables(mc::cable::Key{}));
    });
  }
};

TEST_F(CableWatchTest, TheServiceStartsWithTheNameAndSetAndItsEventsReachTheSettings) {
  auto service = std::make_shared<marrowvane_platform::RecordingPhoneCables>();
  start_with(service);
  ASSERT_TRUE(service->started());
  EXPECT_EQ(service->name(), "Here");
  // The service holds the same pointer as s->cable_phones, not a copy, so the runtime's later
  // changes reach it.
  EXPECT_EQ(service->remembered(), s->cable_phones) << "the service reads the runtime's own set";
  EXPECT_TRUE(s->feed.status.lock()->cables_running);

  ASSERT_TRUE(service->report({CableEvent::Remember{"P1"}}));
  ASSERT_TRUE(service->report({CableEvent::Plugged{{{"P1", "Phone"}}}}));
  // Reported events are handled on the loop, so they reach the settings only once its tasks have
  // run.
  settle();
  EXPECT_TRUE(s->cable_phones->read()->contains("P1"));
  EXPECT_TRUE(s->config.lock()->cable_phones.contains("P1"));
  EXPECT_EQ(s->feed.status.lock()->plugged_phones.size(), 1u);

  // Using the cable clears a failure and asks the service to switch that phone.
  update_config_for_cables(*s, {CableEvent::Failed{"Phone", "no access"}});
  use_cable(*s, "P1");
  EXPECT_EQ(s->feed.status.lock()->cable_failed, std::nullopt);
  // use_cable both clears the failure and passes the serial on to the service's use.
  EXPECT_EQ(service->used(), std::vector<std::string>{"P1"});
}

TEST_F(CableWatchTest, AServiceThatFailsToStartIsWarnedAboutAndNotWatched) {
  mc::log::Capture logs;
  // A service built with an error fails its start with that error.
  auto failing = std::make_shared<marrowvane_platform::RecordingPhoneCables>(mc::Error("no USB access"));
  start_with(failing);
  bool warned = false;
  // Both the log target and the full message must match, so a different target or wording fails
  // the check.
  for (const auto& r : logs.records())
    warned |= r.target == "marrowvane::runtime::cables" &&
              r.message == "phones on a cable cannot be watched for: no USB access";
  EXPECT_TRUE(warned);
  EXPECT_FALSE(s->feed.status.lock()->cables_running);
}

TEST_F(CableWatchTest, WithoutACableTransportTheServiceIsNotStarted) {
  auto service = std::make_shared<marrowvane_platform::RecordingPhoneCables>();
  start_with(service, false);
  EXPECT_FALSE(service->started());
  EXPECT_FALSE(s->feed.status.lock()->cables_running);
}

}  // namespace
}  // namespace marrowvane::runtime::testing

namespace marrowvane::runtime::testing {
namespace {

// The cable transport is made at start-up only when the setting asks for phones by cable and the
// platform watches USB; it carries this computer's own key in its hellos.
TEST(CableTransportAtStart, MadeOnlyWhenTheSettingAndThePlatformAllowIt) {
  // All four combinations of the setting and the platform's service; only true and true should
  // yield a transport.
  for (bool setting : {true, false}) {
    for (bool service : {true, false}) {
      StartFolder at;
      if (service)
        at.platform->script([](auto& facts) { facts.phone_cables = std::make_shared<marrowvane_platform::RecordingPhoneCables>(); });
      mc::config::Config config;
      config.phones_by_cable = setting;
      auto [state, commands] = build_state(config, at.platform, false);
      auto kit = take_start_kit(*state);
      // The cast is null both when no transport was made and when the transport is of another
      // type.
      auto cables = std::dynamic_pointer_cast<marrowvane_net::CableTransport>(kit.config.cables);
      EXPECT_EQ(cables != nullptr, setting && service) << setting << service;
      // The transport's key must equal the public key of the kit's secret key, byte by byte.
      if (cables)
        EXPECT_TRUE(std::equal(cables->cables().key().begin(), cables->cables().key().end(),
                               kit.config.secret_key.public_key().begin()));
    }
  }
}

}  // namespace
}  // namespace marrowvane::runtime::testing
