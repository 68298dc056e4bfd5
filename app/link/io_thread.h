// An I/O runtime with exactly one worker thread of a given name. The link's tasks run on it;
// dropping it stops the worker, which cancels what still runs there.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/error.h"

namespace marrowvane::link {

class IoThread {
 public:
  // Gives the failure of starting the thread.
  static marrowvane_core::Result<std::shared_ptr<IoThread>> start(std::string name);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return *ctx_; }
  asio::io_context::executor_type executor() { return ctx_->get_executor(); }

 private:
  IoThread() : ctx_(std::make_shared<asio::io_context>(1)), guard_(asio::make_work_guard(*ctx_)) {}
  // Shared with the worker: when the last holder is a task on the worker itself, the context
  // lives until the worker leaves it.
  std::shared_ptr<asio::io_context> ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace marrowvane::link
