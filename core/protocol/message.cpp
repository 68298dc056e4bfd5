/*
 * Encodes and decodes Message, a variant over every message kind, in two forms. The JSON form
 * writes a unit kind as its bare name and any other kind as a one-key object holding its payload;
 * encode and decode call tables of per-alternative functions, built at compile time and indexed by
 * the variant's index, which must equal the Kind value and the position in kNames. The compact
 * form covers only mouse moves, relative moves and mirror pointers: a tag byte, LEB128 numbers and
 * 32-bit float positions. decode_datagram picks the form by the first byte, absorb merges queued
 * relative moves, and lane_of sorts kinds onto lanes.
 */
#include "core/protocol/message.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

// The defaulted noexcept move operations below are only valid if the variant's own moves cannot
// throw.
static_assert(std::is_nothrow_move_constructible_v<Message::Variant> && std::is_nothrow_move_assignable_v<Message::Variant>);
Message::Message() = default;
Message::Message(const Message&) = default;
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;
bool Message::operator==(const Message&) const = default;

namespace {

using Kind = Message::Kind;
using Variant = Message::Variant;

// Position i names the alternative with variant index i and Kind value i; reading and writing both
// look names up here.
constexpr std::array<std::string_view, Message::kVariantCount> kNames = {
    "Hello", "Auth", "Ready", "Rejected", "Roster", "Unpaired", "Forgotten", "DeviceInfo", "Layout", "Enter",
    "Leave", "PointerAt", "MouseMove", "MouseRelMove", "MouseButton", "MouseWheel", "Key", "TypeText", "ShowApps",
    "SecureInput", "Desk", "TerminalInFront", "Clipboard", "ClipboardOffer", "ClipboardRequest", "ClipboardDone",
    "ClipboardCancel", "FileOffer", "FileRequest", "FileDone", "FileCancel", "FileResume", "MirrorRequest",
    "MirrorStarted", "MirrorPointer", "MirrorStop", "MirrorKeyframe", "MirrorTiming", "InputRequest",
    "InputRefused", "ExtendRequest", "ExtendReady", "ExtendRefused", "ExtendInvite", "Ring", "Wake", "Laser",
    "PrivacyRequest", "PrivacyState", "WindowsRequest", "Windows", "RaiseWindow", "Notification",
    "NotificationIcon", "NotificationGone", "NotificationReply", "NotificationDismiss", "CheckForUpdate", "Ping",
    "Pong", "Paths",
};
// Spot checks that the table and the Kind enum still line up at a few points.
static_assert(kNames[static_cast<size_t>(Kind::Leave)] == "Leave");
static_assert(kNames[static_cast<size_t>(Kind::MirrorPointer)] == "MirrorPointer");
static_assert(kNames[static_cast<size_t>(Kind::Paths)] == "Paths");

// Unit kinds have no payload, newtype kinds wrap one value, struct kinds carry a body record; the
// choice sets the JSON form and the wording of payload errors.
enum class Shape : uint8_t { Unit, Newtype, Struct };

constexpr Shape shape_of(Kind k) {
  switch (k) {
    case Kind::Leave:
    case Kind::ShowApps:
    case Kind::InputRequest:
    case Kind::ExtendInvite:
    case Kind::WindowsRequest:
    case Kind::CheckForUpdate:
      return Shape::Unit;
    case Kind::Roster:
    case Kind::Unpaired:
    case Kind::Forgotten:
    case Kind::DeviceInfo:
    case Kind::Layout:
    case Kind::TerminalInFront:
    case Kind::Clipboard:
    case Kind::Ping:
    case Kind::Pong:
    case Kind::Paths:
      return Shape::Newtype;
    // Any kind not listed above is treated as a struct variant, so a payload-free kind left off
    // the unit list would be written as an object.
    default:
      return Shape::Struct;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON, one function per alternative, chosen through a table built at compile time.

template <size_t I>
void write_alternative(json::Writer& w, const Variant& v) {
  constexpr Shape shape = shape_of(static_cast<Kind>(I));
  if constexpr (shape == Shape::Unit) {
    // A unit kind is written as its name alone, e.g. "Leave".
    w.string(kNames[I]);
  } else {
    w.begin_object();
    w.key(kNames[I]);
    // get_if<I> finds the value because the table entry is chosen by the variant's own index.
    w.value(*std::get_if<I>(&v));
    w.end_object();
  }
}

template <size_t I>
Status read_alternative(const json::Variant& var, Variant& out) {
  constexpr Shape shape = shape_of(static_cast<Kind>(I));
  if constexpr (shape == Shape::Unit) {
    // Refuses a payload-carrying form for a kind that has none.
    if (auto s = json::expect_unit(var); !s) return s;
    out.emplace<I>();
    return {};
  } else {
    if (auto s = json::expect_payload(var, shape == Shape::Newtype ? "newtype variant" : "struct variant"); !s)
      return s;
    // Read into a fresh value and emplaced only on success, so out keeps its old alternative when
    // the payload fails.
    std::variant_alternative_t<I, Variant> value{};
    if (auto s = json::read(*var.payload, value); !s) return s;
    out.emplace<I>(std::move(value));
    return {};
  }
}

using WriteFn = void (*)(json::Writer&, const Variant&);
using ReadFn = Status (*)(const json::Variant&, Variant&);

template <size_t... I>
constexpr std::array<WriteFn, sizeof...(I)> write_table(std::index_sequence<I...>) {
  return {&write_alternative<I>...};
}
template <size_t... I>
constexpr std::array<ReadFn, sizeof...(I)> read_table(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}
// One entry per alternative, indexed by Variant::index().
constexpr auto kWriters = write_table(std::make_index_sequence<Message::kVariantCount>());
constexpr auto kReaders = read_table(std::make_index_sequence<Message::kVariantCount>());

// ---------------------------------------------------------------------------------------------
// Compact datagrams: a tag byte, LEB128 numbers and 32-bit little-endian places.

constexpr uint8_t kTagMouseMove = 1;
constexpr uint8_t kTagMouseRelMove = 2;
constexpr uint8_t kTagMirrorPointer = 3;
// Reserved up front; a move with a two-byte seq and a one-byte shape takes 1 + 2 + 8 + 1 = 12
// bytes, and larger ones grow the string.
constexpr size_t kCompactReserve = 24;
// A 64-bit value needs at most ten 7-bit groups.
constexpr size_t kMaxNumberBytes = 10;

void put_number(std::string& out, uint64_t v) {
  // Low seven bits first, high bit set while more follow; 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>(static_cast<uint8_t>(v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(static_cast<uint8_t>(v));
}

void put_place(std::string& out, double v) {
  // Narrowed to float before writing, so precision beyond a float does not survive the trip.
  auto bits = std::bit_cast<uint32_t>(static_cast<float>(v));
  for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
}

class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes) : bytes_(bytes) {}

  Result<uint64_t> number() {
    uint64_t value = 0;
    for (size_t i = 0; i < kMaxNumberBytes; ++i) {
      if (pos_ >= bytes_.size()) return fail("a number cut short", ErrorKind::InvalidData);
      auto b = static_cast<uint8_t>(bytes_[pos_++]);
      if (i == kMaxNumberBytes - 1) {
        // A set continuation bit would lead to an eleventh byte, so the number is refused instead
        // of read past 64 bits.
        if (b & 0x80) return fail("a number too long", ErrorKind::InvalidData);
        // Only bit 63 is left to fill; the byte's other bits have no place.
        value |= static_cast<uint64_t>(b & 0x01) << 63;
        return value;
      }
      // Group i fills bits 7i to 7i+6; the first byte without the high bit ends the number.
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return value;
    }
    return value;  // not reached: the tenth byte always ends the loop
  }

  Result<Point> places() {
    // left is counted once before x is read, so the check for y below compares against the bytes
    // that were there for both coordinates.
    size_t left = bytes_.size() - pos_;
    if (left < 4) return fail("a place cut short", ErrorKind::InvalidData);
    auto x = place();
    // NaN and infinities are refused for either coordinate.
    if (!std::isfinite(x)) return fail("a place that is not a number", ErrorKind::InvalidData);
    if (left < 8) return fail("a place cut short", ErrorKind::InvalidData);
    auto y = place();
    if (!std::isfinite(y)) return fail("a place that is not a number", ErrorKind::InvalidData);
    return Point{x, y};
  }

  // Used for MirrorPointer, whose position may be left out entirely.
  bool at_end() const { return pos_ >= bytes_.size(); }

  Status finish() const {
    // Trailing bytes make the whole datagram invalid.
    if (pos_ < bytes_.size())
      return failf("{} bytes left over in a compact datagram", bytes_.size() - pos_);
    return {};
  }

 private:
  double place() {
    uint32_t bits = 0;
    // Needs four bytes at pos_; places() checks the length before each call.
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return static_cast<double>(std::bit_cast<float>(bits));
  }

  std::string_view bytes_;
  // The tag at byte 0 is read by decode_compact directly.
  size_t pos_ = 1;  // after the tag byte
};

Result<Message> decode_compact(std::string_view bytes) {
  CompactReader r(bytes);
  // decode_datagram has already ruled out an empty input and chosen this path by tag.
  auto tag = static_cast<uint8_t>(bytes[0]);
  // Every compact form starts with seq, in the order encode_compact writes it.
  auto seq = r.number();
  if (!seq) return tl::unexpected(std::move(seq.error()));
  Message m;
  switch (tag) {
    case kTagMouseMove: {
      auto at = r.places();
      if (!at) return tl::unexpected(std::move(at.error()));
      auto shape = r.number();
      if (!shape) return tl::unexpected(std::move(shape.error()));
      m = Message::MouseMove{at->x, at->y, *seq, *shape};
      break;
    }
    case kTagMouseRelMove: {
      auto d = r.places();
      if (!d) return tl::unexpected(std::move(d.error()));
      m = Message::MouseRelMove{d->x, d->y, *seq};
      break;
    }
    // Only tag 3, MirrorPointer, reaches here, since decode_datagram sends just the three tags.
    default: {
      auto monitor = r.number();
      if (!monitor) return tl::unexpected(std::move(monitor.error()));
      // monitor is a 32-bit field, so larger numbers are refused rather than cut.
      if (*monitor > 0xFFFFFFFFull) return fail("number too large to fit in target type", ErrorKind::InvalidData);
      Message::MirrorPointer p{};
      p.monitor = static_cast<uint32_t>(*monitor);
      p.seq = *seq;
      // No bytes after the monitor means no position; one to seven bytes fail inside places().
      if (!r.at_end()) {
        auto at = r.places();
        if (!at) return tl::unexpected(std::move(at.error()));
        p.at = *at;
      }
      m = std::move(p);
      break;
    }
  }
  if (auto s = r.finish(); !s) return tl::unexpected(std::move(s.error()));
  return m;
}

}  // namespace

