// What a window asks of the core: one Request per action of its user, with exactly the data
// the core needs. Over the local socket it travels as one JSON value: a bare name for an
// alternative without data, {"Name": value} for one value, {"Name": {fields}} for named fields.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config.h"
#include "core/error.h"
#include "core/keys.h"
#include "core/layout.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane::ipc {

namespace mc = ::marrowvane_core;

// A value held in an allocation of its own, copied and compared as the value; for large
// records that would make every Request as large as they are.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : ptr_(std::make_unique<T>(*o.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) ptr_ = std::make_unique<T>(*o.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  bool operator==(const Box& o) const { return *ptr_ == *o.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

// Where a computer is unpaired.
enum class Reach : uint8_t { Here, Everywhere };
// The user's answer to a computer that asks to be let in.
enum class AnswerKind : uint8_t { Allow, NotNow, Block };

// How this computer shows the screen of the computer it is a screen for.
struct Show {
  enum class Kind : uint8_t { Mirror, Extend };
  Kind kind = Kind::Extend;
  // Mirror: the number of this computer's screen it is shown in place of.
  uint32_t mirror = 0;

  static Show in_place_of(uint32_t screen) { return {Kind::Mirror, screen}; }
  static Show extend() { return {Kind::Extend, 0}; }
  bool operator==(const Show&) const = default;
};

// The window showing another computer's screen: x and y, then width and height.
struct ViewMonitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ViewMonitor&) const = default;
};

enum class Shape : uint8_t { Unit, Value, Fields };

// An alternative without data, and one holding a single value.
#define MARROWVANE_UNIT_REQUEST(N)                \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    static constexpr Shape kShape = Shape::Unit;  \
    bool operator==(const N&) const = default;    \
  }
#define MARROWVANE_VALUE_REQUEST(N, T)            \
  struct N {                                      \
    static constexpr std::string_view kName = #N; \
    static constexpr Shape kShape = Shape::Value; \
    T value{};                                    \
    bool operator==(const N&) const = default;    \
  }
// An alternative with named fields lists them, in order, for both reading and writing.
#define MARROWVANE_FIELDS_REQUEST(N)             \
  static constexpr std::string_view kName = #N;  \
  static constexpr Shape kShape = Shape::Fields; \
  bool operator==(const N&) const = default

