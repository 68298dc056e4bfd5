#include "core/async/pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace marrowvane_core::async {

void run_blocking(std::function<void()> fn) {
  // Lives for the whole process: work may still be running when statics are torn down.
  static auto* pool = new asio::thread_pool(8);
  asio::post(*pool, std::move(fn));
}

}  // namespace marrowvane_core::async
