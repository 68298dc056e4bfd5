/*
 * Maps text to lower or upper case and to its confusables skeleton, using ICU only when the text
 * is not all ASCII. Pure ASCII is mapped byte by byte here, so ICU is loaded only for the first
 * text that needs it. When loading fails, the ASCII mapping stands in for case mapping and
 * skeleton returns its input. Text outside ASCII goes from UTF-8 to UTF-16, through the ICU call,
 * and back to UTF-8. Each buffer-filling ICU call goes through filled, which retries once with the
 * size ICU reports.
 */
#include "core/unicode.h"

#include <unicode/ustring.h>
#include <unicode/uspoof.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/log.h"
#include "core/shared_library.h"

namespace {

// The spoof checker lives in the i18n library, which brings the common library and the data
// with it; every function below is found through it.
marrowvane_core::SharedLibrary g_icu("libicui18n.so." U_ICU_VERSION_SHORT, "the Unicode library ICU");

}  // namespace

MARROWVANE_FORWARD(g_icu, UChar*, u_strFromUTF8WithSub,
                   (UChar * dest, int32_t capacity, int32_t* length, const char* src, int32_t src_length,
                    UChar32 sub, int32_t* subs, UErrorCode* status),
                   (dest, capacity, length, src, src_length, sub, subs, status))
MARROWVANE_FORWARD(g_icu, char*, u_strToUTF8WithSub,
                   (char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length,
                    UChar32 sub, int32_t* subs, UErrorCode* status),
                   (dest, capacity, length, src, src_length, sub, subs, status))
MARROWVANE_FORWARD(g_icu, int32_t, u_strToLower,
                   (UChar * dest, int32_t capacity, const UChar* src, int32_t src_length, const char* locale,
                    UErrorCode* status),
                   (dest, capacity, src, src_length, locale, status))
MARROWVANE_FORWARD(g_icu, int32_t, u_strToUpper,
                   (UChar * dest, int32_t capacity, const UChar* src, int32_t src_length, const char* locale,
                    UErrorCode* status),
                   (dest, capacity, src, src_length, locale, status))
MARROWVANE_FORWARD(g_icu, USpoofChecker*, uspoof_open, (UErrorCode * status), (status))
MARROWVANE_FORWARD(g_icu, void, uspoof_close, (USpoofChecker * checker), (checker))
MARROWVANE_FORWARD(g_icu, int32_t, uspoof_getSkeleton,
                   (const USpoofChecker* checker, uint32_t type, const UChar* id, int32_t length, UChar* dest,
                    int32_t capacity, UErrorCode* status),
                   (checker, type, id, length, dest, capacity, status))

