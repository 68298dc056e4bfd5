// Random bytes as a frame stream's length fields and bodies, and as the other end's greeting.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/ipc/frame.h"
#include "app/ipc/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)marrowvane::ipc::compare_hello(bytes);
  if (size >= 4) (void)marrowvane::ipc::parse_frame_length(std::span<const uint8_t, 4>(data, 4));
  auto body = marrowvane::ipc::parse_frame_body(bytes);
  if (body) {
    if (auto* icon = std::get_if<marrowvane::ipc::IconFrame>(&*body)) {
      if (icon->name.find('\n') != std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
