/*
 * Translates between KeyCode values and XKB key names, and from XKB layout names to language
 * codes, each by a linear scan of a constant table. Both name lookups use one table, and a short
 * alias table is consulted only when going from name to key. languages_of_rules splits the
 * NUL-separated rules bytes, takes the comma-separated layouts of the third field and passes each
 * through layout_language, so its output also depends on that function's fallback for layouts the
 * table lacks.
 */
#include "platform/x11/key_names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace marrowvane_platform::x11 {

using marrowvane_core::keys::KeyCode;

namespace {

// Key-to-name pairs scanned front to back by both lookups; the first matching pair wins in either
// direction. Keys absent here get an empty name and cannot be found by name.
constexpr std::pair<KeyCode, std::string_view> kNames[] = {
    {KeyCode::KeyA, "AC01"}, {KeyCode::KeyB, "AB05"}, {KeyCode::KeyC, "AB03"}, {KeyCode::KeyD, "AC03"},
    {KeyCode::KeyE, "AD03"}, {KeyCode::KeyF, "AC04"}, {KeyCode::KeyG, "AC05"}, {KeyCode::KeyH, "AC06"},
    {KeyCode::KeyI, "AD08"}, {KeyCode::KeyJ, "AC07"}, {KeyCode::KeyK, "AC08"}, {KeyCode::KeyL, "AC09"},
    {KeyCode::KeyM, "AB07"}, {KeyCode::KeyN, "AB06"}, {KeyCode::KeyO, "AD09"}, {KeyCode::KeyP, "AD10"},
    {KeyCode::KeyQ, "AD01"}, {KeyCode::KeyR, "AD04"}, {KeyCode::KeyS, "AC02"}, {KeyCode::KeyT, "AD05"},
    {KeyCode::KeyU, "AD07"}, {KeyCode::KeyV, "AB04"}, {KeyCode::KeyW, "AD02"}, {KeyCode::KeyX, "AB02"},
    {KeyCode::KeyY, "AD06"}, {KeyCode::KeyZ, "AB01"},
    {KeyCode::Digit1, "AE01"}, {KeyCode::Digit2, "AE02"}, {KeyCode::Digit3, "AE03"}, {KeyCode::Digit4, "AE04"},
    {KeyCode::Digit5, "AE05"}, {KeyCode::Digit6, "AE06"}, {KeyCode::Digit7, "AE07"}, {KeyCode::Digit8, "AE08"},
    {KeyCode::Digit9, "AE09"}, {KeyCode::Digit0, "AE10"},
    {KeyCode::Backquote, "TLDE"}, {KeyCode::Minus, "AE11"}, {KeyCode::Equal, "AE12"}, {KeyCode::BracketLeft, "AD11"},
    {KeyCode::BracketRight, "AD12"}, {KeyCode::Backslash, "BKSL"}, {KeyCode::Semicolon, "AC10"},
    {KeyCode::Quote, "AC11"}, {KeyCode::Comma, "AB08"}, {KeyCode::Period, "AB09"}, {KeyCode::Slash, "AB10"},
    {KeyCode::IntlBackslash, "LSGT"}, {KeyCode::IntlRo, "AB11"}, {KeyCode::IntlYen, "AE13"},
    {KeyCode::Space, "SPCE"}, {KeyCode::Enter, "RTRN"}, {KeyCode::Tab, "TAB"}, {KeyCode::Backspace, "BKSP"},
    {KeyCode::Escape, "ESC"}, {KeyCode::CapsLock, "CAPS"},
    {KeyCode::ShiftLeft, "LFSH"}, {KeyCode::ShiftRight, "RTSH"}, {KeyCode::ControlLeft, "LCTL"},
    {KeyCode::ControlRight, "RCTL"}, {KeyCode::AltLeft, "LALT"}, {KeyCode::AltRight, "RALT"},
    {KeyCode::MetaLeft, "LWIN"}, {KeyCode::MetaRight, "RWIN"}, {KeyCode::ContextMenu, "COMP"},
    {KeyCode::F1, "FK01"}, {KeyCode::F2, "FK02"}, {KeyCode::F3, "FK03"}, {KeyCode::F4, "FK04"},
    {KeyCode::F5, "FK05"}, {KeyCode::F6, "FK06"}, {KeyCode::F7, "FK07"}, {KeyCode::F8, "FK08"},
    {KeyCode::F9, "FK09"}, {KeyCode::F10, "FK10"}, {KeyCode::F11, "FK11"}, {KeyCode::F12, "FK12"},
    {KeyCode::F13, "FK13"}, {KeyCode::F14, "FK14"}, {KeyCode::F15, "FK15"}, {KeyCode::F16, "FK16"},
    {KeyCode::F17, "FK17"}, {KeyCode::F18, "FK18"}, {KeyCode::F19, "FK19"}, {KeyCode::F20, "FK20"},
    {KeyCode::Insert, "INS"}, {KeyCode::Delete, "DELE"}, {KeyCode::Home, "HOME"}, {KeyCode::End, "END"},
    {KeyCode::PageUp, "PGUP"}, {KeyCode::PageDown, "PGDN"}, {KeyCode::ArrowUp, "UP"}, {KeyCode::ArrowDown, "DOWN"},
    {KeyCode::ArrowLeft, "LEFT"}, {KeyCode::ArrowRight, "RGHT"},
    {KeyCode::NumLock, "NMLK"}, {KeyCode::Numpad0, "KP0"}, {KeyCode::Numpad1, "KP1"}, {KeyCode::Numpad2, "KP2"},
    {KeyCode::Numpad3, "KP3"}, {KeyCode::Numpad4, "KP4"}, {KeyCode::Numpad5, "KP5"}, {KeyCode::Numpad6, "KP6"},
    {KeyCode::Numpad7, "KP7"}, {KeyCode::Numpad8, "KP8"}, {KeyCode::Numpad9, "KP9"},
    {KeyCode::NumpadDecimal, "KPDL"}, {KeyCode::NumpadAdd, "KPAD"}, {KeyCode::NumpadSubtract, "KPSU"},
    {KeyCode::NumpadMultiply, "KPMU"}, {KeyCode::NumpadDivide, "KPDV"}, {KeyCode::NumpadEnter, "KPEN"},
    {KeyCode::NumpadEqual, "KPEQ"}, {KeyCode::NumpadComma, "KPCO"},
    {KeyCode::PrintScreen, "PRSC"}, {KeyCode::ScrollLock, "SCLK"}, {KeyCode::Pause, "PAUS"},
    {KeyCode::AudioVolumeUp, "VOL+"}, {KeyCode::AudioVolumeDown, "VOL-"}, {KeyCode::AudioVolumeMute, "MUTE"},
    {KeyCode::Lang1, "HNGL"}, {KeyCode::Lang2, "HJCV"},
    {KeyCode::MediaPlayPause, "I172"}, {KeyCode::MediaTrackNext, "I171"}, {KeyCode::MediaTrackPrevious, "I173"},
    {KeyCode::MediaStop, "I174"},
};

// Other names some keymaps give the same keys.
constexpr std::pair<std::string_view, KeyCode> kAliases[] = {
    {"MENU", KeyCode::ContextMenu}, {"LMTA", KeyCode::MetaLeft}, {"RMTA", KeyCode::MetaRight},
    {"ALGR", KeyCode::AltRight},    {"KPPT", KeyCode::NumpadComma},
};

// Layout names to language codes, with several layouts sharing one language: "gb" and "us" both
// give "en", and "ua" gives "uk", while the layout named "uk" gives "en".
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"us", "en"}, {"gb", "en"}, {"uk", "en"}, {"au", "en"}, {"nz", "en"}, {"ie", "en"}, {"za", "en"},
    {"de", "de"}, {"at", "de"}, {"ch", "de"}, {"fr", "fr"}, {"be", "fr"}, {"ca", "fr"}, {"es", "es"},
    {"latam", "es"}, {"it", "it"}, {"pt", "pt"}, {"br", "pt"}, {"ru", "ru"}, {"ua", "uk"}, {"by", "be"},
    {"pl", "pl"}, {"cz", "cs"}, {"sk", "sk"}, {"se", "sv"}, {"no", "nb"}, {"dk", "da"}, {"fi", "fi"},
    {"nl", "nl"}, {"jp", "ja"}, {"kr", "ko"}, {"cn", "zh"}, {"tw", "zh"}, {"gr", "el"}, {"tr", "tr"},
    {"il", "he"}, {"ara", "ar"}, {"ir", "fa"}, {"in", "hi"}, {"th", "th"}, {"hu", "hu"}, {"ro", "ro"},
    {"bg", "bg"}, {"hr", "hr"}, {"si", "sl"}, {"rs", "sr"}, {"lt", "lt"}, {"lv", "lv"}, {"ee", "et"},
    {"is", "is"}, {"vn", "vi"}, {"kz", "kk"}, {"ge", "ka"}, {"am", "hy"}, {"al", "sq"}, {"mk", "mk"},
    {"ba", "bs"}, {"me", "sr"}, {"pk", "ur"}, {"bd", "bn"}, {"lk", "si"}, {"np", "ne"}, {"et", "am"},
};

}  // namespace

