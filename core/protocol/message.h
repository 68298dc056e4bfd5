// The message set that computers exchange over a peer connection, with its JSON form for the
// control stream and its compact binary form for pointer datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/device.h"
#include "core/error.h"
#include "core/layout.h"
#include "core/protocol/clipboard.h"
#include "core/protocol/handshake.h"
#include "core/protocol/input.h"
#include "core/protocol/paths.h"
#include "core/protocol/screen.h"
#include "core/protocol/windows.h"

namespace marrowvane_core::protocol {

namespace body {
// The variants without data.
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct ShowApps {
  bool operator==(const ShowApps&) const = default;
};
struct InputRequest {
  bool operator==(const InputRequest&) const = default;
};
struct ExtendInvite {
  bool operator==(const ExtendInvite&) const = default;
};
struct WindowsRequest {
  bool operator==(const WindowsRequest&) const = default;
};
struct CheckForUpdate {
  bool operator==(const CheckForUpdate&) const = default;
};
}  // namespace body

class Message {
 public:
  // The variants in declaration order; the order is fixed, and `Kind` numbers the
  // alternatives of `Variant`.
  enum class Kind : uint8_t {
    Hello, Auth, Ready, Rejected, Roster, Unpaired, Forgotten, DeviceInfo, Layout, Enter,
    Leave, PointerAt, MouseMove, MouseRelMove, MouseButton, MouseWheel, Key, TypeText, ShowApps, SecureInput,
    Desk, TerminalInFront, Clipboard, ClipboardOffer, ClipboardRequest, ClipboardDone, ClipboardCancel, FileOffer,
    FileRequest, FileDone, FileCancel, FileResume, MirrorRequest, MirrorStarted, MirrorPointer, MirrorStop,
    MirrorKeyframe, MirrorTiming, InputRequest, InputRefused, ExtendRequest, ExtendReady, ExtendRefused,
    ExtendInvite, Ring, Wake, Laser, PrivacyRequest, PrivacyState, WindowsRequest, Windows, RaiseWindow,
    Notification, NotificationIcon, NotificationGone, NotificationReply, NotificationDismiss, CheckForUpdate,
    Ping, Pong, Paths,
  };
  static constexpr size_t kVariantCount = 61;

  // Variants with named fields, and the tags of those without data.
  using Hello = body::Hello;
  using Auth = body::Auth;
  using Ready = body::Ready;
  using Rejected = body::Rejected;
  using Enter = body::Enter;
  using Leave = body::Leave;
  using PointerAt = body::PointerAt;
  using MouseMove = body::MouseMove;
  using MouseRelMove = body::MouseRelMove;
  using MouseButton = body::MouseButton;
  using MouseWheel = body::MouseWheel;
  using Key = body::Key;
  using TypeText = body::TypeText;
  using ShowApps = body::ShowApps;
  using SecureInput = body::SecureInput;
  using Desk = body::Desk;
  using ClipboardOffer = body::ClipboardOffer;
  using ClipboardRequest = body::ClipboardRequest;
  using ClipboardDone = body::ClipboardDone;
  using ClipboardCancel = body::ClipboardCancel;
  using FileOffer = body::FileOffer;
  using FileRequest = body::FileRequest;
  using FileDone = body::FileDone;
  using FileCancel = body::FileCancel;
  using FileResume = body::FileResume;
  using MirrorRequest = body::MirrorRequest;
  using MirrorStarted = body::MirrorStarted;
  using MirrorPointer = body::MirrorPointer;
  using MirrorStop = body::MirrorStop;
  using MirrorKeyframe = body::MirrorKeyframe;
  using MirrorTiming = body::MirrorTiming;
  using InputRequest = body::InputRequest;
  using InputRefused = body::InputRefused;
  using ExtendRequest = body::ExtendRequest;
  using ExtendReady = body::ExtendReady;
  using ExtendRefused = body::ExtendRefused;
  using ExtendInvite = body::ExtendInvite;
  using Ring = body::Ring;
  using Wake = body::Wake;
  using Laser = body::Laser;
  using PrivacyRequest = body::PrivacyRequest;
  using PrivacyState = body::PrivacyState;
  using WindowsRequest = body::WindowsRequest;
  using Windows = body::Windows;
  using RaiseWindow = body::RaiseWindow;
  using Notification = body::Notification;
  using NotificationIcon = body::NotificationIcon;
  using NotificationGone = body::NotificationGone;
  using NotificationReply = body::NotificationReply;
  using NotificationDismiss = body::NotificationDismiss;
  using CheckForUpdate = body::CheckForUpdate;

