// Keys by where they sit: each key's XKB name (KeyA is "AC01") in the keymaps X servers use, and
// the language of a keyboard layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.h"

namespace marrowvane_platform::x11 {

// The XKB key name, or "" for keys without one (Fn, Unknown).
std::string_view xkb_name(marrowvane_core::keys::KeyCode code);
// The key with this XKB name (aliases included), or Unknown.
marrowvane_core::keys::KeyCode key_of_xkb_name(std::string_view name);
// The language typed with an XKB layout ("us" is "en"); a layout without a known language gives
// its own name when that looks like a language code, else none.
std::optional<std::string> layout_language(std::string_view layout);

// The keyboard languages from the server's `_XKB_RULES_NAMES` bytes (rules, model, layouts,
// variants and options, each ended by a NUL): the current group's layout first, each language once.
std::vector<std::string> languages_of_rules(std::string_view names, size_t current_group);

}  // namespace marrowvane_platform::x11
