// Encoding and decoding tiny pictures through libavcodec: what a watcher sees is what was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/annex_b.h"
#include "platform/video/decoder.h"
#include "platform/video/encoder.h"

namespace marrowvane_platform::video {
namespace {

constexpr uint32_t kW = 64, kH = 48;

// A grey picture with a bright square at (x, 8), and flat chroma.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> pattern(uint32_t x, uint32_t w = kW, uint32_t h = kH) {
  std::vector<uint8_t> luma(w * h, 60), chroma(w * h / 2, 128);
  for (uint32_t r = 8; r < 24 && r < h; ++r)
    for (uint32_t c = x; c < x + 16 && c < w; ++c) luma[r * w + c] = 220;
  return {luma, chroma};
}

double mean_luma(const picture::Picture& p, uint32_t x0, uint32_t y0, uint32_t n) {
  double sum = 0;
  for (uint32_t y = y0; y < y0 + n; ++y)
    for (uint32_t x = x0; x < x0 + n; ++x) sum += p.luma[y * p.luma_stride + x];
  return sum / (n * n);
}

std::vector<EncodedFrame> encode_moves(Encoder& e, int count) {
  std::vector<EncodedFrame> out;
  for (int i = 0; i < count; ++i) {
    auto [luma, chroma] = pattern(uint32_t(8 + 8 * i));
    auto got = e.encode({luma, chroma}, uint32_t(i * 33), false);
    EXPECT_TRUE(got) << got.error().message();
    if (got) for (auto& f : *got) out.push_back(std::move(f));
  }
  return out;
}

TEST(Codec, PlanBitrate) {
  EXPECT_EQ(plan_bitrate({640, 360, 15, 100}), 1'000'000u);
  EXPECT_EQ(plan_bitrate({3840, 2160, 60, 100}), 20'000'000u);
  EXPECT_EQ(plan_bitrate({1920, 1080, 30, 100}), 4'354'560u);
}

TEST(Codec, H264RoundTripShowsTheMovingSquare) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc) << enc.error().message();
  auto frames = encode_moves(**enc, 4);
  // Zero latency: one frame out for every picture in.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  // Parameter sets travel inside the key frame, before its slices.
  auto first = marrowvane_core::annex_b::split(frames[0].data, false);
  EXPECT_EQ(first.parameter_sets.size(), 2u);
  EXPECT_TRUE(marrowvane_core::annex_b::split(frames[1].data, false).parameter_sets.empty());

  auto dec = open_decoder(kW, kH, "h264");
  ASSERT_TRUE(dec);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto pics = (*dec)->decode(frames[i].data, frames[i].key);
    ASSERT_TRUE(pics) << pics.error().message();
    ASSERT_EQ(pics->size(), 1u) << "frame " << i;
    const auto& p = *pics->front();
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kH);
    const uint32_t x = uint32_t(8 + 8 * i);
    EXPECT_NEAR(mean_luma(p, x + 4, 12, 8), 220, 12) << "frame " << i;
    EXPECT_NEAR(mean_luma(p, 0, 32, 8), 60, 12);
    EXPECT_TRUE(p.planes().whole()) << "frame " << i;
  }
}

// A decoder shows its pictures where it decoded them: a picture kept while later frames decode,
// and after the decoder has gone, still shows what it showed, with its Cb and Cr each where the
// picture says they lie.
TEST(Codec, KeptPicturesOutliveLaterFramesAndTheirDecoder) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<EncodedFrame> frames;
  for (uint32_t i = 0; i < 6; ++i) {
    auto [luma, chroma] = pattern(8 * i);
    for (size_t c = 0; c < chroma.size(); c += 2) {
      chroma[c] = 90;
      chroma[c + 1] = 170;
    }
    auto got = (*enc)->encode({luma, chroma}, i * 33, false);
    ASSERT_TRUE(got) << got.error().message();
    for (auto& f : *got) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 6u);
  std::vector<std::shared_ptr<const picture::Picture>> kept;
  {
    auto dec = open_decoder(kW, kH, "h264");
    ASSERT_TRUE(dec);
    for (const auto& f : frames) {
      auto pics = (*dec)->decode(f.data, f.key);
      ASSERT_TRUE(pics) << pics.error().message();
      ASSERT_EQ(pics->size(), 1u);
      kept.push_back(pics->front());
    }
  }
  for (uint32_t i = 0; i < kept.size(); ++i) {
    const auto& p = *kept[i];
    EXPECT_NEAR(mean_luma(p, 8 * i + 4, 12, 8), 220, 12) << "picture " << i;
    EXPECT_NEAR(mean_luma(p, 8 * i + 4, 30, 8), 60, 12) << "picture " << i;
    ASSERT_TRUE(p.planes().whole());
    for (uint32_t y = 0; y < kH / 2; y += 5)
      for (uint32_t x = 0; x < kW / 2; x += 5) {
        const uint8_t cb = p.split_chroma() ? p.chroma[y * p.chroma_stride + x] : p.chroma[y * p.chroma_stride + 2 * x];
        const uint8_t cr = p.split_chroma() ? p.cr[y * p.cr_stride + x] : p.chroma[y * p.chroma_stride + 2 * x + 1];
        EXPECT_NEAR(cb, 90, 4) << "picture " << i;
        EXPECT_NEAR(cr, 170, 4) << "picture " << i;
      }
  }
}

