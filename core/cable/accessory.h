// Phones on USB as windows are shown them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::cable::accessory {

struct PluggedPhone {
  // What identifies the phone on USB.
  std::string serial;
  std::string name;

  // The status field "plugged_phones": a list in the order the cable layer reports them.
  static Result<std::vector<PluggedPhone>> deserialize(std::string_view text);
  bool operator==(const PluggedPhone&) const = default;
};

Status read_json(const json::Value& v, PluggedPhone& out);
void write_json(json::Writer& w, const PluggedPhone& p);

}  // namespace marrowvane_core::cable::accessory