// The modulo keeps any Kind value inside the table.
std::string_view Message::name_of(Kind kind) { return kNames[static_cast<size_t>(kind) % kVariantCount]; }

Result<Message::Kind> Message::kind_of(std::string_view name) {
  // Linear search over the names; an unknown name yields an error that lists the known ones.
  for (size_t i = 0; i < kVariantCount; ++i)
    if (kNames[i] == name) return static_cast<Kind>(i);
  return fail(json::unknown_variant_text(name, kNames), ErrorKind::InvalidData);
}

std::string Message::encode() const {
  json::Writer w(false, 128);
  // The writer is picked by the variant's current index.
  kWriters[value_.index()](w, value_);
  return w.take();
}

Result<Message> Message::decode(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  auto var = json::read_variant(*doc, kNames, "enum Message");
  if (!var) return tl::unexpected(std::move(var.error()));
  Message m;
  // The index matched against kNames selects the reader for that alternative.
  if (auto s = kReaders[var->index](*var, m.value_); !s) return tl::unexpected(std::move(s.error()));
  return m;
}

std::optional<std::string> Message::encode_compact() const {
  std::string out;
  // Only these three kinds have a compact form; any other returns none and must be sent as JSON.
  if (auto* mv = get_if<Kind::MouseMove>()) {
    out.reserve(kCompactReserve);
    out += static_cast<char>(kTagMouseMove);
    put_number(out, mv->seq);
    put_place(out, mv->x);
    put_place(out, mv->y);
    put_number(out, mv->shape);
  } else if (auto* rel = get_if<Kind::MouseRelMove>()) {
    out.reserve(kCompactReserve);
    out += static_cast<char>(kTagMouseRelMove);
    put_number(out, rel->seq);
    put_place(out, rel->dx);
    put_place(out, rel->dy);
  } else if (auto* mp = get_if<Kind::MirrorPointer>()) {
    out.reserve(kCompactReserve);
    out += static_cast<char>(kTagMirrorPointer);
    put_number(out, mp->seq);
    // monitor follows seq; the position is written only when present, and decode tells by whether
    // the datagram ends here.
    put_number(out, mp->monitor);
    if (mp->at) {
      put_place(out, mp->at->x);
      put_place(out, mp->at->y);
    }
  } else {
    return std::nullopt;
  }
  return out;
}

