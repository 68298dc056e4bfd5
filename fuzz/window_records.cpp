// The readers of what crosses the link between a core and its windows: the greeting, the
// window's requests and the core's views (with the status inside). Whatever the bytes, a reader
// gives a record or a failure with a message, and a record it gives is written as text that
// reads back as the same record. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ipc/hello.h"
#include "app/ipc/request.h"
#include "app/ipc/status.h"
#include "app/ipc/view.h"

namespace ipc = marrowvane::ipc;

namespace {

template <class T>
void round_trip(std::string_view text, std::string (*write)(const T&)) {
  auto first = T::deserialize(text);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  auto again = T::deserialize(write(*first));
  if (!again || !(*again == *first)) std::abort();
}

std::string write_request(const ipc::Request& r) {
  auto text = ipc::Request::serialize(r);
  // Requests read from JSON hold only text paths, so they can always be written.
  if (!text) std::abort();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto mismatch = ipc::compare_hello(text);
      if (!mismatch != static_cast<bool>(ipc::Hello::deserialize(text) == ipc::Hello{})) std::abort();
      round_trip<ipc::Hello>(text, &ipc::Hello::serialize);
      break;
    }
    case 1:
      round_trip<ipc::Request>(text, &write_request);
      break;
    case 2:
      round_trip<ipc::View>(text, &ipc::View::serialize);
      break;
    case 3:
      round_trip<ipc::Status>(text, &ipc::Status::serialize);
      break;
  }
  return 0;
}
