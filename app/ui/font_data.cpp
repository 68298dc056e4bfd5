// The font files, built into the program.
#include "app/ui/font_data.h"

// Emits assembly that places the file at path in read-only data, 16-byte aligned, between global
// labels sym_begin and sym_end, with one zero byte after sym_end; path must expand to a string
// literal to fit the .incbin directive.
#define MARROWVANE_EMBED(sym, path)                          \
  asm(".section .rodata\n.global " #sym "_begin\n.balign 16\n" #sym \
      "_begin:\n.incbin \"" path "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n")

MARROWVANE_EMBED(marrowvane_font_regular, MARROWVANE_FONT_REGULAR);
MARROWVANE_EMBED(marrowvane_font_semibold, MARROWVANE_FONT_SEMIBOLD);
MARROWVANE_EMBED(marrowvane_font_symbols, MARROWVANE_FONT_SYMBOLS);
MARROWVANE_EMBED(marrowvane_font_mono, MARROWVANE_FONT_MONO);

// Declared extern "C" so the names match the unmangled labels the assembly defines.
extern "C" const unsigned char marrowvane_font_regular_begin[], marrowvane_font_regular_end[];
extern "C" const unsigned char marrowvane_font_semibold_begin[], marrowvane_font_semibold_end[];
extern "C" const unsigned char marrowvane_font_symbols_begin[], marrowvane_font_symbols_end[];
extern "C" const unsigned char marrowvane_font_mono_begin[], marrowvane_font_mono_end[];

namespace marrowvane::ui {

namespace {
// The size is end minus begin, so the zero byte placed after each end label is not part of the
// span.
std::span<const unsigned char> span(const unsigned char* b, const unsigned char* e) {
  return {b, static_cast<size_t>(e - b)};
}
}  // namespace

std::span<const unsigned char> font_regular() { return span(marrowvane_font_regular_begin, marrowvane_font_regular_end); }
std::span<const unsigned char> font_semibold() {
  return span(marrowvane_font_semibold_begin, marrowvane_font_semibold_end);
}
std::span<const unsigned char> font_symbols() { return span(marrowvane_font_symbols_begin, marrowvane_font_symbols_end); }
std::span<const unsigned char> font_mono() { return span(marrowvane_font_mono_begin, marrowvane_font_mono_end); }

}  // namespace marrowvane::ui
