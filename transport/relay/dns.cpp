/*
 * Answers DNS queries for published address records, and builds and reads the matching client TXT
 * queries, all on raw wire bytes. answer_dns checks the header, the one question and an optional
 * EDNS OPT record, then matches the name against the zone and the record-label form. It looks the
 * key up through the caller's lookup and writes the reply through one lambda that rebuilds the
 * message after its first four bytes, so the reply can be written again without its record.
 * txt_query and read_txt_answer are the client pair.
 */
#include "transport/relay/dns.h"

#include "core/identity.h"
#include "transport/relay/record.h"

namespace marrowvane_transport::relay {

namespace {

// The fixed DNS header is an id, flags and four 16-bit counts, so the question name always starts
// at offset 12.
constexpr size_t kHeader = 12;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kTypeOpt = 41;
constexpr uint16_t kTypeAny = 255;
// 512 is the plain UDP ceiling without EDNS; 1232 is both what this side advertises in its own OPT
// records and the most it fills for any asker.
constexpr size_t kPlainUdpLimit = 512;
constexpr size_t kOurUdpLimit = 1232;
constexpr uint32_t kTtl = 60;
enum Rcode : uint8_t { kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4, kRefused = 5 };

uint16_t u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put_be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 16));
  put_be16(out, static_cast<uint16_t>(v));
}
// Folds ASCII only, so names compare case-insensitively without depending on the locale.
char fold_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a name at `at` into lower-case labels; `end` is where the name ends in place. Pointers
// may only point backwards, and a few of them at most, so no loop is followed.
bool read_name(std::span<const uint8_t> msg, size_t at, std::vector<std::string>& labels, size_t& end) {
  size_t total = 0;
  int jumps = 0;
  bool jumped = false;
  for (;;) {
    if (at >= msg.size()) return false;
    uint8_t len = msg[at];
    // Both top bits set mark a compression pointer whose low 14 bits are an offset into the
    // message.
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= msg.size() || ++jumps > 8) return false;
      size_t target = static_cast<size_t>(len & 0x3f) << 8 | msg[at + 1];
      if (target >= at) return false;
      // Only the first pointer fixes where the name ends in place; labels reached after a jump lie
      // elsewhere in the message.
      if (!jumped) end = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len & 0xc0) return false;
    if (len == 0) {
      if (!jumped) end = at + 1;
      return true;
    }
    if (at + 1 + len > msg.size()) return false;
    // Each label counts with its length byte, as on the wire: three 63-byte labels total 192, and
    // a fourth makes 256 and fails.
    total += len + 1;
    if (total > 255) return false;
    std::string label;
    for (size_t i = 0; i < len; ++i) label += fold_case(static_cast<char>(msg[at + 1 + i]));
    labels.push_back(std::move(label));
    at += 1 + len;
  }
}

