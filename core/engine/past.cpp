// The recent past as plain lines for a diagnostics report. Keys that type characters are
// only counted, never named.
#include <fmt/core.h>

#include "core/device.h"
#include "core/engine/engine.h"
#include "core/identity.h"

namespace marrowvane_core::engine {

namespace {

// Named keys: Escape through NumLock and PrintScreen through MediaStop; the others are counted.
bool is_named(KeyCode k) {
  // Compares raw enum values, so the result depends on the declared order of KeyCode.
  const auto v = static_cast<unsigned>(k);
  return (v >= unsigned(KeyCode::Escape) && v <= unsigned(KeyCode::NumLock)) ||
         (v >= unsigned(KeyCode::PrintScreen) && v <= unsigned(KeyCode::MediaStop));
}

// Named keys are listed by label in set order; every other key only raises a count. One named key
// plus two others reads "<label>, 2 other keys", and an empty set reads "nothing".
std::string key_set_text(const KeySet& set) {
  std::string out;
  size_t counted = 0;
  set.for_each([&](KeyCode k) {
    if (!is_named(k)) {
      ++counted;
      return;
    }
    if (!out.empty()) out += ", ";
    out += hotkeys::key_label(k);
  });
  if (counted > 0) {
    if (!out.empty()) out += ", ";
    out += counted == 1 ? std::string("1 other key") : fmt::format("{} other keys", counted);
  }
  return out.empty() ? "nothing" : out;
}

// Ages are in milliseconds and truncate: 61,500 gives "1 min 1 s", and 3,725,000 gives "1 h 2 min"
// (3725 s, 125 s past the hour, 2 whole minutes).
std::string age_text(uint64_t age) {
  if (age < 60'000) return fmt::format("{} s", age / 1'000);
  if (age < 3'600'000) return fmt::format("{} min {} s", age / 60'000, (age / 1'000) % 60);
  return fmt::format("{} h {} min", age / 3'600'000, ((age / 1'000) % 3'600) / 60);
}

}  // namespace

// Looks up the name on this computer, then connected peers, then computers known from before. An
// id found in none of them gets its short form and is not compared with the other names.
std::string Engine::display_name(std::string_view id) const {
  std::string_view name;
  if (id == local.id) {
    name = local.name;
  } else if (auto it = peers.find(id); it != peers.end()) {
    name = it->second.name;
  } else if (auto it = known.find(id); it != known.end()) {
    name = it->second.name;
  } else {
    return std::string(identity::short_(id));
  }
  // Two computers of one name ("vm" and "vm") are told apart by their keys.
  std::vector<device::Named> others{{local.id, local.name}};
  for (const auto& [other, info] : peers) others.push_back({other, info.name});
  for (const auto& [other, info] : known) others.push_back({other, info.name});
  return device::told_apart(id, name, others);
}

// Builds one text block with a line per past event, then lines on the present state, and splits it
// on newlines.
std::vector<std::string> Engine::recent_past(uint64_t now) const {
  std::string text;
  if (past.empty()) text += "Nothing yet.\n";
  using Kind = hotkeys::Action::Kind;
  auto action_words = [&](const hotkeys::Action& a) -> std::string {
    switch (a.kind) {
      case Kind::Home: return "Bring the pointer home";
      case Kind::GoTo: return fmt::format("Go to {}", display_name(a.id));
      case Kind::Direction: return fmt::format("Go {}", hotkeys::name(a.direction));
      case Kind::Next: return "Go to the next computer";
      case Kind::Lock: return "Lock the pointer where it is";
      case Kind::Pause: return "Pause sharing";
      case Kind::Driver:
        return a.driver ? fmt::format("Be a screen for {}", display_name(*a.driver)) : "Stop being a screen";
      case Kind::NextDriver: return "Be a screen for the next computer";
      case Kind::SendCtrlAltDel: return "Send Ctrl+Alt+Del";
    }
    return "";
  };
  // A visitor for std::visit with one overload per kind of past event; it borrows the engine for
  // names and action_words for hotkey actions.
  struct Words {
    const Engine& e;
    decltype(action_words)& actions;
    std::string operator()(const past::Went& w) const {
      static constexpr const char* kSides[] = {"left", "right", "top", "bottom"};
      std::string way;
      // Values 0 to 3 index the side names; kThroughShown and every other value get fixed wording.
      if (w.how < 4)
        way = fmt::format("across {}'s {} edge", e.display_name(w.from), kSides[w.how]);
      else if (w.how == past::kThroughShown)
        way = "through a screen shown on a monitor";
      else
        way = "sent, not pushed";
      return fmt::format("The pointer went from {} to {}, {}", e.display_name(w.from), e.display_name(w.to), way);
    }
    std::string operator()(const past::Hotkey& h) const {
      return fmt::format("Hotkey {}: {}", hotkeys::label(h.chord, e.local.os), actions(h.action));
    }
    std::string operator()(const past::EscapeHome&) const { return "Ctrl+Alt+Esc brought the pointer home"; }
    std::string operator()(const past::EscapePicture& p) const {
      return fmt::format("Ctrl+Alt+Esc took the keyboard back from {}'s picture", e.display_name(p.peer));
    }
    std::string operator()(const past::Took& p) const {
      return fmt::format("{} took this computer's pointer", e.display_name(p.peer));
    }
    std::string operator()(const past::LetGo& p) const {
      return fmt::format("{} let go of this computer's pointer", e.display_name(p.peer));
    }
    std::string operator()(const past::InputLost&) const {
      return "Input went where Marrowvane cannot hear it (a locked screen, Ctrl+Alt+Del); everything held was let go "
             "of";
    }
  };
  const Words words{*this, action_words};
  for (const auto& [at, event] : past) {
    // An event stamped later than now, as after the clock moves back, is shown as 0 s old.
    const uint64_t age = now >= at ? now - at : 0;
    text += fmt::format("{} before  \u00b7  {}\n", age_text(age), std::visit(words, event));
  }
  text += fmt::format("Now: the pointer is on {}\n", display_name(pointer_at));
  if (controlled_by) text += fmt::format("Now: {} is driving this computer\n", display_name(*controlled_by));
  if (locked) text += "Now: the pointer is locked where it is\n";
  // Keys held at this desk are the union of modifiers and keys_here; buttons below likewise join
  // buttons_down and buttons_here.
  text += fmt::format("Held at this desk: {}\n", key_set_text(modifiers | keys_here));
  if (!swallowed.empty()) text += fmt::format("Held for a hotkey, kept from everything: {}\n", key_set_text(swallowed));
  if (mode.remote())
    text += fmt::format("Held on {} as sent: {}\n", display_name(mode.target), key_set_text(keys.sent()));
  std::string buttons;
  (buttons_down | buttons_here).for_each([&](MouseButton b) {
    if (!buttons.empty()) buttons += ", ";
    buttons += keys::name(b);
  });
  text += fmt::format("Buttons held: {}\n", buttons.empty() ? "nothing" : buttons);

  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing newline adds no empty last line, because the loop stops once start reaches the end;
  // "a\nb\n" gives "a" and "b", with any '\r' before a newline dropped.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace marrowvane_core::engine
