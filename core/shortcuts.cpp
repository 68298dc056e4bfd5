/*
 * Turns key presses at this desk into the presses and releases sent to the driven computer.
 * `find_key_mapping` picks a shortcut row from the tables. `KeyMapper::key` then builds the
 * modifier set that chord needs, sends it through `sync_into`, and records in `chords_` each
 * ordinary key sent, so its release goes out as the key actually sent. `sent_as_` remembers what
 * each held modifier went out as and `sent_` what is down over there. Once no chord is in flight,
 * `trim` drops sent modifiers that no held one stands for.
 */
#include "core/shortcuts.h"

#include <algorithm>

namespace marrowvane_core::shortcuts {

namespace {

// Masks the code to 0..127, the range KeySet's two words cover; the same index picks a key's slot
// in `chords_` and `sent_as_`.
constexpr unsigned idx(KeyCode k) { return static_cast<unsigned>(k) & 127u; }
// One bit per modifier kind, so `held_kinds` can test several kinds at once.
constexpr uint8_t bit(Modifier m) { return uint8_t(1u << static_cast<unsigned>(m)); }

constexpr Kinds kinds() { return Kinds{}; }
constexpr Kinds kinds(Modifier a) { return Kinds{{a}, 1}; }
constexpr Kinds kinds(Modifier a, Modifier b) { return Kinds{{a, b}, 2}; }

// A row is written PC side first, then Mac side.
constexpr ShortcutPair row(Kinds pk, KeyCode p, Kinds mk, KeyCode m) { return {{pk, p}, {mk, m}}; }

using enum Modifier;
using K = KeyCode;

bool is_pc(Os os) { return os == Os::Windows || os == Os::Linux; }

}  // namespace

// Tried first while a terminal is in front: Control+Shift+C and V on a PC stand for Cmd+C and V on
// a Mac.
const std::array<ShortcutPair, 2> TERMINAL_SHORTCUTS = {
    row(kinds(Control, Shift), K::KeyC, kinds(Meta), K::KeyC),
    row(kinds(Control, Shift), K::KeyV, kinds(Meta), K::KeyV),
};

// A row that maps a chord to itself still counts as a translation: with Cmd and Control exchanged,
// Control+Tab goes out as Control+Tab rather than Cmd+Tab.
const std::array<ShortcutPair, 11> SHORTCUTS = {
    row(kinds(Control), K::ArrowLeft, kinds(Alt), K::ArrowLeft),
    row(kinds(Control), K::ArrowRight, kinds(Alt), K::ArrowRight),
    row(kinds(), K::Home, kinds(Meta), K::ArrowLeft),
    row(kinds(), K::End, kinds(Meta), K::ArrowRight),
    row(kinds(Control), K::Home, kinds(Meta), K::ArrowUp),
    row(kinds(Control), K::End, kinds(Meta), K::ArrowDown),
    row(kinds(Control), K::Backspace, kinds(Alt), K::Backspace),
    row(kinds(Control), K::Delete, kinds(Alt), K::Delete),
    row(kinds(Alt), K::Tab, kinds(Meta), K::Tab),
    row(kinds(Alt), K::F4, kinds(Meta), K::KeyQ),
    row(kinds(Control), K::Tab, kinds(Control), K::Tab),
};

// Every code from ShiftLeft to MetaRight counts, so the eight modifier keys must stay together in
// KeyCode's order.
bool is_modifier_key(KeyCode k) { return idx(k) >= idx(K::ShiftLeft) && idx(k) <= idx(K::MetaRight); }

std::optional<KeyCode> exchanged(KeyCode k) {
  switch (k) {
    case K::ControlLeft: return K::MetaLeft;
    case K::MetaLeft: return K::ControlLeft;
    case K::ControlRight: return K::MetaRight;
    case K::MetaRight: return K::ControlRight;
    default: return std::nullopt;
  }
}

KeyCode left_key(Modifier kind) {
  switch (kind) {
    case Shift: return K::ShiftLeft;
    case Control: return K::ControlLeft;
    case Alt: return K::AltLeft;
    case Meta: return K::MetaLeft;
    case CapsLock: return K::CapsLock;
    case Fn: return K::Fn;
  }
  // Reached only for a value outside the enumerators.
  return K::Unknown;
}

// Only the first `count` entries are looked at; the rest of `list` is filler.
bool Kinds::has(Modifier m) const { return std::find(list.begin(), list.begin() + count, m) != list.begin() + count; }

std::optional<Translation> find_key_mapping(std::span<const ShortcutPair> table, Os from_os, Os to_os,
                                            uint8_t held_kinds, KeyCode key) {
  // Translation runs only PC to Mac or Mac to PC; between two PCs, two Macs or an unknown os there
  // is none.
  const bool pc_to_mac = is_pc(from_os) && to_os == Os::MacOs;
  const bool mac_to_pc = from_os == Os::MacOs && is_pc(to_os);
  if (!pc_to_mac && !mac_to_pc) return std::nullopt;
  const ShortcutPair* best = nullptr;
  // Extra held kinds don't stop a match, and the row with the most kinds wins, the later one on a
  // tie (`>=`). For example, PC to Mac with Control held and Home pressed, both the bare Home row
  // (0 kinds) and Control+Home (1) match, and the latter gives Cmd+ArrowUp.
  for (const auto& r : table) {
    const ShortcutChord& send = pc_to_mac ? r.pc : r.mac;
    if (send.key != key) continue;
    bool all = true;
    for (Modifier m : send.kinds.view()) all = all && (held_kinds & bit(m));
    if (!all) continue;
    if (!best || send.kinds.count >= (pc_to_mac ? best->pc : best->mac).kinds.count) best = &r;
  }
  if (!best) return std::nullopt;
  // Oriented so `source` is the chord pressed here and `target` the one to send.
  return pc_to_mac ? Translation{best->pc, best->mac} : Translation{best->mac, best->pc};
}

bool is_terminal(std::string_view id) {
  static constexpr std::string_view kTerminals[] = {
      "com.apple.Terminal",       "com.googlecode.iterm2",  "com.mitchellh.ghostty", "com.mitchellh.ghostty.debug",
      "com.github.wez.wezterm",   "net.kovidgoyal.kitty",   "org.alacritty",         "io.alacritty",
      "dev.warp.Warp-Stable",     "dev.warp.Warp-Preview",  "dev.warp.Warp",         "co.zeit.hyper",
      "org.tabby",                "com.raphaelamorim.rio",  "dev.commandline.waveterm", "com.termius-dmg.mac",
      // X11 window classes (the second WM_CLASS string) of the terminals of Linux desktops.
      "Gnome-terminal", "org.gnome.Console", "kgx", "konsole", "XTerm", "UXTerm", "URxvt", "Rxvt", "kitty",
      "Alacritty", "Xfce4-terminal", "Tilix", "Terminator", "Lxterminal", "Mate-terminal", "st-256color",
      "foot", "org.wezfurlong.wezterm", "Terminology", "qterminal", "Sakura", "Guake", "Tilda", "Yakuake",
      "ghostty",
  };
  // ASCII-only lowering; the length check comes first, so the loop never reads past either string.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::string_view t : kTerminals) {
    if (t.size() != id.size()) continue;
    bool same = true;
    for (size_t i = 0; i < t.size() && same; ++i) same = lower(t[i]) == lower(id[i]);
    if (same) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

KeyCode KeyMapper::sent_key_of(KeyCode m, const KeyMapping& mapping) const {
  // The record made when the modifier was pressed comes first, so a mapping changed while it was
  // held still releases the key actually sent.
  if (sent_as_[idx(m)]) return *sent_as_[idx(m)];
  if (mapping.swap && !mapping.terminal)
    if (auto x = exchanged(m)) return *x;
  return m;
}

// Presses go first, then releases, and only modifiers are released, so ordinary keys in `sent_`
// stay down. `for_each` walks a copy of each word, so erasing the current key from `sent_` inside
// it skips nothing.
void KeyMapper::sync_into(const KeySet& set, std::vector<KeyEvent>& out) {
  set.for_each([&](KeyCode k) {
    if (sent_.insert(k)) out.push_back({k, true});
  });
  sent_.for_each([&](KeyCode k) {
    if (is_modifier_key(k) && !set.contains(k)) {
      sent_.erase(k);
      out.push_back({k, false});
    }
  });
}

std::vector<KeyEvent> KeyMapper::sync_modifiers(const KeySet& set) {
  std::vector<KeyEvent> out;
  sync_into(set, out);
  return out;
}

// Runs once no chord is in flight: a modifier sent for a translation, such as the Cmd added for
// Home, goes up here when no held key maps to it.
void KeyMapper::trim(std::vector<KeyEvent>& out, const KeyMapping& mapping) {
  // Only modifiers that stand for a modifier still held here stay down.
  KeySet keep;
  held_.for_each([&](KeyCode m) {
    if (is_modifier_key(m)) keep.insert(sent_key_of(m, mapping));
  });
  sent_.for_each([&](KeyCode k) {
    if (is_modifier_key(k) && !keep.contains(k)) {
      sent_.erase(k);
      out.push_back({k, false});
    }
  });
}

KeyOutcome KeyMapper::key(KeyCode code, bool down, const KeyMapping& mapping) {
  KeyOutcome result;
  auto& out = result.keys;
  if (is_modifier_key(code)) {
    if (down) {
      KeyCode k = code;
      if (mapping.swap && !mapping.terminal)
        if (auto x = exchanged(code)) k = *x;
      // The first modifier pressed with nothing else held may become a tap; a second one cancels
      // it.
      if (!held_.contains(code)) {
        if (held_.empty())
          tap_ = code;
        else
          tap_.reset();
        held_.insert(code);
      } else if (sent_as_[idx(code)]) {
        return result;
      }
      sent_as_[idx(code)] = k;
      if (sent_.insert(k)) out.push_back({k, true});
      return result;
    }
    // Looked up before `sent_as_` is cleared below, so the release matches what was pressed.
    const KeyCode k = sent_key_of(code, mapping);
    held_.erase(code);
    sent_as_[idx(code)].reset();
    // Meta pressed and released alone, with nothing between, while a PC drives a Mac asks for the
    // app view; any other key or a click clears `tap_` first.
    if (tap_ == code && mapping.from_os && is_pc(*mapping.from_os) && mapping.to_os == Os::MacOs &&
        (code == K::MetaLeft || code == K::MetaRight))
      result.show_apps = true;
    tap_.reset();
    // While a chord using this modifier's kind is still down, the modifier's sent key stays down
    // too. It goes when the chord's key comes up and `trim` runs.
    if (!chords_empty()) {
      const auto kind = keys::modifier_of(code);
      for (const auto& e : chords_)
        if (e.present && kind && e.source.has(*kind)) return result;
    }
    if (sent_.erase(k)) out.push_back({k, false});
    if (chords_empty()) trim(out, mapping);
    return result;
  }

  if (down) {
    held_.insert(code);
    tap_.reset();
    // Bit mask of the kinds held, including ones entered by `hold`.
    uint8_t held_kinds = 0;
    held_.for_each([&](KeyCode m) {
      if (is_modifier_key(m))
        if (auto kind = keys::modifier_of(m)) held_kinds |= bit(*kind);
    });
    std::optional<Translation> t;
    if (mapping.from_os) {
      // Nothing is translated unless `from_os` is set; the terminal rows go first, the general
      // table when they give nothing.
      if (mapping.terminal) t = find_key_mapping(TERMINAL_SHORTCUTS, *mapping.from_os, mapping.to_os, held_kinds, code);
      if (!t) t = find_key_mapping(SHORTCUTS, *mapping.from_os, mapping.to_os, held_kinds, code);
    }
    KeySet set;
    Kinds source;
    KeyCode send = code;
    if (t) {
      source = t->source.kinds;
      send = t->target.key;
      // Held modifiers outside the source chord pass through as sent: Shift with Control+ArrowLeft
      // from PC to Mac gives Shift+Alt+ArrowLeft.
      held_.for_each([&](KeyCode m) {
        if (!is_modifier_key(m)) return;
        const auto kind = keys::modifier_of(m);
        if (kind && !source.has(*kind)) set.insert(sent_key_of(m, mapping));
      });
      // A target kind already covered by a passed-through key isn't added twice; otherwise its
      // left key is used.
      for (Modifier g : t->target.kinds.view()) {
        bool has_kind = false;
        set.for_each([&](KeyCode k) { has_kind = has_kind || keys::modifier_of(k) == g; });
        if (!has_kind) set.insert(left_key(g));
      }
      // For Tab, the held source modifiers are re-recorded by position as the target kinds' left
      // keys. Until released, the held modifier then goes out as the target one in every later
      // step: another key under it, `trim`, its own release. So Alt held through Alt+Tab keeps
      // standing for Cmd.
      if (send == K::Tab) {
        const size_t n = std::min<size_t>(source.count, t->target.kinds.count);
        for (size_t i = 0; i < n; ++i) {
          held_.for_each([&](KeyCode m) {
            if (keys::modifier_of(m) == source.list[i]) sent_as_[idx(m)] = left_key(t->target.kinds.list[i]);
          });
        }
      }
    } else {
      held_.for_each([&](KeyCode m) {
        if (is_modifier_key(m)) set.insert(sent_key_of(m, mapping));
      });
    }
    // Modifiers are settled before the key: PC to Mac, Control+Home presses MetaLeft and releases
    // ControlLeft before ArrowUp goes down.
    sync_into(set, out);
    // Keyed by the pressed code; the count rises only for a new entry, so auto-repeat doesn't
    // count twice, yet each repeated press still goes out.
    auto& entry = chords_[idx(code)];
    if (!entry.present) ++chord_count_;
    entry = ChordEntry{true, source, send};
    sent_.insert(send);
    out.push_back({send, true});
    return result;
  }

  held_.erase(code);
  tap_.reset();
  auto& entry = chords_[idx(code)];
  // A key with no entry, such as one entered by `hold`, is released under its own code.
  if (!entry.present) {
    out.push_back({code, false});
    return result;
  }
  const ChordEntry e = entry;
  entry = ChordEntry{};
  --chord_count_;
  // Releases the key that was sent, ArrowUp for Control+Home, not the one pressed.
  sent_.erase(e.sent_key);
  out.push_back({e.sent_key, false});
  // While the source modifiers are all still held, the sent ones stay down for another press of
  // the same chord, as Tab under Alt keeps Cmd down; a bare-key row such as Home goes straight to
  // `trim`.
  if (e.source.count > 0) {
    bool all_held = true;
    for (Modifier m : e.source.view()) all_held = all_held && holds(m);
    if (all_held) return result;
  }
  if (chords_empty()) trim(out, mapping);
  return result;
}

std::vector<KeyEvent> KeyMapper::pointer_pressed(const KeyMapping& mapping) {
  std::vector<KeyEvent> out;
  tap_.reset();
  // During a chord the modifiers are left as the chord set them.
  if (!chords_empty()) return out;
  KeySet set;
  held_.for_each([&](KeyCode m) {
    if (!is_modifier_key(m)) return;
    // Overwrites any Tab record: a click goes out with the held modifiers in their plain or
    // exchanged form.
    KeyCode k = m;
    if (mapping.swap && !mapping.terminal)
      if (auto x = exchanged(m)) k = *x;
    sent_as_[idx(m)] = k;
    set.insert(k);
  });
  sync_into(set, out);
  return out;
}

std::vector<KeyEvent> KeyMapper::release_all() {
  std::vector<KeyEvent> out;
  // Two passes put ordinary keys before modifiers; then every record is emptied, leaving the
  // mapper as new.
  sent_.for_each([&](KeyCode k) {
    if (!is_modifier_key(k)) out.push_back({k, false});
  });
  sent_.for_each([&](KeyCode k) {
    if (is_modifier_key(k)) out.push_back({k, false});
  });
  held_.clear();
  sent_.clear();
  chords_.fill(ChordEntry{});
  chord_count_ = 0;
  sent_as_.fill(std::nullopt);
  tap_.reset();
  return out;
}

bool KeyMapper::holds(Modifier kind) const {
  bool found = false;
  // Any held key of that kind counts, left or right.
  held_.for_each([&](KeyCode k) { found = found || keys::modifier_of(k) == kind; });
  return found;
}

bool is_terminal_app(std::string_view app, const std::set<std::string>& terminal_apps) {
  if (is_terminal(app)) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The user's names are compared ignoring case, so the set's ordering can't be used for lookup
  // and each name is checked in turn.
  return std::any_of(terminal_apps.begin(), terminal_apps.end(), [&](const std::string& t) {
    return t.size() == app.size() &&
           std::equal(t.begin(), t.end(), app.begin(), [&](char a, char b) { return lower(a) == lower(b); });
  });
}

}  // namespace marrowvane_core::shortcuts
