/*
 * Tests how typed settings reach the configuration. Each change goes through the ConfigLink's edit
 * callback, which the Link fixture turns into one recorded snapshot per change, so the size of
 * `sent` counts the changes made. The tests cover trimming and a delayed commit for the name,
 * snapping back on blank or unparsable text, proxy port parsing, and the order in which several
 * edits go out.
 */
#include "app/ui/typed_settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace marrowvane::ui {
namespace {

namespace mc = marrowvane_core;

// The window's configuration and every change sent, as the core handle would keep them.
struct Link {
  mc::config::Config config;
  std::vector<mc::config::Config> sent;
  // The getter hands out the live config. The editor applies f and then appends a copy, so each
  // element of sent is the whole config as it stood right after one change.
  ConfigLink link{[this]() -> const mc::config::Config& { return config; },
                  [this](const std::function<void(mc::config::Config&)>& f) {
                    f(config);
                    sent.push_back(config);
                  }};
};

struct TypedSettings : ::testing::Test {
  TypedSettings() {
    l.config.device_name = "Desk";
    l.config.proxy_port = 1080;
    // Built after the fields are set, so every text starts equal to its stored value and nothing
    // is pending.
    edits = TypedEdits::from(l.config);
  }
  Link l;
  TypedEdits edits;
};

TEST_F(TypedSettings, NameIsTrimmedSentAfterThePauseAndNotAgain) {
  using namespace std::chrono_literals;
  const auto t = std::chrono::steady_clock::time_point{} + 10s;
  edits.name.text = "  Studio  ";
  edits.name_edited_at = t;
  // 499 ms after the edit is still too early; at exactly 500 ms the trimmed name goes out.
  EXPECT_FALSE(commit_name_after_pause(edits, l.link, t + 499ms));
  EXPECT_TRUE(l.sent.empty());
  EXPECT_TRUE(commit_name_after_pause(edits, l.link, t + 500ms));
  ASSERT_EQ(l.sent.size(), 1u);
  EXPECT_EQ(l.config.device_name, "Studio");
  // A later full commit sends nothing more, because the field now matches the stored name.
  commit_edits(edits, l.link);
  EXPECT_EQ(l.sent.size(), 1u);
  EXPECT_EQ(edits.name.text, "Studio");
  EXPECT_FALSE(edits.name.pending());
}

TEST_F(TypedSettings, EmptyNameSnapsBack) {
  edits.name.text = "   ";
  commit_edits(edits, l.link);
  EXPECT_TRUE(l.sent.empty());
  EXPECT_EQ(edits.name.text, "Desk");
}

TEST_F(TypedSettings, ProxyPorts) {
  struct Case {
    const char* typed;
    uint16_t configured;
  };
  // A text that is rejected (out of range, zero, negative, inner space, empty, a bare sign) leaves
  // the port at 1080, sends nothing and rewrites the field to "1080". Typing "1080" also sends
  // nothing, since it equals the stored value.
  const Case cases[] = {{"+08080", 8080}, {" 2000 ", 2000}, {"70000", 1080}, {"0", 1080},   {"-1", 1080},
                        {"80 80", 1080},  {"", 1080},       {"+", 1080},     {"1080", 1080}};
  for (const auto& c : cases) {
    // A fresh Link per case, so sent counts only this case's change.
    Link l2;
    l2.config.proxy_port = 1080;
    auto e = TypedEdits::from(l2.config);
    e.proxy_port.text = c.typed;
    commit_edits(e, l2.link);
    EXPECT_EQ(l2.config.proxy_port, c.configured) << c.typed;
    EXPECT_EQ(l2.sent.size(), c.configured == 1080 ? 0u : 1u) << c.typed;
    EXPECT_EQ(e.proxy_port.text, std::to_string(c.configured)) << c.typed;
  }
}

// Each changed field is sent as its own edit, in the order name, relay, port, enter command, exit
// command. sent[0] still holds the old relay. A blank relay is stored as empty, while the enter
// command keeps its trailing spaces.
TEST_F(TypedSettings, FiveChangesGoInOrder) {
  l.config.relay_url = "relay.example";
  edits = TypedEdits::from(l.config);
  edits.name.text = "Studio";
  edits.relay.text = "   ";
  edits.proxy_port.text = "9090";
  edits.enter_command.text = "say hi  ";
  edits.exit_command.text = "say bye";
  commit_edits(edits, l.link);
  ASSERT_EQ(l.sent.size(), 5u);
  EXPECT_EQ(l.sent[0].device_name, "Studio");
  EXPECT_EQ(l.sent[0].relay_url, "relay.example");
  EXPECT_EQ(l.sent[1].relay_url, "");
  EXPECT_EQ(l.sent[2].proxy_port, 9090);
  EXPECT_EQ(l.sent[3].enter_command, "say hi  ");
  EXPECT_EQ(l.sent[4].exit_command, "say bye");
  EXPECT_FALSE(edits.any_pending());
}

}  // namespace
}  // namespace marrowvane::ui