namespace marrowvane_core::unicode {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::unicode";

bool ascii(std::string_view text) {
  // Bytes of 0x80 and above start or continue a multi-byte UTF-8 sequence, so a string with none
  // of them is plain ASCII and needs no ICU.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only the 26 ASCII letters change, and every other byte is copied as it is; without ICU,
// upper-casing "Straße" gives "STRAßE".
std::string ascii_mapped(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether ICU can be had; says once when it cannot.
bool have_icu() {
  // A function-local static runs the load once even when several threads call, so the warning is
  // logged at most once per process.
  static const bool loaded = [] {
    auto s = g_icu.load();
    if (!s) log::warn(kTarget, "names outside ASCII are compared as written: {}", s.error().chain());
    return bool(s);
  }();
  return loaded;
}

// ICU measures in 32-bit lengths; nothing here comes near that, but never hand it more.
int32_t length_of(size_t n) {
  // Capping at a quarter of the int32 range keeps the callers' first guesses of n + 8 and n * 2 +
  // 8 within int32.
  return static_cast<int32_t>(std::min<size_t>(n, size_t(std::numeric_limits<int32_t>::max() / 4)));
}

// Runs an ICU call that fills a buffer, once more with the room it asked for when it had too
// little.
template <class Fill>
std::u16string filled(int32_t first_guess, Fill fill) {
  // At least one unit, so data() points at writable room even for empty input.
  std::u16string out(size_t(std::max<int32_t>(first_guess, 1)), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fill(out.data(), int32_t(out.size()), &status);
  // On overflow ICU returns the length it needs in n, so the buffer is resized to exactly that and
  // the call repeated once. Any other failure, or a second overflow, yields an empty string.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(size_t(n), u'\0');
    status = U_ZERO_ERROR;
    n = fill(out.data(), int32_t(out.size()), &status);
  }
  if (U_FAILURE(status)) return {};
  // Trims the guess down to the units actually written.
  out.resize(size_t(n));
  return out;
}

std::u16string utf16(std::string_view text) {
  const int32_t n = length_of(text.size());
  // UTF-16 never needs more units than the UTF-8 bytes it came from, so the byte count is room
  // enough on the first try. Ill-formed bytes become U+FFFD instead of failing.
  return filled(n, [&](char16_t* dest, int32_t room, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(dest), room, &length, text.data(), n, 0xFFFD, nullptr, status);
    return length;
  });
}

std::string utf8(const std::u16string& text) {
  const int32_t n = length_of(text.size());
  // Each UTF-16 unit gives at most three UTF-8 bytes, and a surrogate pair of two units gives
  // four, so three bytes per unit always suffice and no retry is needed.
  std::string out(size_t(n) * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &length, reinterpret_cast<const UChar*>(text.data()), n, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(size_t(length));
  return out;
}

std::u16string mapped(const std::u16string& text, bool upper) {
  const int32_t n = length_of(text.size());
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  // Eight spare units cover small growth such as "ß" to "SS". Larger growth goes through the retry
  // in filled.
  return filled(n + 8, [&](char16_t* dest, int32_t room, UErrorCode* status) {
    // "" is the root locale: no language's special rules.
    return upper ? u_strToUpper(reinterpret_cast<UChar*>(dest), room, src, n, "", status)
                 : u_strToLower(reinterpret_cast<UChar*>(dest), room, src, n, "", status);
  });
}

std::string case_mapped(std::string_view text, bool upper) {
  // The ASCII test comes first so that have_icu, and with it the library load, never runs for
  // ASCII text.
  if (ascii(text) || !have_icu()) return ascii_mapped(text, upper);
  return utf8(mapped(utf16(text), upper));
}

struct SpoofCloser {
  void operator()(USpoofChecker* sc) const { uspoof_close(sc); }
};

// One checker for the process: opening one loads the confusables data. Its skeleton call only
// reads the checker, so threads may share it.
const USpoofChecker* checker() {
  // Null when ICU is missing or opening fails; the deleter closes the checker at process exit.
  static const std::unique_ptr<USpoofChecker, SpoofCloser> sc = [] {
    std::unique_ptr<USpoofChecker, SpoofCloser> out;
    if (!have_icu()) return out;
    UErrorCode status = U_ZERO_ERROR;
    out.reset(uspoof_open(&status));
    if (U_FAILURE(status)) out.reset();
    return out;
  }();
  return sc.get();
}

}  // namespace

std::string to_lower(std::string_view utf8) { return case_mapped(utf8, false); }
std::string to_upper(std::string_view utf8) { return case_mapped(utf8, true); }

std::string skeleton(std::string_view text) {
  const USpoofChecker* sc = checker();
  // Without a checker the text is returned unchanged, as the header promises.
  if (sc == nullptr) return std::string(text);
  const std::u16string in = utf16(text);
  const int32_t n = length_of(in.size());
  // Decomposition can make the skeleton longer than its input, so the first guess is twice the
  // length plus slack.
  const std::u16string out = filled(n * 2 + 8, [&](char16_t* dest, int32_t room, UErrorCode* status) {
    return uspoof_getSkeleton(sc, 0, reinterpret_cast<const UChar*>(in.data()), n, reinterpret_cast<UChar*>(dest), room,
                              status);
  });
  // filled returns empty only on an ICU failure when the input is non-empty, and then the text is
  // returned unchanged instead of an empty skeleton.
  if (out.empty() && !in.empty()) return std::string(text);
  return utf8(out);
}

}  // namespace marrowvane_core::unicode
