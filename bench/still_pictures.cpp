// How long a picture another program offers only as TIFF or JPEG holds the clipboard reader,
// through the same entry it uses, for the costliest shapes a file within the read limit can
// take: small files claiming a picture of the pixel limit, and pictures at the decoded-bytes
// limit. Each is decoded once per iteration; the label says whether it was refused.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/video/still.h"
#include "tests/platform/crafted_stills.h"

namespace {

namespace video = marrowvane_platform::video;
using video::StillFormat;
using marrowvane_test::TiffWriter;

constexpr uint64_t kPixelLimit = 32'000'000;

void decode(benchmark::State& state, StillFormat format, const std::function<std::string()>& make) {
  const std::string bytes = make();
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string outcome;
  for (auto _ : state) {
    auto pixels = video::decode_still(format, view, kPixelLimit);
    outcome = pixels ? "decoded " + std::to_string(pixels->width) + "x" + std::to_string(pixels->height)
                     : "refused: " + pixels.error().chain();
    benchmark::DoNotOptimize(pixels);
  }
  state.counters["file_bytes"] = double(bytes.size());
  state.SetLabel(outcome);
}

TiffWriter::Tag sub_as_long(TiffWriter&, uint32_t at) { return {330, TiffWriter::kLong, 1, {at}}; }
TiffWriter::Tag sub_as_byte(TiffWriter&, uint32_t at) { return {330, TiffWriter::kByte, 1, {at}}; }
TiffWriter::Tag sub_as_two_shorts(TiffWriter&, uint32_t at) { return {330, TiffWriter::kShort, 2, {0, at}}; }

std::string deflated_tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples) {
  return marrowvane_test::tiff_single(
      {.width = width, .height = height, .bits = bits, .samples = samples, .compression = 8},
      marrowvane_test::zlib_zeros(size_t{width} * height * samples * bits / 8));
}

// `scans` scans of blank blocks over a 4:4:4 picture of that size.
std::string blank_jpeg(uint8_t marker, uint16_t width, uint16_t height, size_t scans) {
  const size_t mcus = size_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
  return marrowvane_test::jpeg_frame(marker, width, height,
                                     std::vector<std::string>(scans, marrowvane_test::jpeg_blank_blocks(mcus)));
}

void register_all() {
  struct Case {
    const char* name;
    StillFormat format;
    std::function<std::string()> make;
  };
  const std::vector<Case> cases = {
      // Small files claiming 8000 x 4000.
      {"tiff_sub_before_thumbnail", StillFormat::Tiff,
       [] { return marrowvane_test::tiff_thumbnail_of(false, true, 8000, 4000, sub_as_long); }},
      {"tiff_sub_typed_byte", StillFormat::Tiff,
       [] { return marrowvane_test::tiff_thumbnail_of(false, false, 8000, 4000, sub_as_byte); }},
      {"tiff_sub_as_two_shorts", StillFormat::Tiff,
       [] { return marrowvane_test::tiff_thumbnail_of(true, false, 8000, 4000, sub_as_two_shorts); }},
      {"jpeg_frame_without_scan", StillFormat::Jpeg,
       [] { return marrowvane_test::jpeg_frame(0xC2, 8000, 4000, {}); }},
      {"jpeg_ls_few_bytes", StillFormat::Jpeg,
       [] { return marrowvane_test::jpeg_frame(0xF7, 8000, 4000, {std::string(40, '\0')}); }},
      // Pictures of many bytes decoded from few.
      {"tiff_rgba16_8000x4000_deflated", StillFormat::Tiff, [] { return deflated_tiff(8000, 4000, 16, 4); }},
      {"tiff_rgba16_4000x4000_deflated", StillFormat::Tiff, [] { return deflated_tiff(4000, 4000, 16, 4); }},
      {"tiff_rgba8_8000x4000_deflated", StillFormat::Tiff, [] { return deflated_tiff(8000, 4000, 8, 4); }},
      // Blank JPEGs of the pixel limit, once and over as many scans as are let through.
      {"jpeg_baseline_8000x4000_blank", StillFormat::Jpeg, [] { return blank_jpeg(0xC0, 8000, 4000, 1); }},
      {"jpeg_baseline_8000x4000_32_scans", StillFormat::Jpeg, [] { return blank_jpeg(0xC0, 8000, 4000, 32); }},
      {"jpeg_progressive_8000x4000_32_dc_scans", StillFormat::Jpeg,
       [] {
         const size_t blocks = size_t{1000} * 500 * 3;
         // A DC difference of 0 (00) for each block.
         return marrowvane_test::jpeg_frame(0xC2, 8000, 4000,
                                            std::vector<std::string>(32, std::string(blocks / 4, '\0')));
       }},
      // A difference of 0 (00) for each sample of each pixel.
      {"jpeg_lossless_8000x4000_blank", StillFormat::Jpeg,
       [] { return marrowvane_test::jpeg_frame(0xC3, 8000, 4000, {std::string(size_t{8000} * 4000 * 6 / 8, '\0')}); }},
  };
  for (const auto& c : cases)
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) { decode(state, c.format, c.make); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