struct Request {
  struct SetConfig {
    MARROWVANE_FIELDS_REQUEST(SetConfig);
    // The settings the window began editing from, and its edited copy.
    Box<mc::config::Config> base;
    Box<mc::config::Config> config;
    static void each(auto& r, auto&& f) {
      f("base", r.base);
      f("config", r.config);
    }
  };
  MARROWVANE_VALUE_REQUEST(RequestPairing, std::string);
  struct AnswerRequest {
    MARROWVANE_FIELDS_REQUEST(AnswerRequest);
    std::string id;
    AnswerKind answer = AnswerKind::Allow;
    static void each(auto& r, auto&& f) {
      f("id", r.id);
      f("answer", r.answer);
    }
  };
  MARROWVANE_VALUE_REQUEST(Unblock, std::string);
  MARROWVANE_VALUE_REQUEST(UndoForgetting, std::string);
  MARROWVANE_VALUE_REQUEST(CancelPending, std::string);
  struct Unpair {
    MARROWVANE_FIELDS_REQUEST(Unpair);
    std::string id;
    Reach reach = Reach::Here;
    static void each(auto& r, auto&& f) {
      f("id", r.id);
      f("reach", r.reach);
    }
  };
  MARROWVANE_VALUE_REQUEST(NeverNudge, std::string);
  MARROWVANE_VALUE_REQUEST(ConfirmNudge, std::string);
  MARROWVANE_UNIT_REQUEST(DismissNudge);
  MARROWVANE_UNIT_REQUEST(DismissActionError);
  MARROWVANE_VALUE_REQUEST(UseCable, std::string);
  MARROWVANE_UNIT_REQUEST(DismissCableFailure);
  MARROWVANE_UNIT_REQUEST(ForgetCablePhones);
  struct RingPeer {
    MARROWVANE_FIELDS_REQUEST(RingPeer);
    std::string id;
    bool on = false;
    static void each(auto& r, auto&& f) {
      f("id", r.id);
      f("on", r.on);
    }
  };
  MARROWVANE_VALUE_REQUEST(SendCtrlAltDel, std::string);
  MARROWVANE_VALUE_REQUEST(Wake, std::string);
  MARROWVANE_VALUE_REQUEST(AskToUpdate, std::string);
  struct InstallUpdate {
    MARROWVANE_FIELDS_REQUEST(InstallUpdate);
    std::string version;
    static void each(auto& r, auto&& f) { f("version", r.version); }
  };
  MARROWVANE_UNIT_REQUEST(WindowInFront);
  MARROWVANE_VALUE_REQUEST(AskInput, std::string);
  MARROWVANE_VALUE_REQUEST(BlackOut, bool);
  struct SendFiles {
    MARROWVANE_FIELDS_REQUEST(SendFiles);
    std::string to;
    // Any bytes; only UTF-8 paths can be written.
    std::vector<std::filesystem::path> paths;
    static void each(auto& r, auto&& f) {
      f("to", r.to);
      f("paths", r.paths);
    }
  };
  struct ReplyToNote {
    MARROWVANE_FIELDS_REQUEST(ReplyToNote);
    std::string from;
    std::string key;
    std::string text;
    static void each(auto& r, auto&& f) {
      f("from", r.from);
      f("key", r.key);
      f("text", r.text);
    }
  };
  struct DismissNote {
    MARROWVANE_FIELDS_REQUEST(DismissNote);
    std::string from;
    std::string key;
    static void each(auto& r, auto&& f) {
      f("from", r.from);
      f("key", r.key);
    }
  };
  MARROWVANE_UNIT_REQUEST(ClearClipboardHistory);
  MARROWVANE_UNIT_REQUEST(DismissUnsaved);
  MARROWVANE_VALUE_REQUEST(CopyFromHistory, uint64_t);
  MARROWVANE_VALUE_REQUEST(SendClipboard, std::string);
  MARROWVANE_UNIT_REQUEST(SendClipboardToAll);
  // Minutes; none ends a pause.
  MARROWVANE_VALUE_REQUEST(PauseClipboard, std::optional<uint32_t>);
  MARROWVANE_UNIT_REQUEST(ClearConnectionHistory);
  struct Report {
    MARROWVANE_FIELDS_REQUEST(Report);
    std::string words;
    std::optional<std::string> about;
    std::optional<std::string> reply_to;
    bool reveal = false;
    static void each(auto& r, auto&& f) {
      f("words", r.words);
      f("about", r.about);
      f("reply_to", r.reply_to);
      f("reveal", r.reveal);
    }
  };
  struct SendReport {
    MARROWVANE_FIELDS_REQUEST(SendReport);
    std::string words;
    std::optional<std::string> about;
    std::optional<std::string> reply_to;
    static void each(auto& r, auto&& f) {
      f("words", r.words);
      f("about", r.about);
      f("reply_to", r.reply_to);
    }
  };
  MARROWVANE_UNIT_REQUEST(StopReport);
  struct SendCrashes {
    MARROWVANE_FIELDS_REQUEST(SendCrashes);
    bool always = false;
    static void each(auto& r, auto&& f) { f("always", r.always); }
  };
  MARROWVANE_UNIT_REQUEST(DiscardCrashes);
  MARROWVANE_UNIT_REQUEST(SignIn);
  MARROWVANE_UNIT_REQUEST(SignOut);
  MARROWVANE_UNIT_REQUEST(SyncAccountNow);
  struct Watch {
    MARROWVANE_FIELDS_REQUEST(Watch);
    std::string peer;
    uint32_t monitor = 0;
    static void each(auto& r, auto&& f) {
      f("peer", r.peer);
      f("monitor", r.monitor);
    }
  };
  MARROWVANE_VALUE_REQUEST(Extend, std::string);
  MARROWVANE_VALUE_REQUEST(InviteExtend, std::string);
  MARROWVANE_UNIT_REQUEST(StopWatching);
  struct Keyframe {
    MARROWVANE_FIELDS_REQUEST(Keyframe);
    uint64_t stream = 0;
    static void each(auto& r, auto&& f) { f("stream", r.stream); }
  };
  struct DecoderFailed {
    MARROWVANE_FIELDS_REQUEST(DecoderFailed);
    uint64_t stream = 0;
    std::string why;
    static void each(auto& r, auto&& f) {
      f("stream", r.stream);
      f("why", r.why);
    }
  };
  struct StopSharing {
    MARROWVANE_FIELDS_REQUEST(StopSharing);
    std::string peer;
    uint32_t monitor = 0;
    static void each(auto& r, auto&& f) {
      f("peer", r.peer);
      f("monitor", r.monitor);
    }
  };
  struct SetViewSize {
    MARROWVANE_FIELDS_REQUEST(SetViewSize);
    uint32_t width = 0;
    uint32_t height = 0;
    static void each(auto& r, auto&& f) {
      f("width", r.width);
      f("height", r.height);
    }
  };
  MARROWVANE_VALUE_REQUEST(LivePointer, bool);
  struct WatchPointer {
    MARROWVANE_FIELDS_REQUEST(WatchPointer);
    // Fractions of the picture's width and height from its left and top edge.
    double fx = 0;
    double fy = 0;
    bool fullscreen = false;
    static void each(auto& r, auto&& f) {
      f("fx", r.fx);
      f("fy", r.fy);
      f("fullscreen", r.fullscreen);
    }
  };
  struct WatchButton {
    MARROWVANE_FIELDS_REQUEST(WatchButton);
    mc::keys::MouseButton button = mc::keys::MouseButton::Left;
    bool down = false;
    static void each(auto& r, auto&& f) {
      f("button", r.button);
      f("down", r.down);
    }
  };
  struct WatchWheel {
    MARROWVANE_FIELDS_REQUEST(WatchWheel);
    float dx = 0;
    float dy = 0;
    static void each(auto& r, auto&& f) {
      f("dx", r.dx);
      f("dy", r.dy);
    }
  };
  struct WatchKey {
    MARROWVANE_FIELDS_REQUEST(WatchKey);
    mc::keys::KeyCode code = mc::keys::KeyCode::Unknown;
    bool down = false;
    static void each(auto& r, auto&& f) {
      f("code", r.code);
      f("down", r.down);
    }
  };
  MARROWVANE_VALUE_REQUEST(WatchText, std::string);
  MARROWVANE_UNIT_REQUEST(StopDriving);
  MARROWVANE_VALUE_REQUEST(SetDriver, std::optional<std::string>);
  struct ShowAs {
    MARROWVANE_FIELDS_REQUEST(ShowAs);
    std::string peer;
    Show show;
    static void each(auto& r, auto&& f) {
      f("peer", r.peer);
      f("show", r.show);
    }
  };
  MARROWVANE_VALUE_REQUEST(SetViewMonitor, std::optional<ViewMonitor>);
  MARROWVANE_VALUE_REQUEST(SetViewBare, bool);
  MARROWVANE_VALUE_REQUEST(GoToPeer, std::string);
  MARROWVANE_UNIT_REQUEST(ReturnHome);
  struct MoveDevice {
    MARROWVANE_FIELDS_REQUEST(MoveDevice);
    std::string id;
    mc::layout::RawOffset to;
    static void each(auto& r, auto&& f) {
      f("id", r.id);
      f("to", r.to);
    }
  };
  MARROWVANE_UNIT_REQUEST(StartRecording);
  MARROWVANE_UNIT_REQUEST(CancelRecording);
  MARROWVANE_UNIT_REQUEST(AutoArrange);
  MARROWVANE_UNIT_REQUEST(ClearRecorded);
  MARROWVANE_UNIT_REQUEST(RequestPermissions);
  MARROWVANE_UNIT_REQUEST(RequestScreenCapture);
  MARROWVANE_UNIT_REQUEST(InstallDisplayDriver);
  MARROWVANE_VALUE_REQUEST(SetLockScreen, bool);
  MARROWVANE_VALUE_REQUEST(RouteInternet, std::optional<std::string>);
  MARROWVANE_VALUE_REQUEST(TestLink, std::string);

