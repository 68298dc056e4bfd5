// Random bytes into the readers of what a peer opens a stream with: frame lengths, stream
// headers, bulk and video heads, tunnel requests and replies, link-test requests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/probe.h"
#include "core/protocol/tunnel.h"
#include "net/framing.h"
#include "net/streams.h"

using namespace marrowvane_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (size >= 4) {
    // Takes the first four bytes as a frame length with MAX_FRAME as the limit; any length it
    // accepts must stay within that limit.
    auto length = marrowvane_net::decode_frame_length(std::span<const uint8_t, 4>(data, 4), marrowvane_net::MAX_FRAME);
    if (length && *length > marrowvane_net::MAX_FRAME) __builtin_trap();
  }
  // Any bytes that read_stream_header accepts as a header must also pass is_header_shaped.
  if (auto kind = marrowvane_net::read_stream_header(bytes); kind && !marrowvane_net::is_header_shaped(bytes)) __builtin_trap();
  if (size >= marrowvane_net::kBulkHead) {
    // Reads a bulk head into a blob, with an empty second argument, and writes it back; the
    // written head must equal the input's first kBulkHead bytes.
    auto blob = marrowvane_net::blob_of(std::span<const uint8_t, marrowvane_net::kBulkHead>(data, marrowvane_net::kBulkHead), {});
    auto head = marrowvane_net::bulk_head(blob);
    if (!std::equal(head.begin(), head.end(), data)) __builtin_trap();
  }
  if (size >= marrowvane_net::kVideoHead) {
    auto frame = marrowvane_net::video_frame_of(std::span<const uint8_t, marrowvane_net::kVideoHead>(data, marrowvane_net::kVideoHead));
    auto head = marrowvane_net::video_head(frame);
    // Only the first 16 bytes must match; byte 16 is written back as 0 or 1, so it may differ from
    // the input.
    if (!std::equal(head.begin(), head.begin() + 16, data)) __builtin_trap();
  }
  (void)protocol::TunnelRequest::decode(bytes);
  (void)protocol::TunnelReply::decode(bytes);
  (void)probe::Probe::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
