/*
 * Checks how parse_switches turns the arguments and an optional environment value into a command,
 * an optional value and a replacing flag, and the helpers built on its result: the core's socket
 * path, the relaunch arguments, the instance holder's note and the first log line. The last test
 * checks that panic messages name the thread they happen on.
 */
#include "app/switches.h"

#include <gtest/gtest.h>

#include "core/identity.h"

namespace marrowvane {
namespace {

using Args = std::vector<std::string>;

TEST(Switches, RoleAndPrecedence) {
  struct Case {
    Args args;
    std::optional<std::string_view> env;
    Command command;
    std::optional<std::string> value;
  };
  // The environment value makes a plain start headless unless it is "0", and an explicit role wins
  // over it; --connect outranks --headless and --report outranks --connect. A switch taking a
  // value keeps the next word even when it is empty, but not a following switch, as "--serve
  // --replacing" shows.
  const Case cases[] = {
      {{"mv"}, std::nullopt, Command::Window, std::nullopt},
      {{"mv", "--headless", "--connect"}, std::nullopt, Command::Connect, std::nullopt},
      {{"mv", "--headless", "--serve", "/s"}, std::nullopt, Command::Serve, "/s"},
      {{"mv", "--serve", "--replacing"}, std::nullopt, Command::Serve, std::nullopt},
      {{"mv", "--connect", ""}, std::nullopt, Command::Connect, ""},
      {{"mv", "--report"}, std::nullopt, Command::Report, std::nullopt},
      {{"mv", "--report", "/tmp/r.zip", "--connect"}, std::nullopt, Command::Report, "/tmp/r.zip"},
      {{"mv", "--remove-display-driver", "--install-display-driver"}, std::nullopt, Command::InstallDriver,
       std::nullopt},
      {{"mv", "--has-display-driver", "--before-uninstall"}, std::nullopt, Command::HasDriver, std::nullopt},
      {{"mv"}, "0", Command::Window, std::nullopt},
      {{"mv"}, "", Command::Headless, std::nullopt},
      {{"mv"}, "yes", Command::Headless, std::nullopt},
      {{"mv", "--serve"}, "0", Command::Serve, std::nullopt},
      // Questions and what is not understood: the first in the line decides, before any role.
      {{"mv", "--headless=1"}, std::nullopt, Command::NotUnderstood, "--headless=1"},
      {{"mv", "--serve", "--help"}, std::nullopt, Command::Help, std::nullopt},
      {{"mv", "--report", "-h", "-V"}, std::nullopt, Command::Version, std::nullopt},
      {{"mv", "--connect", "/s", "--connect", "/t"}, std::nullopt, Command::NotUnderstood, "/t"},
      {{"mv", "--replacing", "--bogus", "--help"}, std::nullopt, Command::NotUnderstood, "--bogus"},
      {{"mv", "-V", "--bogus"}, "1", Command::Version, std::nullopt},
      {{"mv", ""}, std::nullopt, Command::NotUnderstood, ""},
  };
  for (const auto& c : cases) {
    auto s = parse_switches(c.args, c.env);
    // The last argument tags each failure, which tells most cases apart.
    EXPECT_EQ(s.command, c.command) << c.args.back();
    EXPECT_EQ(s.value, c.value) << c.args.back();
  }
  // --replacing is kept as a flag beside the role, not as a role or a value.
  EXPECT_TRUE(parse_switches({"mv", "--replacing"}, std::nullopt).replacing);
}

TEST(Switches, SocketPathRelaunchAndNote) {
  // With a configuration folder the socket lies in it; without one it goes in the runtime folder
  // under a fixed name, and with no runtime folder, empty or absent, the path comes back empty.
  EXPECT_EQ(core_socket_path(std::filesystem::path("/c"), "/run/u"), "/c/core.sock");
  EXPECT_EQ(core_socket_path(std::nullopt, "/run/u"), "/run/u/marrowvane-core.sock");
  EXPECT_EQ(core_socket_path(std::nullopt, ""), "");
  EXPECT_EQ(core_socket_path(std::nullopt, std::nullopt), "");

  // The program's own name is dropped and --replacing is added at the end unless already present,
  // so relaunching twice never doubles it.
  EXPECT_EQ(relaunch_arguments({"mv", "--serve", "/s"}), (Args{"--serve", "/s", "--replacing"}));
  EXPECT_EQ(relaunch_arguments({"mv", "--replacing", "--headless"}), (Args{"--replacing", "--headless"}));
  EXPECT_EQ(relaunch_arguments({"mv"}), (Args{"--replacing"}));

  // A serve note without a path of its own names the socket path passed in; with --serve /x the
  // switch's path wins.
  EXPECT_EQ(role_note(parse_switches({"mv", "--serve"}, std::nullopt), "/c/core.sock"),
            instance::Holder::serve("/c/core.sock"));
  EXPECT_EQ(role_note(parse_switches({"mv", "--serve", "/x"}, std::nullopt), "/c"), instance::Holder::serve("/x"));
  // A present environment value, even an empty one, makes the note headless.
  EXPECT_EQ(role_note(parse_switches({"mv"}, ""), "/c"), instance::Holder::headless());
  EXPECT_EQ(role_note(parse_switches({"mv"}, std::nullopt), "/c"), instance::Holder::window());

  EXPECT_EQ(start_line("desk", "0123456789abcdef0123", std::filesystem::path("/c"), "standard error only"),
            "Marrowvane 0.1.13 starting as \"desk\" (" + std::string(marrowvane_core::identity::short_("0123456789abcdef0123")) +
                "), config at /c/config.json, log at standard error only");
}

}  // namespace
}  // namespace marrowvane

#include "app/logging.h"
#include "core/threads.h"

namespace marrowvane::logging {
namespace {

// The test's main thread is named 'main', a thread started through threads::spawn carries the name
// it was given, and a bare std::thread is 'unnamed'.
TEST(PanicLine, NamesTheThread) {
  EXPECT_EQ(panic_message("boom"), "thread 'main' panicked: boom");
  std::string named, unnamed;
  marrowvane_core::threads::spawn("marrowvane-core-apply", [&] { named = panic_message("x"); }).join();
  std::thread([&] { unnamed = panic_message("y"); }).join();
  EXPECT_EQ(named, "thread 'marrowvane-core-apply' panicked: x");
  EXPECT_EQ(unnamed, "thread 'unnamed' panicked: y");
  EXPECT_EQ(log_place(std::nullopt), "standard error only");
}

}  // namespace
}  // namespace marrowvane::logging
