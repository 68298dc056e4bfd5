/*
 * Keeps one menu callback behind a mutex; reopen and open_settings copy it under the lock, then
 * call it outside with 1 or 0, and do nothing before any install.
 */
#include "platform/menu.h"

#include <mutex>

#include "core/log.h"

namespace marrowvane_platform::menu::imp {

namespace {
std::mutex mu;
MenuCallback kept;

void call(uint8_t what) {
  MenuCallback cb;
  {
    std::lock_guard lock(mu);
    cb = kept;
  }
  if (cb) cb(what);
}
}  // namespace

void install(MenuCallback callback) {
  marrowvane_core::log::info("marrowvane_platform::menu",
                             "this desktop has no application menu bar; Settings and reopening go through the tray");
  std::lock_guard lock(mu);
  kept = std::move(callback);
}

void reopen() { call(1); }
void open_settings() { call(0); }

}  // namespace marrowvane_platform::menu::imp
