#include "app/runtime/state.h"

#include <stdexcept>

namespace marrowvane::runtime {

void mark_changed(SharedState& s) {
  // Any number of changes between two views cost one wake-up.
  if (s.view_changed.exchange(true)) return;
  auto waker = s.waker.lock();
  if (*waker) (*waker)();
}

void changed(SharedState& s) {
  s.view_version.fetch_add(1);
  mark_changed(s);
}

void set_waker(SharedState& s, std::function<void()> waker) {
  std::function<void()> old;
  {
    auto slot = s.waker.lock();
    old = std::exchange(*slot, std::move(waker));
  }
  // The old callback goes after the lock is let go, so whatever it holds cannot call back in.
}

StartKit take_start_kit(SharedState& s) {
  auto kit = s.start_kit.lock();
  if (!*kit) throw std::logic_error("runtime started twice");
  StartKit taken = std::move(**kit);
  kit->reset();
  return taken;
}

void post(const SharedState& s, RuntimeCommand command) { (void)s.commands.try_send(std::move(command)); }

}  // namespace marrowvane::runtime
