// The items of the runtime loop's command channel: work that must run on the runtime thread or
// be started from it. The channel is unbounded; a command sent after the loop ended is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace marrowvane::runtime {

struct RuntimeCommand {
  struct SaveLayout {};
  struct CopyFromHistory {
    uint64_t id = 0;
  };
  struct SendClipboard {
    std::string to;
  };
  struct SetClipboardText {
    std::string text;
    std::string from;
  };
  struct SignIn {};
  struct SignOut {};
  struct TakeOffAccount {
    std::string id;
  };
  struct StopSharingScreens {
    std::string reason;
  };
  struct AdjustAllStreams {};
  struct AdjustStreams {
    std::string id;
  };
  struct DisplaysChanged {};
  struct Power {
    marrowvane_platform::PowerEvent event = marrowvane_platform::PowerEvent::Sleep;
  };
  struct FrontApp {
    std::optional<std::string> app;
  };
  struct RestartRouting {};
  struct RestartForwards {};
  struct SetDriver {
    std::optional<std::string> id;
  };
  struct NextDriver {};
  struct TestLink {
    std::string id;
  };
  struct SendFiles {
    std::string to;
    std::vector<std::string> paths;
  };
  struct SetEnabled {
    bool on = false;
  };
  struct Wake {
    std::string id;
  };
  struct EscapeChord {};

  using Variant = std::variant<SaveLayout, CopyFromHistory, SendClipboard, SetClipboardText, SignIn, SignOut,
                               TakeOffAccount, StopSharingScreens, AdjustAllStreams, AdjustStreams, DisplaysChanged,
                               Power, FrontApp, RestartRouting, RestartForwards, SetDriver, NextDriver, TestLink,
                               SendFiles, SetEnabled, Wake, EscapeChord>;
  static constexpr size_t kVariantCount = 22;
  static_assert(std::variant_size_v<Variant> == kVariantCount);

  Variant value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, RuntimeCommand>)
  RuntimeCommand(T&& v) : value(std::in_place_type<std::decay_t<T>>, std::forward<T>(v)) {}
  // Copying, moving and destroying visit every alternative: they are compiled once, in
  // commands.cpp, rather than in every file that passes one along.
  RuntimeCommand(const RuntimeCommand&);
  RuntimeCommand(RuntimeCommand&&) noexcept;
  RuntimeCommand& operator=(const RuntimeCommand&);
  RuntimeCommand& operator=(RuntimeCommand&&) noexcept;
  ~RuntimeCommand();
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace marrowvane::runtime
