#include "app/signals.h"

#include <csignal>
#include <cstdlib>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "core/log.h"
#include "core/threads.h"

namespace marrowvane {

namespace log = marrowvane_core::log;

namespace {

void await_interrupt(const std::function<void()>& shutdown) {
  asio::io_context ctx;
  asio::signal_set signals(ctx);
  int listening = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    std::error_code ec;
    signals.add(sig, ec);
    if (ec) log::warn("marrowvane", "could not listen for {}: {}", sig == SIGINT ? "Ctrl+C" : "SIGTERM", ec.message());
    else ++listening;
  }
  // Without a signal to wait for, this thread has nothing to do; the copy runs on.
  if (listening == 0) return;
  bool signalled = false;
  signals.async_wait([&](const std::error_code& ec, int) { signalled = !ec; });
  ctx.run();
  if (!signalled) return;
  log::info("marrowvane", "stopping");
  if (shutdown) shutdown();
  std::_Exit(0);
}

}  // namespace

void wait_for_ctrl_c(std::function<void()> shutdown) {
  try {
    marrowvane_core::threads::spawn("marrowvane-signals", [shutdown = std::move(shutdown)] {
      await_interrupt(shutdown);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("marrowvane", "could not listen for Ctrl+C: {}", e.what());
  }
}

}  // namespace marrowvane