// The bits of a NAL unit after its header, emulation-prevention bytes taken out.
class Bits {
 public:
  explicit Bits(std::span<const uint8_t> unit) {
    for (size_t i = 1; i < unit.size(); ++i) {
      if (i >= 3 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) continue;
      bytes_.push_back(unit[i]);
    }
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++at_) {
      if (at_ / 8 >= bytes_.size()) throw std::out_of_range("past the unit's end");
      v = v << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
    }
    return v;
  }
  // An unsigned Exp-Golomb code.
  uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// What a watcher's hardware decoder is told to expect: the High profile (its 8x8 transform), and
// no B slices, so that no picture waits for a later one.
TEST(Codec, H264IsHighProfileWithoutBFrames) {
  auto enc = Encoder::open({640, 360, 30, 100}, "h264");
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<EncodedFrame> frames;
  for (uint32_t i = 0; i < 40; ++i) {
    auto [luma, chroma] = pattern(8 + 12 * i, 640, 360);
    auto got = (*enc)->encode({luma, chroma}, i * 33, i == 20);
    ASSERT_TRUE(got) << got.error().message();
    for (auto& f : *got) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), 40u);
  size_t sps = 0, slices = 0;
  for (const auto& f : frames) {
    for (auto unit : marrowvane_core::annex_b::units(f.data)) {
      const uint8_t type = marrowvane_core::annex_b::unit_type(unit, false);
      Bits bits(unit);
      if (type == 7) {
        ++sps;
        EXPECT_EQ(bits.bits(8), 100u) << "profile_idc";
      } else if (type == 1 || type == 5) {
        ++slices;
        (void)bits.ue();  // first_mb_in_slice
        EXPECT_NE(bits.ue() % 5, 1u) << "a B slice";
      }
    }
  }
  EXPECT_EQ(sps, 2u) << "one before each key frame";
  EXPECT_GE(slices, 40u);
}

TEST(Codec, HevcRoundTrip) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "hevc");
  ASSERT_TRUE(enc) << enc.error().message();
  auto frames = encode_moves(**enc, 2);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(marrowvane_core::annex_b::split(frames[0].data, true).parameter_sets.size(), 3u);
  auto dec = open_decoder(kW, kH, "hevc");
  ASSERT_TRUE(dec);
  size_t shown = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto pics = (*dec)->decode(frames[i].data, frames[i].key);
    ASSERT_TRUE(pics) << pics.error().message();
    for (const auto& p : *pics) {
      EXPECT_NEAR(mean_luma(*p, uint32_t(12 + 8 * i), 12, 8), 220, 12);
      ++shown;
    }
  }
  EXPECT_EQ(shown, frames.size());
}

// Each picture comes out as its own frame at once, at a size where libx265 would otherwise
// spread its work over frames held back: a change to a screen that then stays still would show
// only with the next key frame.
TEST(Codec, EachPictureComesOutAtOnce) {
  for (const char* codec : {"h264", "hevc"}) {
    auto enc = Encoder::open({640, 360, 60, 100}, codec);
    ASSERT_TRUE(enc) << codec << ": " << enc.error().message();
    for (uint32_t i = 0; i < 5; ++i) {
      auto [luma, chroma] = pattern(8 + 40 * i, 640, 360);
      auto got = (*enc)->encode({luma, chroma}, i * 16, false);
      ASSERT_TRUE(got) << codec << ": " << got.error().message();
      EXPECT_EQ(got->size(), 1u) << codec << ", picture " << i;
    }
  }
}

