/*
 * Maps the portal's colour-scheme number to a light or dark preference, and checks that the query
 * follows a fake desktop portal on a private session bus as its answer changes. The portal reads
 * its reply from an atomic on each call, so a query that reused an earlier answer would fail the
 * later expectations.
 */
#include "platform/linux/appearance.h"

#include <atomic>

#include "support/env_var.h"
#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

// Introspection for the fake portal: only Settings.Read, taking a namespace and a key and giving
// back a variant.
constexpr const char* kSettingsXml = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
</interface></node>)";

// 1 gives dark (false) and 2 gives light (true); 0 and a value out of range such as 7 give no
// answer.
TEST(Appearance, ColourSchemeValues) {
  EXPECT_EQ(lx::light_from_color_scheme(0), std::nullopt);
  EXPECT_EQ(lx::light_from_color_scheme(1), false);
  EXPECT_EQ(lx::light_from_color_scheme(2), true);
  EXPECT_EQ(lx::light_from_color_scheme(7), std::nullopt);
}

TEST(Appearance, FollowsThePortalAsItFlips) {
  PrivateBus bus;
  marrowvane_test::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Asked before the portal is registered: a missing service yields no answer rather than an
  // error.
  EXPECT_EQ(lx::system_prefers_light(), std::nullopt) << "no portal on the bus";
  std::atomic<uint32_t> scheme{2};
  std::atomic<bool> wrong_key{false};
  FakeService portal(bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kSettingsXml,
                     [&](const std::string&, GVariant* params) -> std::optional<FakeService::Reply> {
                       const char* ns = nullptr;
                       const char* key = nullptr;
                       g_variant_get(params, "(&s&s)", &ns, &key);
                       if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
                         wrong_key = true;
                         // A query for any other key is marked, so the final check shows the code
                         // asks only for appearance's color-scheme.
                         return FakeService::Reply{nullptr, -1, "org.freedesktop.portal.Error.NotFound"};
                       }
                       // Portals wrap the value in a second variant.
                       return FakeService::Reply{
                           g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme.load())))};
                     });
  EXPECT_EQ(lx::system_prefers_light(), true);
  scheme = 1;
  EXPECT_EQ(lx::system_prefers_light(), false);
  scheme = 0;
  EXPECT_EQ(lx::system_prefers_light(), std::nullopt);
  EXPECT_FALSE(wrong_key.load());
}

}  // namespace
