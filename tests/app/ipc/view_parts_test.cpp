// The account, engine and facts parts of a View.
#include "app/ipc/view_parts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/ipc/helpers.h"
#include "core/json/json.h"

namespace marrowvane::ipc {
namespace {

namespace json = marrowvane_core::json;
namespace clock = marrowvane_core::clock;
using testing::error_of;
using testing::expect_form;

// A minimal device record with a fixed OS and app version, so records built from it differ only by
// id and name.
marrowvane_core::device::DeviceInfo device(std::string id, std::string name) {
  marrowvane_core::device::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.os = marrowvane_core::device::Os::Linux;
  d.app_version = "0.1.13";
  return d;
}

TEST(AccountPart, Forms) {
  // The default account is signed out, with no devices, no sync time and an empty missing list.
  expect_form(Account{}, R"({"state":"SignedOut","who":"","devices":0,"synced_ms":null,"error":null,"missing":[]})");
  expect_form(Account{AccountState::Unconfigured,
                      "",
                      0,
                      std::nullopt,
                      std::string("sign-in failed: timed out"),
                      {"MARROWVANE_FIREBASE_PROJECT_ID", "MARROWVANE_GOOGLE_CLIENT_ID"}},
              R"({"state":"Unconfigured","who":"","devices":0,"synced_ms":null,"error":"sign-in failed: timed out",)"
              R"("missing":["MARROWVANE_FIREBASE_PROJECT_ID","MARROWVANE_GOOGLE_CLIENT_ID"]})");
  expect_form(Account{AccountState::SignedIn, "a@example.net", 3, 1700000000000u, std::nullopt, {}},
              R"({"state":"SignedIn","who":"a@example.net","devices":3,"synced_ms":1700000000000,"error":null,)"
              R"("missing":[]})");
  // Optional keys may be missing; a one-key object with null is a bare name.
  EXPECT_EQ(*Account::deserialize(R"({"state":{"SignedIn":null},"who":"w","devices":1,"missing":[]})"),
            (Account{AccountState::SignedIn, "w", 1, std::nullopt, std::nullopt, {}}));
  // The positional form takes all six fields in order, with the state given as a bare name.
  EXPECT_EQ(Account::deserialize(R"(["SigningIn","",0,null,null,[]])")->state, AccountState::SigningIn);
  // who_for returns the first argument when it is non-empty, otherwise the second, and "Signed in"
  // when both are empty.
  EXPECT_EQ(Account::who_for("", ""), "Signed in");
  EXPECT_EQ(Account::who_for("", "Ada"), "Ada");
  EXPECT_EQ(Account::who_for("ada@example.net", "Ada"), "ada@example.net");
  EXPECT_EQ(*account_state_index("SigningIn"), AccountState::SigningIn);
}

TEST(AccountPart, Refusals) {
  // missing is required even when it would be empty.
  EXPECT_EQ(error_of<Account>(R"({"state":"SignedOut","who":"","devices":0})"), "missing field `missing`");
  EXPECT_EQ(error_of<Account>(R"({"state":"Signed","who":"","devices":0,"missing":[]})"),
            "unknown variant `Signed`, expected one of `Unconfigured`, `SignedOut`, `SigningIn`, `SignedIn`");
  // In object form, a state with no data accepts only null as its value.
  EXPECT_EQ(error_of<Account>(R"({"state":{"SignedIn":0},"who":"","devices":0,"missing":[]})"),
            "invalid type: integer `0`, expected unit");
  EXPECT_EQ(error_of<Account>(R"(["SignedOut","",0,null,null])"),
            "invalid length 5, expected struct Account with 6 elements");
  // The device count is unsigned, so -1 is out of range.
  EXPECT_EQ(error_of<Account>(R"({"state":"SignedOut","who":"","devices":-1,"missing":[]})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(AccountPart, SyncTimeFromTheMonotonicClock) {
  // The manual clock starts at a wall time of 1,700,000,000,000 ms. set_current makes synced_ms_at
  // use it until it is reset below.
  clock::ManualClock manual(1'700'000'000'000);
  clock::set_current(&manual);
  auto at = manual.now();
  manual.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(Account::synced_ms_at(at), 1'700'000'000'000u);  // wall moved with the monotonic clock
  // An instant 5 s in the future gives the current wall time, not 5000 ms past it.
  EXPECT_EQ(Account::synced_ms_at(manual.now() + std::chrono::seconds(5)), manual.wall_ms());
  manual.set_wall_ms(1000);
  // With the wall at 1000 ms and the sync 2500 ms ago, the result stops at 0 instead of wrapping.
  EXPECT_EQ(Account::synced_ms_at(at), 0u);  // more time since the sync than since the epoch
  // 400 ms ago against a wall of 1000 ms gives 1000 − 400 = 600.
  EXPECT_EQ(Account::synced_ms_at(manual.now() - std::chrono::milliseconds(400)), 600u);
  // Restores the default clock so later tests do not read the manual one.
  clock::set_current(nullptr);
}

TEST(EnginePart, Forms) {
  Engine e;
  e.local = device("self", "Here");
  std::string text = json::to_text(e);
  // The first 21 characters cover the two empty maps, so peers and known must be written first.
  EXPECT_EQ(text.substr(0, 21), R"({"peers":{},"known":{)");
  EXPECT_NE(
      text.find(R"(,"mode":"Local","controlled_by":null,"locked":false,"placed":[],"nudge":null,"recorded":null})"),
      std::string::npos);
  EXPECT_EQ(*Engine::deserialize(text), e);

  // Peers are given with b before a. They are still written a first, as a later check shows.
  e.peers = {{"b", device("b", "B")}, {"a", device("a", "A")}};
  e.known = e.peers;
  e.mode.kind = marrowvane_core::engine::Mode::Kind::Remote;
  e.mode.target = "a";
  e.mode.pos = {10.5, -3};
  e.controlled_by = "b";
  e.locked = true;
  e.placed = {{e.local, {0, 0}}, {device("a", "A"), {-1920, 40}}};
  marrowvane_core::engine::Nudge nudge;
  nudge.name = "Laptop";
  nudge.id = "c";
  e.nudge = nudge;
  marrowvane_core::hotkeys::Chord chord;
  chord.control = true;
  chord.key = marrowvane_core::keys::KeyCode::KeyK;
  e.recorded = chord;
  text = json::to_text(e);
  EXPECT_LT(text.find(R"("a":)"), text.find(R"("b":)"));
  // The mode position is written as floats, so -3 becomes -3.0.
  EXPECT_NE(text.find(R"("mode":{"Remote":{"target":"a","pos":{"x":10.5,"y":-3.0}}})"), std::string::npos);
  // The placement offset is written as integers, without a decimal part.
  EXPECT_NE(text.find(R"("offset":{"x":-1920,"y":40})"), std::string::npos);
  EXPECT_NE(text.find(R"("recorded":{"control":true,"key":"KeyK"})"), std::string::npos);
  EXPECT_EQ(*Engine::deserialize(text), e);
}

TEST(EnginePart, LenientAndRefused) {
  std::string local = json::to_text(device("self", "Here"));
  auto e = Engine::deserialize(R"({"peers":{},"known":{},"local":)" + local +
                               R"(,"mode":{"Local":null},"locked":false,"placed":[]})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->controlled_by || e->nudge || e->recorded);
  // locked has no default, so leaving it out is refused.
  EXPECT_EQ(error_of<Engine>(R"({"peers":{},"known":{},"local":)" + local + R"(,"mode":"Local","placed":[]})"),
            "missing field `locked`");
  // The eight-element array is refused, so the positional form needs all nine values.
  EXPECT_EQ(error_of<Engine>(R"([{},{},)" + local + R"(,"Local",null,false,[],null])"),
            "invalid length 8, expected struct Engine with 9 elements");
  EXPECT_EQ(error_of<Placed>(R"({"info":)" + local + "}"), "missing field `offset`");
  // 2147483648 is one past the largest i32.
  EXPECT_EQ(error_of<Placed>(R"({"info":)" + local + R"(,"offset":{"x":1,"y":2147483648}})"),
            "invalid value: integer `2147483648`, expected i32");
}

TEST(FactsPart, Forms) {
  expect_form(Facts::here(false, "Allow input in the desktop's settings."),
              R"({"os":"Linux","elevated":false,"permission_help":"Allow input in the desktop's settings."})");
  expect_form(Facts{marrowvane_core::device::Os::MacOs, std::nullopt, "h"},
              R"({"os":"MacOs","elevated":null,"permission_help":"h"})");
  // An OS name the reader does not know reads as Unknown instead of being refused. elevated may be
  // left out.
  EXPECT_EQ(Facts::deserialize(R"({"os":"Plan9","permission_help":""})")->os, marrowvane_core::device::Os::Unknown);
  EXPECT_EQ(error_of<Facts>(R"({"os":"Linux"})"), "missing field `permission_help`");
  // Only the 26-character start of the message is compared. A number where the name belongs is
  // refused.
  EXPECT_EQ(error_of<Facts>(R"({"os":7,"permission_help":""})").substr(0, 26), "invalid type: integer `7`,");
}

}  // namespace
}  // namespace marrowvane::ipc