  using Variant =
      std::variant<SetConfig, RequestPairing, AnswerRequest, Unblock, UndoForgetting, CancelPending, Unpair, NeverNudge,
                   ConfirmNudge, DismissNudge, DismissActionError, UseCable, DismissCableFailure, ForgetCablePhones,
                   RingPeer, SendCtrlAltDel, Wake, AskToUpdate, InstallUpdate, WindowInFront, AskInput, BlackOut,
                   SendFiles, ReplyToNote, DismissNote, ClearClipboardHistory, DismissUnsaved, CopyFromHistory,
                   SendClipboard, SendClipboardToAll, PauseClipboard, ClearConnectionHistory, Report, SendReport,
                   StopReport, SendCrashes, DiscardCrashes, SignIn, SignOut, SyncAccountNow, Watch, Extend,
                   InviteExtend, StopWatching, Keyframe, DecoderFailed, StopSharing, SetViewSize, LivePointer,
                   WatchPointer, WatchButton, WatchWheel, WatchKey, WatchText, StopDriving, SetDriver, ShowAs,
                   SetViewMonitor, SetViewBare, GoToPeer, ReturnHome, MoveDevice, StartRecording, CancelRecording,
                   AutoArrange, ClearRecorded, RequestPermissions, RequestScreenCapture, InstallDisplayDriver,
                   SetLockScreen, RouteInternet, TestLink>;