TEST(Codec, ForcedKeyFramesAndBitrateChangesBetweenFrames) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc);
  encode_moves(**enc, 2);
  (*enc)->set_bitrate(2'000'000);
  auto [luma, chroma] = pattern(30);
  auto forced = (*enc)->encode({luma, chroma}, 100, true);
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->size(), 1u);
  EXPECT_TRUE(forced->front().key);
  EXPECT_EQ(marrowvane_core::annex_b::split(forced->front().data, false).parameter_sets.size(), 2u);
  // Times never go back.
  auto same = (*enc)->encode({luma, chroma}, 100, false);
  ASSERT_TRUE(same);
  EXPECT_GT(same->front().at_ms, forced->front().at_ms);
  // A picture smaller than the plan is refused, not read past.
  EXPECT_FALSE((*enc)->encode({std::span(luma).first(10), chroma}, 200, false));
}

TEST(Codec, EncoderRefusals) {
  EXPECT_FALSE(Encoder::open({kW, kH, 30, 100}, "vp9"));
  EXPECT_FALSE(Encoder::open({63, kH, 30, 100}, "h264"));
  EXPECT_FALSE(Encoder::open({0, 0, 30, 100}, "h264"));
}

// The sending codecs can be chosen by the environment: unknown names and repeats are left out,
// the order kept; without the variable, or with no usable name in it, only H.264 is sent.
TEST(Codec, SendingCodecsFromTheEnvironment) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"hevc,h264", {"hevc", "h264"}},
      {"vp9,hevc,,hevc", {"hevc"}},
      {"h264", {"h264"}},
      {"vp9", {"h264"}},
      {"", {"h264"}},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("MARROWVANE_SCREEN_CODECS", value, 1);
    EXPECT_EQ(encode_codecs(), expected) << value;
  }
  ::unsetenv("MARROWVANE_SCREEN_CODECS");
  EXPECT_EQ(encode_codecs(), std::vector<std::string>{"h264"});
}

TEST(Decoder, ParameterSetRules) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc);
  auto frames = encode_moves(**enc, 3);
  ASSERT_EQ(frames.size(), 3u);
  auto dec = open_decoder(kW, kH, "h264");
  ASSERT_TRUE(dec);
  // Slices before any key frame.
  auto early = (*dec)->decode(frames[1].data, false);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "the stream began without the parameter sets a decoder is built from");

  // A key frame without its picture parameter set.
  const auto split = marrowvane_core::annex_b::split(frames[0].data, false);
  std::vector<uint8_t> partial{0, 0, 0, 1};
  partial.insert(partial.end(), split.parameter_sets[0].begin(), split.parameter_sets[0].end());
  auto missing = (*dec)->decode(partial, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "a keyframe arrived without all of the parameter sets a decoder is built from");

  // Parameter sets alone build the decoder and give no picture; the slices follow.
  std::vector<uint8_t> sets;
  for (const auto& s : split.parameter_sets) {
    sets.insert(sets.end(), {0, 0, 0, 1});
    sets.insert(sets.end(), s.begin(), s.end());
  }
  auto only_sets = (*dec)->decode(sets, true);
  ASSERT_TRUE(only_sets);
  EXPECT_TRUE(only_sets->empty());
  for (const auto& f : frames) {
    auto pics = (*dec)->decode(f.data, f.key);
    ASSERT_TRUE(pics) << pics.error().message();
    EXPECT_EQ(pics->size(), 1u);
  }
}

TEST(Decoder, PicturesAreCutToTheAnnouncedSize) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc);
  auto frames = encode_moves(**enc, 1);
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{32, 16}, {UINT32_MAX, UINT32_MAX}}) {
    auto dec = open_decoder(w, h, "h264");
    ASSERT_TRUE(dec);
    auto pics = (*dec)->decode(frames[0].data, true);
    ASSERT_TRUE(pics);
    ASSERT_EQ(pics->size(), 1u);
    EXPECT_EQ(pics->front()->width, std::min(w, kW));
    EXPECT_EQ(pics->front()->height, std::min(h, kH));
  }
  // An announced size of 0 shows nothing rather than an empty picture.
  auto zero = open_decoder(0, 0, "h264");
  ASSERT_TRUE(zero);
  auto none = (*zero)->decode(frames[0].data, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Decoder, CodecNames) {
  EXPECT_EQ(decode_codecs(), (std::vector<std::string>{"hevc", "h264"}));
  for (const char* bad : {"H264", "vp8x", ""}) {
    auto d = open_decoder(64, 48, bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), std::string("this computer cannot show a screen sent as ") + bad);
  }
  EXPECT_TRUE(open_decoder(64, 48, "hevc"));
}

