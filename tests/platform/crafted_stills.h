// Small TIFF and JPEG files written byte by byte, in the shapes that make a decoder spend far more
// than their bytes: directories in any order, entries of unusual types, frames without scans.
// For the tests and the benchmark of pictures other programs offer only as TIFF or JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marrowvane_test {

// A zlib stream of `n` zero bytes in one block of fixed codes: a literal, then the longest
// repeats of it (about 160 to 1), as a real deflate of an empty picture is only smaller.
inline std::string zlib_zeros(size_t n) {
  std::string out("\x78\x01", 2);
  uint32_t bits = 0;
  int used = 0;
  auto push = [&](uint32_t value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out += char(uint8_t(bits));
        bits = 0;
        used = 0;
      }
    }
  };
  auto code = [&](uint32_t value, int count) {  // Huffman codes go most significant bit first
    for (int i = count - 1; i >= 0; --i) push((value >> i) & 1u, 1);
  };
  push(1, 1);  // the last block
  push(1, 2);  // of fixed codes
  size_t left = n;
  if (left > 0) {
    code(0x30, 8);  // literal 0
    --left;
  }
  for (; left >= 258; left -= 258) {
    code(0xC5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);  // end of block
  if (used > 0) out += char(uint8_t(bits));
  const uint32_t adler = uint32_t(n % 65521) << 16 | 1;
  for (int shift = 24; shift >= 0; shift -= 8) out += char(uint8_t(adler >> shift));
  return out;
}

// A TIFF laid out by hand: room is taken at the end, then filled, so that a directory may stand
// before or after those it points at.
class TiffWriter {
 public:
  enum Type : uint16_t { kByte = 1, kShort = 3, kLong = 4, kRational = 5 };
  struct Tag {
    uint16_t tag, type;
    uint32_t count;
    // Written left-justified in the entry, each in its type's size (a long for other types).
    std::vector<uint32_t> field;
  };

  explicit TiffWriter(bool big) : big_(big), out_(big ? std::string("MM\0*", 4) : std::string("II*\0", 4)) {
    out_.resize(8);
  }
  static size_t directory_size(size_t entries) { return 2 + 12 * entries + 4; }
  size_t room(size_t n) {
    const size_t at = out_.size();
    out_.resize(at + n + (n & 1));
    return at;
  }
  size_t add(std::string_view data) {
    const size_t at = room(data.size());
    out_.replace(at, data.size(), data);
    return at;
  }
  void put(size_t at, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out_[at + i] = char(uint8_t(value >> (8 * (big_ ? size - 1 - i : i))));
  }
  void first(uint32_t ifd) { put(4, ifd, 4); }
  void directory(size_t at, const std::vector<Tag>& tags) {
    put(at, uint32_t(tags.size()), 2);
    size_t entry = at + 2;
    for (const auto& t : tags) {
      put(entry, t.tag, 2);
      put(entry + 2, t.type, 2);
      put(entry + 4, t.count, 4);
      const size_t size = t.type == kByte ? 1 : t.type == kShort ? 2 : 4;
      for (size_t i = 0; i < t.field.size() && (i + 1) * size <= 4; ++i) put(entry + 8 + i * size, t.field[i], size);
      entry += 12;
    }
    put(entry, 0, 4);
  }
  std::string bytes() const { return out_; }

 private:
  bool big_;
  std::string out_;
};

// A picture's directory entries: one strip of `data` at `data_at`, bits per sample given once
// for all its samples, RGB or grey by the samples; a thumbnail when `sub` points on.
struct TiffPicture {
  uint32_t width, height;
  uint16_t bits = 8, samples = 3, compression = 1;
  size_t data_at = 0, data_size = 0;
};
inline std::vector<TiffWriter::Tag> tiff_picture_tags(const TiffPicture& p, const TiffWriter::Tag* sub = nullptr) {
  using W = TiffWriter;
  std::vector<W::Tag> tags = {{254, W::kLong, 1, {sub ? 1u : 0u}},
                              {256, W::kLong, 1, {p.width}},
                              {257, W::kLong, 1, {p.height}},
                              {258, W::kShort, 1, {p.bits}},
                              {259, W::kShort, 1, {p.compression}},
                              {262, W::kShort, 1, {p.samples >= 3 ? 2u : 1u}},
                              {273, W::kLong, 1, {uint32_t(p.data_at)}},
                              {277, W::kShort, 1, {p.samples}},
                              {278, W::kLong, 1, {p.height}},
                              {279, W::kLong, 1, {uint32_t(p.data_size)}}};
  if (p.samples == 4 || p.samples == 2) tags.push_back({338, W::kShort, 1, {2}});  // unassociated alpha
  if (sub) tags.push_back(*sub);
  return tags;
}

