// The program's entry. Start-up, roles and the window come later; for now it starts its
// logging, says which version runs and exits cleanly.
#include <cstdlib>

#include "core/log.h"
#include "core/threads.h"

int main() {
  marrowvane_core::threads::set_current_name("main");
  if (const char* filter = std::getenv("MARROWVANE_LOG")) marrowvane_core::log::set_filter(filter);
  marrowvane_core::log::info("marrowvane", "Marrowvane {} started", MARROWVANE_VERSION);
  marrowvane_core::log::info("marrowvane", "nothing more to do yet; exiting");
  return EXIT_SUCCESS;
}
