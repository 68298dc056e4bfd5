#include "app/link/io_thread.h"

#include <system_error>

#include "core/threads.h"

namespace marrowvane::link {

namespace mc = marrowvane_core;

mc::Result<std::shared_ptr<IoThread>> IoThread::start(std::string name) {
  std::shared_ptr<IoThread> self(new IoThread());
  try {
    self->thread_ = mc::threads::spawn(std::move(name), [ctx = self->ctx_] { ctx->run(); });
  } catch (const std::system_error& e) {
    return mc::fail(mc::Error::from_code(e.code()));
  }
  return self;
}

IoThread::~IoThread() {
  guard_.reset();
  ctx_->stop();
  // The last holder may be a task on the worker itself: it cannot wait for its own thread.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

}  // namespace marrowvane::link
