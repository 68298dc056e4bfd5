/*
 * Parses and formats hardware addresses and dotted IPv4 text, and reads and writes single ways to
 * wake as well as a device record's list of them through the project's JSON reader and writer.
 */
#include "core/wake.h"

#include <charconv>

#include "core/hex.h"
#include "core/json/json.h"

namespace marrowvane_core::wake {

namespace {

}  // namespace

Result<Mac> Mac::from_str(std::string_view text) {
  auto bad = [&] { return failf("{} is not a hardware address", text); };
  Mac mac;
  size_t pos = 0;
  for (size_t group = 0; group < 6; ++group) {
    if (group > 0) {
      if (pos >= text.size() || (text[pos] != ':' && text[pos] != '-')) return bad();
      ++pos;
    }
    // Each group needs two characters, so a single-digit group such as "a:..." fails here.
    if (pos + 2 > text.size()) return bad();
    int hi = hex::digit_value(text[pos]);
    int lo = hex::digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return bad();
    // Example: "1a" gives 1 × 16 + 10 = 26.
    mac.bytes[group] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  // Leftover text after the sixth group, such as a seventh group, is refused.
  if (pos != text.size()) return bad();
  return mac;
}

std::string Mac::to_string() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

Result<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  size_t pos = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return fail("invalid IPv4 address syntax");
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t len = pos - start;
    // Leading zeros are refused: "010" could be meant as octal elsewhere.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return fail("invalid IPv4 address syntax");
    unsigned n = 0;
    // At most three digits reach here, so the value cannot overflow; "999" is caught by the check
    // below.
    std::from_chars(text.data() + start, text.data() + pos, n);
    if (n > 255) return fail("invalid IPv4 address syntax");
    out[part] = static_cast<uint8_t>(n);
  }
  if (pos != text.size()) return fail("invalid IPv4 address syntax");
  return out;
}

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

Status read_json(const json::Value& v, Mac& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a hardware address"));
  auto mac = Mac::from_str(v.text());
  if (!mac) return tl::unexpected(json::invalid(v, mac.error().message()));
  out = *mac;
  return {};
}

void write_json(json::Writer& w, const Mac& m) { w.string(m.to_string()); }

namespace {

// A null "broadcast" clears the address, while a string must parse as IPv4.
Status read_broadcast(const json::Value& v, std::optional<Ipv4>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "IPv4 address"));
  auto a = parse_ipv4(v.text());
  if (!a) return tl::unexpected(json::invalid(v, a.error().message()));
  out = *a;
  return {};
}

}  // namespace

Status read_json(const json::Value& v, Wake& out) {
  Wake w;
  auto s = json::RecordReader(v, "struct Wake")
               .field("mac", w.mac)
               .field_or_with("broadcast", w.broadcast, &read_broadcast)
               .field_or("wired", w.wired)
               .finish();
  // The record is built in a local, so `out` is left unchanged when any field fails.
  if (!s) return s;
  out = std::move(w);
  return {};
}

void write_json(json::Writer& w, const Wake& wake) {
  w.begin_object();
  w.field("mac", wake.mac);
  // An absent broadcast and a false `wired` are left out, matching the keys the reader treats as
  // optional.
  if (wake.broadcast) w.field("broadcast", ipv4_text(*wake.broadcast));
  if (wake.wired) w.field("wired", true);
  w.end_object();
}

// One bad entry among the first eight fails the whole list and leaves `out` unchanged.
Status Wake::deserialize_list(const json::Value& v, std::vector<Wake>& out) {
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a list of ways to wake a computer"));
  std::vector<Wake> list;
  const auto& items = v.items();
  // Entries after the eighth are dropped unread, whatever they hold.
  for (size_t i = 0; i < items.size() && i < kMaxEntries; ++i) {
    Wake w;
    auto s = read_json(items[i], w);
    if (!s) return s;
    list.push_back(std::move(w));
  }
  out = std::move(list);
  return {};
}

}  // namespace marrowvane_core::wake
