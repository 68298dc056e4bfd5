// The records and choices nested in the core's Status: the clipboard history and transfer
// notices, the screen and cable states, the input asks, notes and update state, and the
// routing, port-forward and report states. Each has a JSON reader and writer; the JSON forms
// follow one set of rules (compact objects in declaration order, choices by name, object or
// array form on reading).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/protocol/input.h"
#include "core/proxy/snapshot.h"
#include "core/rows.h"
#include "core/update.h"
#include "core/video/plan.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane::ipc {

namespace mc = ::marrowvane_core;
namespace fs = std::filesystem;

// ---- Connections ----

// A connection that was turned away: [name, refusal, when].
struct AuthFailure {
  std::string name;
  mc::rows::Refusal refusal;
  uint64_t at_ms = 0;
  bool operator==(const AuthFailure&) const = default;
};

// ---- Clipboard and transfers ----

// How the transfer of one clipboard copy stands.
struct TransferState {
  enum class Kind : uint8_t { offered, moving, done, failed, skipped };
  Kind kind = Kind::offered;
  // failed and skipped: the text to show.
  std::string why;

  static TransferState failed(std::string why) { return {Kind::failed, std::move(why)}; }
  static TransferState skipped(std::string why) { return {Kind::skipped, std::move(why)}; }
  // For log lines: Offered, Moving, Done, Failed("why"), Skipped("why"); the alternate form
  // puts the quoted text on a line of its own.
  std::string readable(bool alternate = false) const;
  bool operator==(const TransferState&) const = default;
};

enum class ClipDirection : uint8_t { out, in };

// One entry of the clipboard history.
struct ClipEntry {
  uint64_t id = 0;
  uint64_t when_ms = 0;
  ClipDirection direction = ClipDirection::out;
  std::string peer;
  std::string peer_name;
  std::string what;
  std::string detail;
  TransferState state;
  bool can_copy = false;
  bool operator==(const ClipEntry&) const = default;
};

// Files that arrived but could not be put where they belong.
struct Unsaved {
  // Where they are kept instead; any bytes, shown with U+FFFD for what is not UTF-8.
  fs::path dir;
  std::string line;
  uint64_t since_ms = 0;
  bool operator==(const Unsaved&) const = default;
};

// The failure of the last action the user asked for, tagged with the action.
struct ActionError {
  enum class Kind : uint8_t { forget, invite, distrusted, save };
  Kind kind = Kind::forget;
  std::string text;
  bool operator==(const ActionError&) const = default;
};

// ---- Screens, cables and watching ----

// Whether this computer can send a picture of its screens.
struct Capture {
  enum class Kind : uint8_t { Ready, PermissionMissing, Unsupported };
  Kind kind = Kind::Unsupported;
  // PermissionMissing: the permission's name and where to grant it.
  std::string name;
  std::string help;
  // Unsupported: why.
  std::string text = "Not checked yet.";

  static Capture ready() { return {Kind::Ready, {}, {}, {}}; }
  static Capture permission_missing(std::string name, std::string help) {
    return {Kind::PermissionMissing, std::move(name), std::move(help), {}};
  }
  static Capture unsupported(std::string text) { return {Kind::Unsupported, {}, {}, std::move(text)}; }
  bool operator==(const Capture&) const = default;
};

// Whether this computer can show or make a screen; Unsupported with the reason.
struct Readiness {
  enum class Kind : uint8_t { Ready, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string reason = "Not checked yet.";