void put_name(std::vector<uint8_t>& out, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

// "a.b.c" gives three labels, and a trailing dot adds no empty label because the loop stops once
// the rest is empty.
std::vector<std::string> split(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    auto dot = name.find('.');
    out.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> answer_dns(std::span<const uint8_t> q, std::string_view zone,
                                               const RecordLookup& lookup) {
  if (q.size() < kHeader || q.size() > 4096) return std::nullopt;
  if (q[2] & 0x80) return std::nullopt;  // an answer: never answered, or two relays could play ping-pong
  uint8_t opcode = (q[2] >> 3) & 0x0f;
  std::vector<uint8_t> out(q.begin(), q.begin() + 4);
  out[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x79) | 0x04);  // answer, same opcode and RD, authoritative
  out[3] = 0;
  // Each call resizes back to the four header bytes and writes the counts from its arguments: one
  // question when given, at most one TXT answer, no authority records, and one OPT only when the
  // asker used EDNS.
  auto finish = [&](Rcode rcode, const std::vector<std::string>* question, uint16_t qtype,
                    const std::string* txt, bool edns) {
    out.resize(4);
    out[3] = rcode;
    put_be16(out, question ? 1 : 0);
    put_be16(out, txt ? 1 : 0);
    put_be16(out, 0);
    put_be16(out, edns ? 1 : 0);
    if (question) {
      put_name(out, *question);
      put_be16(out, qtype);
      put_be16(out, kClassIn);
    }
    if (txt) {
      put_be16(out, 0xc000 | kHeader);  // the question's name
      put_be16(out, kTxt);
      put_be16(out, kClassIn);
      put_be32(out, kTtl);
      // A TXT string holds at most 255 bytes, so the record is cut into length-prefixed strings:
      // for 300 bytes, strings is 2 (255 and 45) and the data length 302. An empty record still
      // gets one empty string.
      size_t strings = (txt->size() + 254) / 255;
      put_be16(out, static_cast<uint16_t>(txt->size() + std::max<size_t>(strings, 1)));
      if (txt->empty()) out.push_back(0);
      for (size_t at = 0; at < txt->size(); at += 255) {
        size_t n = std::min<size_t>(255, txt->size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), txt->begin() + static_cast<std::ptrdiff_t>(at), txt->begin() + static_cast<std::ptrdiff_t>(at + n));
      }
    }
    if (edns) {
      out.push_back(0);
      put_be16(out, kTypeOpt);
      put_be16(out, kOurUdpLimit);
      put_be32(out, 0);
      put_be16(out, 0);
    }
    return out;
  };
  if (opcode != 0) return finish(kNotImp, nullptr, 0, nullptr, false);
  // Exactly one question, nothing in the answer or authority sections, and at most one additional
  // record, kept for EDNS.
  if (u16(q, 4) != 1 || u16(q, 6) != 0 || u16(q, 8) != 0 || u16(q, 10) > 1)
    return finish(kFormErr, nullptr, 0, nullptr, false);
  std::vector<std::string> labels;
  size_t at = 0;
  if (!read_name(q, kHeader, labels, at) || at + 4 > q.size()) return finish(kFormErr, nullptr, 0, nullptr, false);
  uint16_t qtype = u16(q, at);
  uint16_t qclass = u16(q, at + 2);
  at += 4;
  size_t limit = kPlainUdpLimit;
  bool edns = false;
  if (u16(q, 10) == 1) {
    // The one additional record a query may carry: EDNS's OPT, giving the asker's UDP size.
    std::vector<std::string> root;
    size_t after = 0;
    if (!read_name(q, at, root, after) || !root.empty() || after + 10 > q.size() || u16(q, after) != kTypeOpt)
      return finish(kFormErr, nullptr, 0, nullptr, false);
    edns = true;
    // An asker offering 4096 is held to 1232; one offering 300 is raised to 512.
    limit = std::clamp<size_t>(u16(q, after + 2), kPlainUdpLimit, kOurUdpLimit);
  }
  if (qclass != kClassIn) return finish(kRefused, &labels, qtype, nullptr, edns);
  auto zone_labels = split(zone);
  // Both the read labels and the zone are lower case, so comparing the last labels decides whether
  // the name lies inside the zone.
  if (labels.size() < zone_labels.size() ||
      !std::equal(zone_labels.begin(), zone_labels.end(), labels.end() - static_cast<std::ptrdiff_t>(zone_labels.size())))
    return finish(kRefused, &labels, qtype, nullptr, edns);
  // Inside the zone only the record label, then a key label, then the zone can exist; any other
  // name gets NXDOMAIN.
  if (labels.size() != zone_labels.size() + 2 || labels[0] != kRecordLabel)
    return finish(kNxDomain, &labels, qtype, nullptr, edns);
  auto key = marrowvane_core::identity::decode(labels[1]);
  if (!key || labels[1].size() == 64) return finish(kNxDomain, &labels, qtype, nullptr, edns);
  Key k;
  std::copy(key->begin(), key->end(), k.begin());
  // An unset lookup answers as if no record were held.
  auto record = lookup ? lookup(k) : std::nullopt;
  if (!record) return finish(kNxDomain, &labels, qtype, nullptr, edns);
  // The name holds only TXT, so other types get NOERROR with an empty answer section.
  if (qtype != kTxt && qtype != kTypeAny) return finish(kNoError, &labels, qtype, nullptr, edns);
  auto full = finish(kNoError, &labels, qtype, &*record, edns);
  if (full.size() <= limit) return full;
  // Too big for the asker's UDP: truncated, so it asks again over TCP or with EDNS.
  auto truncated = finish(kNoError, &labels, qtype, nullptr, edns);
  truncated[2] |= 0x02;
  return truncated;
}

std::string record_name(const Key& key, std::string_view zone) {
  return std::string(kRecordLabel) + "." + key_label(key) + "." + std::string(zone);
}

std::vector<uint8_t> txt_query(uint16_t id, std::string_view name) {
  std::vector<uint8_t> out;
  put_be16(out, id);
  put_be16(out, 0x0100);  // recursion desired, as a stub resolver asks
  put_be16(out, 1);
  put_be16(out, 0);
  put_be16(out, 0);
  put_be16(out, 1);
  put_name(out, split(name));
  put_be16(out, kTxt);
  put_be16(out, kClassIn);
  out.push_back(0);
  put_be16(out, kTypeOpt);
  put_be16(out, kOurUdpLimit);
  put_be32(out, 0);
  put_be16(out, 0);
  return out;
}

std::optional<std::string> read_txt_answer(std::span<const uint8_t> r, uint16_t id) {
  // Only a reply carrying this id, with the answer bit set and NOERROR, is read.
  if (r.size() < kHeader || u16(r, 0) != id || !(r[2] & 0x80) || (r[3] & 0x0f) != kNoError) return std::nullopt;
  size_t questions = u16(r, 4), answers = u16(r, 6);
  size_t at = kHeader;
  for (size_t i = 0; i < questions; ++i) {
    std::vector<std::string> labels;
    if (!read_name(r, at, labels, at) || at + 4 > r.size()) return std::nullopt;
    at += 4;
  }
  for (size_t i = 0; i < answers; ++i) {
    std::vector<std::string> labels;
    // Each answer is a name, then type, class, TTL and a 16-bit data length, ten bytes in all;
    // only type and length are used, and non-TXT answers are skipped by their length.
    if (!read_name(r, at, labels, at) || at + 10 > r.size()) return std::nullopt;
    uint16_t type = u16(r, at);
    size_t length = u16(r, at + 8);
    at += 10;
    if (at + length > r.size()) return std::nullopt;
    if (type == kTxt) {
      std::string text;
      // Joins the length-prefixed strings, the reverse of how answer_dns cuts them; a string
      // running past the record's data fails the whole answer.
      for (size_t p = at; p < at + length;) {
        size_t n = r[p];
        if (p + 1 + n > at + length) return std::nullopt;
        text.append(reinterpret_cast<const char*>(r.data()) + p + 1, n);
        p += 1 + n;
      }
      return text;
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace marrowvane_transport::relay