// A thumbnail whose sub-picture is a picture of `width` x `height` with a strip of 16 bytes;
// the thumbnail's SubIFD entry comes from `sub_tag(offset of the picture's directory)`, and the
// picture's directory stands before the thumbnail's when `picture_first`.
template <class SubTag>
std::string tiff_thumbnail_of(bool big, bool picture_first, uint32_t width, uint32_t height, SubTag&& sub_tag) {
  TiffWriter w(big);
  const TiffPicture thumb_shape{.width = 8, .height = 8};
  const size_t thumb_entries = tiff_picture_tags(thumb_shape).size() + 1;
  const size_t picture_entries = tiff_picture_tags({.width = width, .height = height}).size();
  size_t thumb_at = 0, picture_at = 0;
  if (picture_first) {
    picture_at = w.room(TiffWriter::directory_size(picture_entries));
    thumb_at = w.room(TiffWriter::directory_size(thumb_entries));
  } else {
    thumb_at = w.room(TiffWriter::directory_size(thumb_entries));
    picture_at = w.room(TiffWriter::directory_size(picture_entries));
  }
  TiffPicture thumb = thumb_shape;
  thumb.data_size = 8 * 8 * 3;
  thumb.data_at = w.add(std::string(thumb.data_size, '\x40'));
  const TiffPicture picture{.width = width, .height = height, .data_at = w.add(std::string(16, '\0')), .data_size = 16};
  const auto extra = sub_tag(w, uint32_t(picture_at));
  w.directory(thumb_at, tiff_picture_tags(thumb, &extra));
  w.directory(picture_at, tiff_picture_tags(picture));
  w.first(uint32_t(thumb_at));
  return w.bytes();
}

// One picture of that shape whose single strip is `data`.
inline std::string tiff_single(TiffPicture shape, std::string_view data, bool big = false) {
  TiffWriter w(big);
  const size_t at = w.room(TiffWriter::directory_size(tiff_picture_tags(shape).size()));
  shape.data_at = w.add(data);
  shape.data_size = data.size();
  w.directory(at, tiff_picture_tags(shape));
  w.first(uint32_t(at));
  return w.bytes();
}

// A JPEG of that frame header (`marker`: C0 baseline, C2 progressive, C3 lossless, F7 JPEG-LS)
// and three components, with a scan of each of `scans` coded data (none: no scan at all).
inline std::string jpeg_frame(uint8_t marker, uint16_t width, uint16_t height, const std::vector<std::string>& scans) {
  auto u16 = [](uint32_t v) { return std::string{char(uint8_t(v >> 8)), char(uint8_t(v))}; };
  std::string out("\xFF\xD8", 2);
  if (marker != 0xF7) out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  out += std::string{'\xFF', char(marker)} + u16(8 + 3 * 3) + '\x08' + u16(height) + u16(width) + '\x03';
  for (char c = 1; c <= 3; ++c) out += std::string{c, '\x11', '\0'};
  for (const auto& coded : scans) {
    out += std::string("\xFF\xDA", 2) + u16(6 + 2 * 3) + '\x03';
    for (char c = 1; c <= 3; ++c) out += std::string{c, '\0'};
    // Spectral selection (or JPEG-LS's NEAR and interleave) and approximation: the DC
    // coefficients alone for a progressive frame.
    if (marker == 0xF7) out += std::string("\x00\x02\x00", 3);
    else if (marker == 0xC3) out += std::string("\x01\x00\x00", 3);
    else if (marker == 0xC2) out += std::string("\x00\x00\x00", 3);
    else out += std::string("\x00\x3F\x00", 3);
    out += coded;
  }
  return out + std::string("\xFF\xD9", 2);
}

// The coded data of `mcus` blank 8x8 blocks of the three components, in the default Huffman
// tables: each a DC difference of 0 (00) and an end of block (luma 1010, chroma 00).
inline std::string jpeg_blank_blocks(size_t mcus) {
  std::string out;
  uint32_t bits = 0;
  int used = 0;
  auto code = [&](uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      bits = bits << 1 | ((value >> i) & 1u);
      if (++used == 8) {
        out += char(uint8_t(bits));
        bits = 0;
        used = 0;
      }
    }
  };
  for (size_t m = 0; m < mcus; ++m) {
    code(0b001010, 6);
    code(0, 4);
    code(0, 4);
  }
  if (used > 0) out += char(uint8_t(bits << (8 - used) | ((1u << (8 - used)) - 1)));
  return out;
}

}  // namespace marrowvane_test
