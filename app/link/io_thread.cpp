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
  mc::threads::join_or_let_go(thread_);
}

}  // namespace marrowvane::link