  // The variants with one value hold it directly. Some share a type (Unpaired and Clipboard a
  // text, Ping and Pong a number): make those with `make<Kind>` or the helpers below, and
  // tell them apart by `kind()`.
  using Variant = std::variant<
      Hello, Auth, Ready, Rejected, std::vector<RosterEntry> /* Roster */, std::string /* Unpaired */,
      std::vector<protocol::Forgotten> /* Forgotten */, device::DeviceInfo, layout::Layout, Enter,
      Leave, PointerAt, MouseMove, MouseRelMove, MouseButton, MouseWheel, Key, TypeText, ShowApps, SecureInput,
      Desk, bool /* TerminalInFront */, std::string /* Clipboard */, ClipboardOffer, ClipboardRequest,
      ClipboardDone, ClipboardCancel, FileOffer, FileRequest, FileDone, FileCancel, FileResume, MirrorRequest,
      MirrorStarted, MirrorPointer, MirrorStop, MirrorKeyframe, MirrorTiming, InputRequest, InputRefused,
      ExtendRequest, ExtendReady, ExtendRefused, ExtendInvite, Ring, Wake, Laser, PrivacyRequest, PrivacyState,
      WindowsRequest, Windows, RaiseWindow, Notification, NotificationIcon, NotificationGone, NotificationReply,
      NotificationDismiss, CheckForUpdate, uint64_t /* Ping */, uint64_t /* Pong */, protocol::Paths>;
  static_assert(std::variant_size_v<Variant> == kVariantCount);

  template <Kind K>
  using Alternative = std::variant_alternative_t<static_cast<size_t>(K), Variant>;

  // Copying, moving, destroying and comparing visit every alternative: they are compiled once,
  // in message.cpp, rather than in every file that passes a message along.
  Message();
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept;
  ~Message();
  // From any alternative whose type no other variant shares.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Variant, T &&>)
  Message(T&& value) : value_(std::forward<T>(value)) {}

  template <Kind K, class... Args>
  static Message make(Args&&... args) {
    Message m;
    m.value_.template emplace<static_cast<size_t>(K)>(std::forward<Args>(args)...);
    return m;
  }
  static Message roster(std::vector<RosterEntry> list) { return make<Kind::Roster>(std::move(list)); }
  static Message unpaired(std::string id) { return make<Kind::Unpaired>(std::move(id)); }
  static Message forgotten(std::vector<protocol::Forgotten> list) { return make<Kind::Forgotten>(std::move(list)); }
  static Message terminal_in_front(bool on) { return make<Kind::TerminalInFront>(on); }
  static Message clipboard(std::string text) { return make<Kind::Clipboard>(std::move(text)); }
  static Message ping(uint64_t n) { return make<Kind::Ping>(n); }
  static Message pong(uint64_t n) { return make<Kind::Pong>(n); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  size_t index() const { return value_.index(); }
  // The variant's name, e.g. "MouseMove".
  std::string_view name() const { return name_of(kind()); }
  static std::string_view name_of(Kind kind);
  // The variant name matcher: the variant of a name (exact, with case), or the failure
  // "unknown variant `{}`, expected one of `Hello`, ...".
  static Result<Kind> kind_of(std::string_view name);

  template <Kind K>
  Alternative<K>* get_if() {
    return std::get_if<static_cast<size_t>(K)>(&value_);
  }
  template <Kind K>
  const Alternative<K>* get_if() const {
    return std::get_if<static_cast<size_t>(K)>(&value_);
  }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // Compact JSON; cannot fail.
  std::string encode() const;
  // One complete frame body; the failure carries the reader's text with line and column.
  static Result<Message> decode(std::string_view bytes);
  static Result<Message> decode(std::span<const uint8_t> bytes) { return decode(as_chars(bytes)); }

  // The compact datagram of MouseMove, MouseRelMove and MirrorPointer; none for the others.
  std::optional<std::string> encode_compact() const;
  // A received datagram: compact when its first byte is 1, 2 or 3, otherwise JSON.
  static Result<Message> decode_datagram(std::string_view bytes);
  static Result<Message> decode_datagram(std::span<const uint8_t> bytes) { return decode_datagram(as_chars(bytes)); }

  // Folds a newer pointer message into the one waiting to be sent: two relative moves add up
  // (keeping the older "seq"); otherwise the newer message replaces the older.
  static Message absorb(Message older, Message newer);

  bool operator==(const Message&) const;

 private:
  static std::string_view as_chars(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  Variant value_;
};

// The lane a message travels in between the peers' input and this computer's engine. The one
// place that says which messages are the user's input; the network's input route, the pointer
// keys and the runtime's routes all ask it.
enum class Lane : uint8_t {
  // Pointer moves: merged, numbered and sent at most once per window, as datagrams where they
  // fit; input for the engine that does not change what is shown.
  Pointer,
  // A mirrored screen's pointer: merged and numbered like a move, per monitor; not input.
  MirrorPointer,
  // The rest of the user's input (buttons, wheel, keys, app switching, raising a window).
  Input,
  // The pointer crossing onto or off this computer: taken by the input route like input, but
  // the engine's answer changes what is shown.
  Crossing,
  // Everything else goes in order on the control stream, to the runtime's event loop.
  Ordered,
};
Lane lane_of(Message::Kind kind);
// Whether a message is taken by the network's input route (input and crossings).
inline bool takes_input_route(Message::Kind kind) {
  Lane lane = lane_of(kind);
  return lane == Lane::Pointer || lane == Lane::Input || lane == Lane::Crossing;
}

}  // namespace marrowvane_core::protocol