Result<Message> Message::decode_datagram(std::string_view bytes) {
  if (bytes.empty()) return fail("an empty datagram", ErrorKind::InvalidData);
  auto tag = static_cast<uint8_t>(bytes[0]);
  // Compact datagrams begin with byte 1, 2 or 3, none of which can start JSON text, so the first
  // byte alone tells the forms apart.
  if (tag == kTagMouseMove || tag == kTagMouseRelMove || tag == kTagMirrorPointer) return decode_compact(bytes);
  return decode(bytes);
}

// Two relative moves merge into one: the deltas add and the older seq is kept, so older dx 3 and
// newer dx 2 give dx 5. For any other pair the newer message replaces the older.
Message Message::absorb(Message older, Message newer) {
  auto* a = older.get_if<Kind::MouseRelMove>();
  auto* b = newer.get_if<Kind::MouseRelMove>();
  if (a && b) {
    a->dx += b->dx;
    a->dy += b->dy;
    return older;
  }
  return newer;
}

// Pointer moves share one lane, mirror pointers another, discrete input and crossings their own;
// every other kind goes on the ordered lane.
Lane lane_of(Message::Kind kind) {
  using K = Message::Kind;
  switch (kind) {
    case K::MouseMove:
    case K::MouseRelMove:
      return Lane::Pointer;
    case K::MirrorPointer:
      return Lane::MirrorPointer;
    case K::MouseButton:
    case K::MouseWheel:
    case K::Key:
    case K::ShowApps:
    case K::RaiseWindow:
      return Lane::Input;
    case K::Enter:
    case K::Leave:
      return Lane::Crossing;
    default:
      return Lane::Ordered;
  }
}

}  // namespace marrowvane_core::protocol