// The returned view refers to a string literal in the table, so it stays valid for the whole run;
// a key with no entry gets a default-constructed, empty view.
std::string_view xkb_name(KeyCode code) {
  for (const auto& [k, name] : kNames)
    if (k == code) return name;
  return {};
}

// Primary names are searched before aliases, so an alias can never shadow a main-table name;
// "MENU" and "COMP" both yield ContextMenu, while xkb_name(ContextMenu) gives only "COMP".
// Matching is exact and case-sensitive.
KeyCode key_of_xkb_name(std::string_view name) {
  for (const auto& [k, n] : kNames)
    if (n == name) return k;
  for (const auto& [n, k] : kAliases)
    if (n == name) return k;
  return KeyCode::Unknown;
}

// The table is tried first; a layout it lacks passes through unchanged only when it is two or
// three lowercase ASCII letters, so "fo" gives "fo", while "dvorak", "US" and the empty string
// give nothing.
std::optional<std::string> layout_language(std::string_view layout) {
  for (const auto& [l, lang] : kLanguages)
    if (l == layout) return std::string(lang);
  if (layout.size() >= 2 && layout.size() <= 3) {
    for (char c : layout)
      if (c < 'a' || c > 'z') return std::nullopt;
    return std::string(layout);
  }
  return std::nullopt;
}

