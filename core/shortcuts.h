// Key mapping between computers: Cmd and Control exchanged between a Mac and a PC, common
// shortcuts translated, the terminal exception, and the tracking of every key held down on
// the driven computer so each press sent there is matched by a release.
#pragma once

#include <set>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/keys.h"

namespace marrowvane_core::shortcuts {

using device::Os;
using keys::KeyCode;
using keys::Modifier;

// An ordered set of keys (by code), kept in two words: no allocation, ascending iteration.
class KeySet {
 public:
  bool contains(KeyCode k) const { return (bits_[idx(k) >> 6] >> (idx(k) & 63)) & 1; }
  // Returns whether the key was newly added.
  bool insert(KeyCode k) {
    const bool had = contains(k);
    bits_[idx(k) >> 6] |= uint64_t{1} << (idx(k) & 63);
    return !had;
  }
  // Returns whether the key was there.
  bool erase(KeyCode k) {
    const bool had = contains(k);
    bits_[idx(k) >> 6] &= ~(uint64_t{1} << (idx(k) & 63));
    return had;
  }
  bool empty() const { return (bits_[0] | bits_[1]) == 0; }
  size_t size() const { return size_t(std::popcount(bits_[0]) + std::popcount(bits_[1])); }
  void clear() { bits_[0] = bits_[1] = 0; }
  KeySet operator|(const KeySet& o) const {
    KeySet s;
    s.bits_[0] = bits_[0] | o.bits_[0];
    s.bits_[1] = bits_[1] | o.bits_[1];
    return s;
  }
  bool operator==(const KeySet&) const = default;

  // Calls f with each key in ascending code order.
  template <class F>
  void for_each(F&& f) const {
    for (int w = 0; w < 2; ++w) {
      uint64_t b = bits_[w];
      while (b) {
        const int bit = std::countr_zero(b);
        b &= b - 1;
        f(static_cast<KeyCode>(w * 64 + bit));
      }
    }
  }
  std::vector<KeyCode> list() const {
    std::vector<KeyCode> out;
    for_each([&](KeyCode k) { out.push_back(k); });
    return out;
  }

 private:
  static unsigned idx(KeyCode k) { return static_cast<unsigned>(k) & 127u; }
  uint64_t bits_[2] = {0, 0};
};

// The eight Shift, Control, Alt and Meta keys; CapsLock and Fn are ordinary keys here.
bool is_modifier_key(KeyCode k);
// ControlLeft <-> MetaLeft and ControlRight <-> MetaRight.
std::optional<KeyCode> exchanged(KeyCode k);
// ShiftLeft, ControlLeft, AltLeft, MetaLeft, CapsLock or Fn.
KeyCode left_key(Modifier kind);

// The modifier kinds of a shortcut chord, in the order the table gives them.
struct Kinds {
  std::array<Modifier, 4> list{};
  uint8_t count = 0;
  bool has(Modifier m) const;
  std::span<const Modifier> view() const { return {list.data(), count}; }
  bool operator==(const Kinds&) const = default;
};

struct ShortcutChord {
  Kinds kinds;
  KeyCode key = KeyCode::Unknown;
  bool operator==(const ShortcutChord&) const = default;
};

struct ShortcutPair {
  ShortcutChord pc;
  ShortcutChord mac;
};

// Tried first while a terminal is in front on the driven computer.
extern const std::array<ShortcutPair, 2> TERMINAL_SHORTCUTS;
extern const std::array<ShortcutPair, 11> SHORTCUTS;

// A matching row oriented from the sending side.
struct Translation {
  ShortcutChord source;
  ShortcutChord target;
};

// The row whose sending chord is the key with kinds all among the held ones (the one with the
// most kinds, the later on a tie); only between a Mac and a PC.
std::optional<Translation> find_key_mapping(std::span<const ShortcutPair> table, Os from_os, Os to_os,
                                            uint8_t held_kinds, KeyCode key);

// Whether a front application's bundle identifier (or, on X11, its window class) is a known
// terminal (ASCII case ignored).
bool is_terminal(std::string_view bundle_id);
// A known terminal, or one of the user's: same length, equal ignoring ASCII case.
bool is_terminal_app(std::string_view app, const std::set<std::string>& terminal_apps);

// How keys are mapped for one driven computer.
struct KeyMapping {
  bool swap = false;
  bool terminal = false;
  // This computer's os when shortcuts are translated.
  std::optional<Os> from_os;
  Os to_os = Os::Unknown;
};

struct KeyEvent {
  KeyCode code;
  bool down;
  bool operator==(const KeyEvent&) const = default;
};

struct KeyOutcome {
  std::vector<KeyEvent> keys;
  bool show_apps = false;
};

class KeyMapper {
 public:
  KeyOutcome key(KeyCode code, bool down, const KeyMapping& mapping);
  std::vector<KeyEvent> pointer_pressed(const KeyMapping& mapping);
  // Releases everything held on the driven computer, ordinary keys first, and empties the mapper.
  std::vector<KeyEvent> release_all();
  bool holds(Modifier kind) const;
  // Makes the modifier keys in `sent` equal the set.
  std::vector<KeyEvent> sync_modifiers(const KeySet& set);
  // Enters keys held at this desk, so the next key or click sends them along.
  void hold(const KeySet& keys) { held_ = held_ | keys; }

  const KeySet& held() const { return held_; }
  const KeySet& sent() const { return sent_; }
  std::optional<KeyCode> tap() const { return tap_; }

 private:
  struct ChordEntry {
    bool present = false;
    Kinds source;
    KeyCode sent_key = KeyCode::Unknown;
  };

  KeyCode sent_key_of(KeyCode m, const KeyMapping& mapping) const;
  void sync_into(const KeySet& set, std::vector<KeyEvent>& out);
  void trim(std::vector<KeyEvent>& out, const KeyMapping& mapping);
  bool chords_empty() const { return chord_count_ == 0; }

  KeySet held_;
  KeySet sent_;
  std::array<ChordEntry, keys::kKeyCodeCount> chords_{};
  size_t chord_count_ = 0;
  std::array<std::optional<KeyCode>, keys::kKeyCodeCount> sent_as_{};
  std::optional<KeyCode> tap_;
};

}  // namespace marrowvane_core::shortcuts
