#include "net/frame_buffer.h"

#include "net/framing.h"

namespace marrowvane_net {

namespace {

uint32_t announced(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void FrameBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::append(Bytes&& bytes) {
  if (size() == 0) {
    buf_ = std::move(bytes);
    pos_ = 0;
    return;
  }
  append(std::span<const uint8_t>(bytes));
}

Result<std::optional<Bytes>> FrameBuffer::next(size_t limit) {
  if (size() < 4) return std::optional<Bytes>{};
  auto length = decode_frame_length(std::span<const uint8_t, 4>(buf_.data() + pos_, 4), limit);
  if (!length) return fail(std::move(length.error()));
  if (size() - 4 < *length) return std::optional<Bytes>{};
  const size_t from = pos_ + 4, end = from + *length;
  Bytes body;
  if (end == buf_.size() && *length * 2 >= buf_.capacity()) {
    // A frame that ends the buffer and fills most of it leaves in the buffer itself: a large
    // body is moved down in place rather than copied into memory that is yet to be touched.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(from));
    body = std::move(buf_);
    buf_ = Bytes();
  } else {
    body.assign(buf_.begin() + static_cast<ptrdiff_t>(from), buf_.begin() + static_cast<ptrdiff_t>(end));
  }
  pos_ = end;
  if (pos_ >= buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Bytes>(std::move(body));
}

size_t FrameBuffer::missing() const {
  if (size() < 4) return 4 - size();
  return size_t{4} + announced(buf_.data() + pos_) - size();
}

Bytes FrameBuffer::take_rest() {
  Bytes rest;
  if (pos_ == 0)
    rest = std::move(buf_);
  else
    rest.assign(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

}  // namespace marrowvane_net