std::vector<std::string> languages_of_rules(std::string_view names, size_t current_group) {
  std::vector<std::string_view> fields;
  // The loop runs while start <= size, so a trailing NUL leaves one last empty field and an empty
  // input still yields one empty field; "evdev\0pc105\0us,de\0\0\0" gives evdev, pc105, "us,de"
  // and three empty fields.
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    fields.push_back(names.substr(start, end - start));
    start = end + 1;
  }
  // Without a third field there is no layout list, so no languages at all.
  if (fields.size() < 3) return {};
  std::vector<std::string_view> layouts;
  std::string_view list = fields[2];
  // The same split on commas: "us,de" gives us and de, and an empty list gives one empty layout,
  // which layout_language turns into nothing.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    layouts.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<std::string> out;
  // Adds a layout's language unless it is unknown or already present, which keeps first-seen
  // order.
  auto add = [&](std::string_view layout) {
    auto lang = layout_language(layout);
    if (lang && std::find(out.begin(), out.end(), *lang) == out.end()) out.push_back(*lang);
  };
  // The current group's layout goes in first so that it leads the list, and a group index beyond
  // the layouts is skipped. For "us,de" and group 1 the result is de then en, and the second de
  // from the full pass is dropped as a duplicate.
  if (current_group < layouts.size()) add(layouts[current_group]);
  for (auto l : layouts) add(l);
  return out;
}

}  // namespace marrowvane_platform::x11
