// What the clipboard's owner answers a reader, as the bytes of X properties: the list of forms
// it offers (TARGETS) and an answer that comes in pieces (INCR). Pure, so that it is read the
// same way with or without a server.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace marrowvane_platform::x11 {

// A property's content as bytes; format-32 items are C longs, as Xlib gives them.
struct Property {
  unsigned long type = 0;
  int format = 0;
  std::string bytes;
};

// The forms a TARGETS answer offers, in its order: each atom once, none that no server could have
// made (None, or past the 29 bits an atom has). Nothing unless the answer is a format-32 list.
std::vector<unsigned long> offered_targets(const Property& answer);

// An answer gathered piece by piece, within `limit` bytes.
class IncrAnswer {
 public:
  explicit IncrAnswer(size_t limit) : limit_(limit) {}
  // The INCR property that opens the answer; false when the size it announces, which the whole is
  // at least, is over the limit already.
  bool begin(const Property& announcement) const;
  // Room left for the next piece.
  size_t room() const { return limit_ - whole_.bytes.size(); }
  enum class Step { More, Whole, TooLarge };
  // A piece read: the empty one ends the answer.
  Step add(Property piece);
  const Property& whole() const { return whole_; }
  Property take() { return std::move(whole_); }

 private:
  size_t limit_;
  Property whole_;
};

}  // namespace marrowvane_platform::x11