  static constexpr size_t kAlternatives = std::variant_size_v<Variant>;

  Variant value;

  // Copying, moving, destroying and comparing visit every alternative: they are compiled once,
  // in request.cpp, rather than in every file that passes a request along.
  Request();
  Request(const Request&);
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;
  ~Request();
  // From an alternative, named by its type (no overload resolution across all of them).
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Request>) Request(T&& alternative)
      : value(std::in_place_type<std::decay_t<T>>, std::forward<T>(alternative)) {}

  // The alternatives' names in declaration order, taken from the alternatives themselves.
  static const std::array<std::string_view, kAlternatives>& names();
  std::string_view name() const { return names()[value.index()]; }

  // The alternative's index for its name; any other name fails with the unknown-variant text.
  static mc::Result<size_t> variant_index(std::string_view name);

  // Compact JSON. Fails only for a file path that is not UTF-8.
  static mc::Result<std::string> serialize(const Request& r);
  static mc::Result<Request> deserialize(std::string_view text);
  bool operator==(const Request&) const;
};

#undef MARROWVANE_UNIT_REQUEST
#undef MARROWVANE_VALUE_REQUEST
#undef MARROWVANE_FIELDS_REQUEST

mc::Status read_json(const mc::json::Value& v, Reach& out);
void write_json(mc::json::Writer& w, Reach r);
mc::Status read_json(const mc::json::Value& v, AnswerKind& out);
void write_json(mc::json::Writer& w, AnswerKind a);
mc::Status read_json(const mc::json::Value& v, Show& out);
void write_json(mc::json::Writer& w, const Show& s);
// Null is handled by the optional around it; an array of exactly four numbers: i32, i32, u32, u32.
mc::Status read_json(const mc::json::Value& v, ViewMonitor& out);
void write_json(mc::json::Writer& w, const ViewMonitor& m);
mc::Status read_json(const mc::json::Value& v, Request& out);
// Writes what serialize writes; the caller checks file paths first (serialize does).
void write_json(mc::json::Writer& w, const Request& r);

}  // namespace marrowvane::ipc
