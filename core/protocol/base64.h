// Standard base64 with "=" padding, decoded strictly: byte strings inside peer messages must
// have exactly one text, so nothing loose (white space, missing padding, stray bits) reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

std::string base64_encode(std::span<const uint8_t> bytes);
// Fails with the kind of fault and the offset in the text where it was found.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// A byte string as one JSON string of its base64 text.
void serialize_base64(json::Writer& w, std::span<const uint8_t> bytes);
Status deserialize_base64(const json::Value& v, std::vector<uint8_t>& out);

}  // namespace marrowvane_core::protocol
