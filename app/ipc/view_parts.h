// The three parts of a View made only for windows: the user account, a copy of the input
// routing state, and a few facts about this computer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "core/engine/engine.h"
#include "core/error.h"
#include "core/hotkeys.h"
#include "core/layout.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane::ipc {

namespace mc = ::marrowvane_core;

// Where the account stands; kept as a small number in this order.
enum class AccountState : uint8_t { Unconfigured, SignedOut, SigningIn, SignedIn };

std::string_view name(AccountState s);
// "Unconfigured" ... "SignedIn"; any other name fails listing the four.
mc::Result<AccountState> account_state_index(std::string_view name);

struct Account {
  AccountState state = AccountState::SignedOut;
  std::string who;
  // Computers on the account as the last good sync counted them.
  uint64_t devices = 0;
  std::optional<uint64_t> synced_ms;
  std::optional<std::string> error;
  // The cloud project settings this program lacks.
  std::vector<std::string> missing;

  // How a signed-in person is named: the e-mail address, else the name, else "Signed in".
  static std::string who_for(std::string_view email, std::string_view name);
  // A sync at the monotonic instant `at` as wall-clock milliseconds, through the process's
  // clock: now minus the time since, 0 when that would lie before the epoch, and now for an
  // instant ahead of the clock.
  static uint64_t synced_ms_at(mc::clock::Instant at);

  static mc::Result<Account> deserialize(std::string_view text);
  bool operator==(const Account&) const = default;
};

// One computer with screens in the layout, and its place.
struct Placed {
  mc::device::DeviceInfo info;
  mc::layout::RawOffset offset;

  static mc::Result<Placed> deserialize(std::string_view text);
  bool operator==(const Placed&) const = default;
};

// A plain copy of the routing engine's state, for windows.
struct Engine {
  std::map<std::string, mc::device::DeviceInfo> peers;
  std::map<std::string, mc::device::DeviceInfo> known;
  mc::device::DeviceInfo local;
  mc::engine::Mode mode;
  std::optional<std::string> controlled_by;
  bool locked = false;
  // This computer first.
  std::vector<Placed> placed;
  std::optional<mc::engine::Nudge> nudge;
  // The chord recorded for a hotkey; carried in one view only.
  std::optional<mc::hotkeys::Chord> recorded;

  static mc::Result<Engine> deserialize(std::string_view text);
  bool operator==(const Engine& o) const;
};

struct Facts {
  mc::device::Os os = mc::device::Os::Unknown;
  // Whether the core runs with administrator rights; none where the question does not apply.
  std::optional<bool> elevated;
  // Where the user grants what input sharing needs.
  std::string permission_help;

  // This computer's facts: it reports itself as Linux.
  static Facts here(std::optional<bool> elevated, std::string permission_help);
  static mc::Result<Facts> deserialize(std::string_view text);
  bool operator==(const Facts&) const = default;
};

mc::Status read_json(const mc::json::Value& v, AccountState& out);
void write_json(mc::json::Writer& w, AccountState s);
mc::Status read_json(const mc::json::Value& v, Account& out);
void write_json(mc::json::Writer& w, const Account& a);
mc::Status read_json(const mc::json::Value& v, Placed& out);
void write_json(mc::json::Writer& w, const Placed& p);
mc::Status read_json(const mc::json::Value& v, Engine& out);
void write_json(mc::json::Writer& w, const Engine& e);
mc::Status read_json(const mc::json::Value& v, Facts& out);
void write_json(mc::json::Writer& w, const Facts& f);

}  // namespace marrowvane::ipc
