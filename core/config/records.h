// The records kept inside the settings: paired computers, watch window places, port forwards,
// notes about forgotten computers, and the three settings enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::config {

// The size of the desk this display offers when it is a screen for another computer.
enum class ScreenDesk : uint8_t { Sharpest, LargerText, MoreSpace };
// The picture of a screen shown here for another computer.
enum class ScreenMotion : uint8_t { Smooth, Sharp };
// The window's look.
enum class Appearance : uint8_t { System, Light, Dark };

std::string_view name(ScreenDesk v);
std::string_view name(ScreenMotion v);
std::string_view name(Appearance v);

// Strict readers: the written name, the variant's number, or {"name": null}. The settings
// readers fall back on the first value when these fail, so one odd value never makes the
// settings unreadable.
Status read_json(const json::Value& v, ScreenDesk& out);
Status read_json(const json::Value& v, ScreenMotion& out);
Status read_json(const json::Value& v, Appearance& out);
void write_json(json::Writer& w, ScreenDesk v);
void write_json(json::Writer& w, ScreenMotion v);
void write_json(json::Writer& w, Appearance v);

// A paired computer; its key in "paired" is the computer's id.
struct Paired {
  // Cleaned on reading, so the settings hold only names fit to show.
  std::string name;
  std::optional<std::string> relay;
  bool via_account = false;
  bool introduced = false;
  // Milliseconds since the Unix epoch; 0 when unknown.
  uint64_t since = 0;

  bool operator==(const Paired&) const = default;
};

// Where a watch window last stood; its key is watch_place_key(id, monitor).
struct WatchPlace {
  int32_t x = 0;
  int32_t y = 0;
  float w = 0;
  float h = 0;
  float scale = 1;

  // Whether every number is finite, so that the place can be written and read back.
  bool is_finite() const;
  bool operator==(const WatchPlace&) const = default;
};

// A port on this computer that leads through a peer to a host and port reached from there.
struct Forward {
  uint16_t local_port = 0;
  std::string peer;
  std::string host;
  uint16_t port = 0;
  bool enabled = true;

  bool operator==(const Forward&) const = default;
};

Status read_json(const json::Value& v, Paired& out);
void write_json(json::Writer& w, const Paired& p);
Status read_json(const json::Value& v, WatchPlace& out);
void write_json(json::Writer& w, const WatchPlace& p);
Status read_json(const json::Value& v, Forward& out);
void write_json(json::Writer& w, const Forward& f);

}  // namespace marrowvane_core::config

namespace marrowvane_core::net {

// What is remembered about a forgotten computer; its key in "forgotten_notes" is its id.
struct ForgettingNote {
  std::string name;
  // The computer the forgetting was heard from; none when it was made here.
  std::optional<std::string> by;
  bool undone = false;

  bool operator==(const ForgettingNote&) const = default;
};

Status read_json(const json::Value& v, ForgettingNote& out);
void write_json(json::Writer& w, const ForgettingNote& n);

}  // namespace marrowvane_core::net