  static Readiness ready() { return {Kind::Ready, {}}; }
  static Readiness unsupported(std::string reason) { return {Kind::Unsupported, std::move(reason)}; }
  bool operator==(const Readiness&) const = default;
};

// The display driver that comes beside the application, offered for installing.
struct DriverOffer {
  std::optional<std::string> installed;
  std::string beside;
  bool restart = false;
  bool operator==(const DriverOffer&) const = default;
};

// The last phone whose cable could not be used.
struct CableFailure {
  std::string name;
  std::string why;
  bool operator==(const CableFailure&) const = default;
};

// The plan of one screen stream: the video host's own.
using MirrorPlan = mc::video::MirrorPlan;
using mc::video::read_json;
using mc::video::write_json;

// The sender's timing report of a stream.
struct SourceTiming {
  std::optional<uint16_t> capture_ms;
  std::optional<uint16_t> send_ms;
  uint32_t bitrate_kbps = 0;
  uint8_t fps = 0;
  bool operator==(const SourceTiming&) const = default;
};

// The stream this computer decodes.
struct Incoming {
  uint64_t stream = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string codec;
  bool operator==(const Incoming&) const = default;
};

// The screen of another computer that this one watches.
struct Watching {
  std::string peer;
  uint32_t monitor = 0;
  std::optional<MirrorPlan> plan;
  uint64_t dropped = 0;
  // Written as null when not finite, since such a point would not read back.
  std::optional<mc::protocol::Point> pointer;
  std::optional<SourceTiming> source;
  std::optional<Incoming> decode;
  bool extended = false;
  bool relayed = false;
  bool blackout = false;
  std::optional<std::string> blackout_note;
  bool operator==(const Watching&) const = default;
};

// One screen of this computer being sent: [peer, screen, plan].
struct MirrorEntry {
  std::string peer;
  uint32_t screen = 0;
  MirrorPlan plan;
  bool operator==(const MirrorEntry&) const = default;
};

// ---- Input asks, presence, notes and updates ----

// An ask to a phone to let this computer's mouse and keyboard work on it.
struct InputAsk {
  uint64_t asked_ms = 0;
  std::optional<std::string> refused;
  bool operator==(const InputAsk&) const = default;
};

// Discovery over Bluetooth LE.
struct BluetoothState {
  enum class Kind : uint8_t { Ready, Off, Unavailable };
  Kind kind = Kind::Off;
  // Unavailable: why.
  std::string reason;
  bool operator==(const BluetoothState&) const = default;
};

// What is in front on another computer's screen.
using Showing = mc::protocol::DeskShowing;

// A notification a phone sent.
struct Note {
  std::string from;
  std::string phone;
  std::string key;
  std::string app;
  std::string title;
  std::string body;
  uint64_t when_ms = 0;
  bool can_reply = false;
  std::optional<std::string> icon;
  bool operator==(const Note&) const = default;
};

// The state of this computer's own update.
struct State {
  enum class Kind : uint8_t { Current, Found, Ready, Working, Failed };
  Kind kind = Kind::Current;
  // Found and Ready.
  mc::update::Available available;
  // Found.
  std::optional<std::string> blocked;
  std::optional<std::string> by_hand;
  // Ready: the downloaded file; shown with U+FFFD for what is not UTF-8.
  fs::path file;
  // Working and Failed.
  std::string text;

  // "Current" 0 ... "Failed" 4; any other name fails listing the five.
  static mc::Result<Kind> variant_index(std::string_view name);
  bool operator==(const State&) const = default;
};

// ---- Routing, forwards and reports ----

// Whether the operating system's proxy setting points at the local proxy.
struct SystemProxy {
  enum class Kind : uint8_t { Off, On, Unsupported, Failed };
  Kind kind = Kind::Off;
  // Failed: the failure with its causes.
  std::string text;

  static mc::Result<Kind> variant_index(std::string_view name);
  bool operator==(const SystemProxy&) const = default;
};

// This computer's internet traffic going out through a peer.
struct Routing {
  std::string via;
  uint16_t port = 0;
  std::optional<std::string> error;
  mc::proxy::Snapshot stats;
  SystemProxy system_proxy;
  bool operator==(const Routing&) const = default;
};

// The running state of one port forward.
struct ForwardState {
  enum class Kind : uint8_t { Off, Waiting, Listening, Failed };
  Kind kind = Kind::Off;
  // Listening.
  mc::proxy::Snapshot stats;
  // Failed.
  std::string text;

