// What another program answers when this one reads the clipboard: the list of forms it offers
// (TARGETS) and an answer in pieces (INCR), each as an X property's type, format and bytes. The
// first byte picks the reader. Whatever the bytes, nothing crashes; an offered form is a real
// atom, offered once; an answer in pieces never grows past its limit and is what its pieces
// held, in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The reader has no X dependency, so it is compiled in here.
#include "platform/x11/selection_reply.cpp"

namespace {

namespace x11 = marrowvane_platform::x11;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return done() ? 0 : data[at++]; }
  std::string bytes(size_t n) {
    n = std::min(n, size - at);
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// Xlib hands every format-32 item over as a C long; 8 and 16 keep their width.
int format_of(uint8_t b) {
  constexpr int kFormats[] = {8, 16, 32, 0};
  return kFormats[b % 4];
}

void targets(Reader& r) {
  x11::Property answer{r.byte(), format_of(r.byte()), r.bytes(r.size)};
  const auto offered = x11::offered_targets(answer);
  if (answer.format != 32 && !offered.empty()) std::abort();
  if (offered.size() > answer.bytes.size() / sizeof(long)) std::abort();
  for (size_t i = 0; i < offered.size(); ++i) {
    if (offered[i] == 0 || offered[i] >= (1ul << 29)) std::abort();
    if (std::find(offered.begin(), offered.begin() + static_cast<long>(i), offered[i]) != offered.begin() + static_cast<long>(i))
      std::abort();
  }
}

void pieces(Reader& r) {
  const size_t high = r.byte();
  const size_t limit = high << 4 | r.byte();
  x11::IncrAnswer answer(limit);
  // The announcement: a size as one format-32 item, or anything else.
  x11::Property announcement{0, format_of(r.byte()), r.bytes(r.byte() % 2 ? sizeof(long) : r.byte() % 12)};
  if (!answer.begin(announcement)) {
    if (announcement.format != 32 || announcement.bytes.size() < sizeof(long)) std::abort();
    return;
  }
  std::string held;
  while (!r.done()) {
    x11::Property piece{r.byte(), format_of(r.byte()), r.bytes(r.byte())};
    const size_t room = answer.room();
    const bool last = piece.bytes.empty();
    const bool fits = piece.bytes.size() <= room;
    const std::string bytes = piece.bytes;
    switch (answer.add(std::move(piece))) {
      case x11::IncrAnswer::Step::More:
        if (last || !fits) std::abort();
        held += bytes;
        break;
      case x11::IncrAnswer::Step::Whole:
        if (!last || answer.whole().bytes != held) std::abort();
        return;
      case x11::IncrAnswer::Step::TooLarge:
        if (fits || answer.whole().bytes != held) std::abort();
        return;
    }
    if (answer.whole().bytes.size() > limit || answer.room() != limit - held.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader r{data + 1, size - 1};
  if (data[0] % 2) targets(r);
  else pieces(r);
  return 0;
}
