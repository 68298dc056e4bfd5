// The start kit's one take and posting to the loop.
#include "app/runtime/state.h"

#include <stdexcept>

namespace marrowvane::runtime {

StartKit take_start_kit(SharedState& s) {
  auto kit = s.start_kit.lock();
  if (!*kit) throw std::logic_error("runtime started twice");
  StartKit taken = std::move(**kit);
  kit->reset();
  return taken;
}

void post(const SharedState& s, RuntimeCommand command) { (void)s.commands.try_send(std::move(command)); }

}  // namespace marrowvane::runtime