  static mc::Result<Kind> variant_index(std::string_view name);
  bool operator==(const ForwardState&) const = default;
};

// The outcome of the latest report request.
struct ReportOutcome {
  enum class Kind : uint8_t { Writing, Saved, Failed, Sending, Sent, NotSent, Stopped };
  Kind kind = Kind::Writing;
  // Saved: the report file; shown with U+FFFD for what is not UTF-8.
  fs::path path;
  // Failed, Sent, NotSent.
  std::string text;
  // Sending: bytes sent so far and in all.
  uint64_t sent = 0;
  uint64_t total = 0;

  static mc::Result<Kind> variant_index(std::string_view name);
  bool operator==(const ReportOutcome&) const = default;
};

// ---- JSON forms ----

mc::Status read_json(const mc::json::Value& v, AuthFailure& out);
void write_json(mc::json::Writer& w, const AuthFailure& a);

mc::Status read_json(const mc::json::Value& v, TransferState& out);
void write_json(mc::json::Writer& w, const TransferState& t);
mc::Status read_json(const mc::json::Value& v, ClipDirection& out);
void write_json(mc::json::Writer& w, ClipDirection d);
mc::Status read_json(const mc::json::Value& v, ClipEntry& out);
void write_json(mc::json::Writer& w, const ClipEntry& e);
mc::Status read_json(const mc::json::Value& v, Unsaved& out);
void write_json(mc::json::Writer& w, const Unsaved& u);
mc::Status read_json(const mc::json::Value& v, ActionError& out);
void write_json(mc::json::Writer& w, const ActionError& e);

mc::Status read_json(const mc::json::Value& v, Capture& out);
void write_json(mc::json::Writer& w, const Capture& c);
mc::Status read_json(const mc::json::Value& v, Readiness& out);
void write_json(mc::json::Writer& w, const Readiness& r);
mc::Status read_json(const mc::json::Value& v, DriverOffer& out);
void write_json(mc::json::Writer& w, const DriverOffer& d);
mc::Status read_json(const mc::json::Value& v, CableFailure& out);
void write_json(mc::json::Writer& w, const CableFailure& c);
mc::Status read_json(const mc::json::Value& v, SourceTiming& out);
void write_json(mc::json::Writer& w, const SourceTiming& s);
mc::Status read_json(const mc::json::Value& v, Incoming& out);
void write_json(mc::json::Writer& w, const Incoming& i);
mc::Status read_json(const mc::json::Value& v, Watching& out);
void write_json(mc::json::Writer& w, const Watching& wt);
mc::Status read_json(const mc::json::Value& v, MirrorEntry& out);
void write_json(mc::json::Writer& w, const MirrorEntry& e);

mc::Status read_json(const mc::json::Value& v, InputAsk& out);
void write_json(mc::json::Writer& w, const InputAsk& a);
mc::Status read_json(const mc::json::Value& v, BluetoothState& out);
void write_json(mc::json::Writer& w, const BluetoothState& b);
mc::Status read_json(const mc::json::Value& v, Note& out);
void write_json(mc::json::Writer& w, const Note& n);
mc::Status read_json(const mc::json::Value& v, State& out);
void write_json(mc::json::Writer& w, const State& s);

mc::Status read_json(const mc::json::Value& v, SystemProxy& out);
void write_json(mc::json::Writer& w, const SystemProxy& p);
mc::Status read_json(const mc::json::Value& v, Routing& out);
void write_json(mc::json::Writer& w, const Routing& r);
mc::Status read_json(const mc::json::Value& v, ForwardState& out);
void write_json(mc::json::Writer& w, const ForwardState& f);
mc::Status read_json(const mc::json::Value& v, ReportOutcome& out);
void write_json(mc::json::Writer& w, const ReportOutcome& r);

// A point that is not finite is written as null: the reader refuses such a point.
void write_point(mc::json::Writer& w, const std::optional<mc::protocol::Point>& p);
// A path as text, with U+FFFD in place of bytes that are not UTF-8.
void write_path(mc::json::Writer& w, const fs::path& p);

}  // namespace marrowvane::ipc