TEST(Decoder, GarbageAfterAKeyFrameFailsAndTheDecoderGoesOn) {
  auto enc = Encoder::open({kW, kH, 30, 100}, "h264");
  ASSERT_TRUE(enc);
  auto frames = encode_moves(**enc, 2);
  auto dec = open_decoder(kW, kH, "h264");
  ASSERT_TRUE(dec);
  ASSERT_TRUE((*dec)->decode(frames[0].data, true));
  std::vector<uint8_t> cut(frames[1].data.begin(), frames[1].data.begin() + frames[1].data.size() / 2);
  (void)(*dec)->decode(cut, false);
  std::vector<uint8_t> noise{0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF, 0x13, 0x77, 0, 0, 1, 0x65, 1, 2, 3};
  (void)(*dec)->decode(noise, false);
  // The next key frame brings it back.
  auto again = (*dec)->decode(frames[0].data, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

// A stream that starts again: after a reset, frames wait for a key frame as after opening; the
// stream then goes on where it starts, whether with the parameter sets before or new ones.
TEST(Decoder, ResetStartsOverAtTheNextKeyFrame) {
  for (const char* codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    auto enc = Encoder::open({kW, kH, 30, 100}, codec);
    ASSERT_TRUE(enc) << enc.error().message();
    auto frames = encode_moves(**enc, 3);
    ASSERT_EQ(frames.size(), 3u);
    auto dec = open_decoder(kW, kH, codec);
    ASSERT_TRUE(dec);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE((*dec)->decode(frames[i].data, frames[i].key));

    (*dec)->reset();
    auto stale = (*dec)->decode(frames[2].data, false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "the stream began without the parameter sets a decoder is built from");
    for (size_t i = 0; i < 2; ++i) {
      auto pics = (*dec)->decode(frames[i].data, frames[i].key);
      ASSERT_TRUE(pics) << pics.error().message();
      ASSERT_EQ(pics->size(), 1u) << "frame " << i;
      EXPECT_NEAR(mean_luma(*pics->front(), uint32_t(12 + 8 * i), 12, 8), 220, 12) << "frame " << i;
    }

    // Started again at another size: its own parameter sets build the decoder anew.
    auto small = Encoder::open({32, 32, 30, 100}, codec);
    ASSERT_TRUE(small) << small.error().message();
    auto [luma, chroma] = pattern(8, 32, 32);
    auto key = (*small)->encode({luma, chroma}, 0, false);
    ASSERT_TRUE(key && !key->empty());
    (*dec)->reset();
    auto pics = (*dec)->decode(key->front().data, true);
    ASSERT_TRUE(pics) << pics.error().message();
    ASSERT_EQ(pics->size(), 1u);
    EXPECT_EQ(pics->front()->width, 32u);
    EXPECT_EQ(pics->front()->height, 32u);
    EXPECT_NEAR(mean_luma(*pics->front(), 12, 12, 8), 220, 12);
  }
}

TEST(Encoder, DroppableFromNalHeaders) {
  // H.264: a non-reference slice (nal_ref_idc 0) and a reference one.
  EXPECT_TRUE(droppable(std::vector<uint8_t>{0, 0, 0, 1, 0x01, 0x88}, false));
  EXPECT_FALSE(droppable(std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x88}, false));
  EXPECT_FALSE(droppable(std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x88}, false));
  // HEVC: TRAIL_N (0) is not referenced, TRAIL_R (1) is.
  EXPECT_TRUE(droppable(std::vector<uint8_t>{0, 0, 1, 0x00, 0x01, 0xAA}, true));
  EXPECT_FALSE(droppable(std::vector<uint8_t>{0, 0, 1, 0x02, 0x01, 0xAA}, true));
}

}  // namespace
}  // namespace marrowvane_platform::video
