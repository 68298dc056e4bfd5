// The greeting each end of the core-window link sends first, and the check that refuses a
// program of another build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane::ipc {

// The link's protocol number.
inline constexpr uint32_t IPC_VERSION = 3;
// This build's version text, set once in the build.
inline constexpr std::string_view APP_VERSION = MARROWVANE_VERSION;

struct Hello {
  uint32_t ipc = IPC_VERSION;
  std::string app_version{APP_VERSION};

  // The compact text of this build's greeting.
  static std::string ours();
  static std::string serialize(const Hello& h);
  static marrowvane_core::Result<Hello> deserialize(std::string_view text);
  bool operator==(const Hello&) const = default;
};

// How the other end differs from this build.
struct BuildComparison {
  enum class Kind : uint8_t { Version, Build, Older };
  Kind kind = Kind::Older;
  // Version only: the other end's version text.
  std::string theirs;

  static BuildComparison version(std::string theirs) { return {Kind::Version, std::move(theirs)}; }
  static BuildComparison build() { return {Kind::Build, {}}; }
  static BuildComparison older() { return {Kind::Older, {}}; }

  // As log lines show it: `Version { theirs: "0.1.12" }`, `Build`, `Older`.
  std::string debug() const;
  bool operator==(const BuildComparison&) const = default;
};

// Nothing when the other end's first message is this build's greeting; a message that does not
// read as a greeting is Older.
std::optional<BuildComparison> compare_hello(std::string_view message);

}  // namespace marrowvane::ipc
