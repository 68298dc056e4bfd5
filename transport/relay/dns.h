// The relay's DNS answers: TXT records at "_marrowvane.<key label>.<zone>" carrying the address
// record a computer published there (record.h). Only that name form is answered; other names in
// the zone get NXDOMAIN and names outside it REFUSED, so the relay is no open resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/relay/frames.h"

namespace marrowvane_transport::relay {

inline constexpr std::string_view kRecordLabel = "_marrowvane";
inline constexpr uint16_t kTxt = 16;

// The published record of a key, if the relay holds one.
using RecordLookup = std::function<std::optional<std::string>(const Key& key)>;

// The answer to one DNS query, or none when it does not deserve one (not a query, or too short
// to carry an id). `zone` is a lower-case name without the final dot.
std::optional<std::vector<uint8_t>> answer_dns(std::span<const uint8_t> query, std::string_view zone,
                                               const RecordLookup& lookup);

// The name a key's record is asked for under `zone`.
std::string record_name(const Key& key, std::string_view zone);

// A TXT query for `name` with this id, as a client asks it.
std::vector<uint8_t> txt_query(uint16_t id, std::string_view name);
// The text of the first TXT answer to query `id`, its strings joined; none for no answer.
std::optional<std::string> read_txt_answer(std::span<const uint8_t> response, uint16_t id);

}  // namespace marrowvane_transport::relay
