// The look-alike test and keyboard-language names of the device module.
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/device.h"
#include "core/identity.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace marrowvane_core::device {
namespace {

// The characters a reader cannot see: the invisible format set, the zero-width joiner and the
// variation selectors.
bool is_unseen(char32_t c) {
  // Each range is inclusive at both ends. Any code point outside these lists counts as seen, so a
  // name made only of listed characters cleans to an empty string.
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0xFEFF || c == 0x200B || c == 0x200C || c == 0x200D ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

struct Language {
  std::string_view code;
  std::string_view name;
};

// Searched front to back, and only for two-letter base codes; three codes share the name
// "Norwegian". A code not listed here makes language_name give back the whole tag unchanged.
constexpr std::array<Language, 31> kLanguages{{
    {"en", "English"},    {"sv", "Swedish"},   {"de", "German"},    {"fr", "French"},     {"es", "Spanish"},
    {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},    {"da", "Danish"},     {"nb", "Norwegian"},
    {"nn", "Norwegian"},  {"no", "Norwegian"}, {"fi", "Finnish"},   {"is", "Icelandic"},  {"pl", "Polish"},
    {"cs", "Czech"},      {"sk", "Slovak"},    {"hu", "Hungarian"}, {"ro", "Romanian"},   {"ru", "Russian"},
    {"uk", "Ukrainian"},  {"el", "Greek"},     {"tr", "Turkish"},   {"he", "Hebrew"},     {"ar", "Arabic"},
    {"ja", "Japanese"},   {"ko", "Korean"},    {"zh", "Chinese"},   {"et", "Estonian"},   {"lv", "Latvian"},
    {"lt", "Lithuanian"},
}};

// The text before the first "-", ASCII letters lower-cased.
std::string base_language(std::string_view tag) {
  // When there is no '-', find gives npos and substr keeps the whole tag. For example, "PT-br"
  // gives "pt". Bytes outside A..Z, including those of non-ASCII text, pass through unchanged.
  std::string base(tag.substr(0, tag.find('-')));
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return base;
}

}  // namespace

// Clips the name with clip_name, decodes it as UTF-8, and drops every unseen character. It then
// lower-cases, takes the skeleton, and lower-cases again, so the result compares without regard to
// case both before and after the skeleton mapping.
std::string confusable_skeleton(std::string_view text) {
  std::string cleaned = clip_name(text);
  std::string seen;
  seen.reserve(cleaned.size());
  for (size_t i = 0; i < cleaned.size();) {
    char32_t c = utf8::next(cleaned, i);
    if (!is_unseen(c)) utf8::append(seen, c);
  }
  // An empty skeleton stands for "matches nothing": looks_alike and told_apart both check for it
  // first.
  if (seen.empty()) return {};
  return unicode::to_lower(unicode::skeleton(unicode::to_lower(seen)));
}

bool looks_alike(std::string_view a, std::string_view b) {
  std::string sa = confusable_skeleton(a);
  // Two names that both clean to nothing never look alike. The second skeleton is only worked out
  // when the first is not empty.
  if (sa.empty()) return false;
  return sa == confusable_skeleton(b);
}

std::string with_key(std::string_view name, std::string_view id) {
  // For example, name "Desk" gives "Desk · key " followed by identity::short_ of the id.
  return fmt::format("{} · key {}", name, identity::short_(id));
}

// Adds the key only when some other entry, with a different id, shares the name's skeleton. An
// entry with the same id is skipped, so a list holding the device itself does not mark it.
std::string told_apart(std::string_view id, std::string_view name, std::span<const Named> others) {
  const std::string key = confusable_skeleton(name);
  if (key.empty()) return std::string(name);
  for (const Named& other : others)
    if (other.id != id && confusable_skeleton(other.name) == key) return with_key(name, id);
  return std::string(name);
}

std::string language_name(std::string_view tag) {
  std::string base = base_language(tag);
  // For example, "nb-NO" gives "Norwegian". "fil-PH" has a three-letter base, so the tag itself,
  // "fil-PH", comes back.
  if (base.size() == 2)
    for (const auto& l : kLanguages)
      if (l.code == base) return std::string(l.name);
  return std::string(tag);
}

std::optional<std::string> missing_language(std::string_view tag,
                                            const std::optional<std::vector<std::string>>& list) {
  // With no list, or an empty one, there is nothing to compare against, so nothing counts as
  // missing.
  if (!list || list->empty()) return std::nullopt;
  std::string base = base_language(tag);
  for (const auto& entry : *list)
    if (base_language(entry) == base) return std::nullopt;
  return std::string(tag);
}

}  // namespace marrowvane_core::device
