// The local proxy's readers of what a program sends: the SOCKS4/4a/5 and HTTP negotiation over
// a byte script (the first byte picks how the opening answers), the authority splitter, the
// plain-request head check and the chunk-size line. Whatever the bytes: no crash, a negotiation
// never reads past its script, and a tunnel is asked for only with what the program said.
#include <cstdint>
#include <cstdlib>
#include <string>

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
  (void)mp::quoted(text);
  return 0;
}
