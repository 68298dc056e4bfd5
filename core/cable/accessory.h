// Phones on USB as windows are shown them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// The six identification strings a phone is sent as it is switched into accessory mode, by
// string index: maker, model, description, version, the download page (on the site this build
// was made for) and, as the serial, this computer's name.
std::vector<std::pair<uint16_t, std::string>> strings(std::string_view serial, std::string_view version);
// The download page's address: "https://{site}/#download".
std::string download_page();

Status read_json(const json::Value& v, PluggedPhone& out);
void write_json(json::Writer& w, const PluggedPhone& p);

}  // namespace marrowvane_core::cable::accessory
