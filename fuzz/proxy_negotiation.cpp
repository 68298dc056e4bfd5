// The local proxy's readers of what a program sends: the SOCKS4/4a/5 and HTTP negotiation over
// a byte script (the first byte picks how the opening answers), the authority splitter, the
// plain-request head check, the chunk-size line and the chunked upload. Whatever the bytes: no
// crash, a negotiation never reads past its script, a tunnel is asked for only with what the
// program said, and a chunked body is judged the same however its bytes are cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/proxy/negotiation.h"
#include "core/proxy/plain.h"

namespace mp = marrowvane_core::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  mp::Refusal refusals[] = {
      {mp::Refusal::NotConnected{}},
      {mp::Refusal::Refused{"", marrowvane_core::protocol::TunnelFailure::Timeout}},
      {mp::Refusal::Unreachable{"gone"}},
  };
  const mp::Refusal* refusal = (mode & 3) == 3 ? nullptr : &refusals[mode & 3];
  auto run = mp::run_script(rest, refusal, 1080);
  if (run.consumed > rest.size()) std::abort();
  if (run.done && run.done->kind != mp::Negotiation::Done::Kind::Ended && !run.opened) std::abort();

  (void)mp::authority(text, 443);
  if (auto plain = mp::plain_request(text)) {
    // The rewritten head always ends the way the server is told to close.
    if (plain->head.size() < 4 || plain->head.compare(plain->head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  }
  (void)mp::chunk_size(text);

  // The chunked upload, all at once and in pieces of 1 to 8 bytes.
  auto judge = [&](size_t piece) {
    mp::ChunkedBody body;
    std::vector<uint8_t> out;
    size_t used = 0;
    marrowvane_core::Status status;
    while (used < rest.size() && !body.done() && status) {
      auto in = rest.subspan(used, std::min(piece, rest.size() - used));
      auto before = in.size();
      status = body.take(in, out);
      used += before - in.size();
    }
    // What goes on is exactly the bytes read, unchanged, and never more.
    if (out.size() > used || !std::equal(out.begin(), out.end(), rest.begin())) std::abort();
    return std::tuple(body.done(), status ? std::string() : status.error().chain(), out.size(), used);
  };
  auto whole = judge(rest.size() + 1);
  if (judge(1 + (mode >> 5)) != whole) std::abort();
  (void)mp::quoted(text);
  return 0;
}
