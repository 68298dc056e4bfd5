// Choosing files through the desktop portal, against a fake portal on a private session bus:
// the chosen files come back as paths, a cancelled dialog gives none, and without a portal the
// caller hears so and can use another dialog.
#include "platform/linux/file_chooser.h"

#include "tests/platform/linux/fixtures.h"

namespace {

using namespace linux_test;
namespace lx = marrowvane_platform::linux_;
namespace fs = std::filesystem;

constexpr const char* kPortalXml = R"(<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

// A portal that answers OpenFile on the request object the caller's token names, with the
// given response code and URIs.
std::unique_ptr<FakeService> fake_portal(const std::string& address, uint32_t response, std::vector<std::string> uris) {
  // The handler is built before the service exists, yet it needs the service to learn the caller
  // and to emit; this cell is filled in after construction.
  auto portal = std::make_shared<FakeService*>(nullptr);
  auto service = std::make_unique<FakeService>(
      address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
      [portal, response, uris](const std::string&, GVariant* params) -> std::optional<FakeService::Reply> {
        // Child 2 of OpenFile's (ssa{sv}) parameters is the options dictionary.
        GVariant* options = g_variant_get_child_value(params, 2);
        const gchar* token = nullptr;
        // With no handle_token the request path ends in "none".
        std::string t = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "none";
        g_variant_unref(options);
        // Built with the same function the code under test uses, so both agree on which object the
        // Response comes from.
        const std::string path = lx::portal_request_path((*portal)->last_sender(), t);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        std::vector<const char*> list;
        for (const auto& u : uris) list.push_back(u.c_str());
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
        (*portal)->emit_at(path, "org.freedesktop.portal.Request", "Response",
                           g_variant_new("(ua{sv})", response, &results));
        // The reply's object path is the one the signal was just sent from.
        return FakeService::Reply{g_variant_new("(o)", path.c_str())};
      });
  *portal = service.get();
  return service;
}

TEST(PortalFileChooser, ChosenFilesComeBackAsPathsAndOnlyLocalOnes) {
  PrivateBus bus;
  EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Only local file URIs survive: the https URI, the one naming another host and the one with an
  // encoded NUL byte are dropped.
  auto portal = fake_portal(bus.address(), 0,
                            {"file:///tmp/a%20b.txt", "file:///home/u/%C3%A9t%C3%A9.png", "https://example.com/x",
                             "file://elsewhere/etc/passwd", "file:///tmp/cut%00here"});
  auto chosen = lx::portal_choose_files("Send files to Studio", "x11:1a00003");
  ASSERT_TRUE(chosen) << chosen.error().chain();
  // Percent escapes decode to raw bytes, so the UTF-8 sequences come back as é.
  EXPECT_EQ(*chosen, (std::vector<fs::path>{"/tmp/a b.txt", "/home/u/\u00e9t\u00e9.png"}));
  ASSERT_EQ(portal->calls().size(), 1u);
  const std::string call = portal->calls()[0];
  EXPECT_NE(call.find("OpenFile ('x11:1a00003', 'Send files to Studio'"), std::string::npos) << call;
  // The dialog is asked to allow choosing several files.
  EXPECT_NE(call.find("'multiple': <true>"), std::string::npos) << call;
}

TEST(PortalFileChooser, CancelledGivesNothingAndNoPortalIsAFailure) {
  PrivateBus bus;
  EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  {
    // Response code 1 is a cancelled dialog, so the URIs sent with it are ignored.
    auto portal = fake_portal(bus.address(), 1, {"file:///tmp/x"});
    auto chosen = lx::portal_choose_files("Send files to Studio", "");
    ASSERT_TRUE(chosen) << chosen.error().chain();
    EXPECT_TRUE(chosen->empty());
  }
  // Once the fake portal is destroyed its name has no owner, so the call fails instead of
  // returning an empty list.
  auto none = lx::portal_choose_files("Send files to Studio", "");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().chain().find("the desktop portal offers no file chooser"), std::string::npos)
      << none.error().chain();
}

// localhost counts as local, %2F and %25 decode, a short or non-hex escape is rejected, and so are
// another host, a URI without "//", an upper-case scheme and an empty string.
TEST(PortalFileChooser, FileUrisReadAsLocalPaths) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"file:///tmp/x.txt", fs::path("/tmp/x.txt")},
      {"file://localhost/tmp/x.txt", fs::path("/tmp/x.txt")},
      {"file:///a%2Fb", fs::path("/a/b")},
      {"file:///100%25", fs::path("/100%")},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file://host/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"FILE:///x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(lx::path_from_file_uri(uri), path) << uri;
  // The caller's unique name loses its leading colon and has its dot replaced by an underscore.
  EXPECT_EQ(lx::portal_request_path(":1.42", "tok"), "/org/freedesktop/portal/desktop/request/1_42/tok");
}

}  // namespace
