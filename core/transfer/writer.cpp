#include "core/transfer/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/threads.h"
#include "core/transfer/elsewhere.h"
#include "core/transfer/hash.h"

namespace marrowvane_core::transfer::writer {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::transfer::writer";
constexpr size_t kMaxWrite = 2'147'483'647;

struct Slot {
  fs::path path;
  Sha256 hash;
  uint64_t end = 0;
  int fd = -1;
  bool failed = false;
};

// Writes all bytes at `offset`; an interrupted write is repeated.
Status write_all(int fd, const std::vector<uint8_t>& bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = std::min(bytes.size() - done, kMaxWrite);
    const ssize_t n = ::pwrite(fd, bytes.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// An unbounded first-in-first-out queue that tells each end when the other has gone.
struct Writer::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool senders_gone = false;
  bool receiver_gone = false;

  // Gives the job back when the thread's end has gone.
  std::optional<Job> push(Job job) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return job;
      jobs.push_back(std::move(job));
    }
    ready.notify_one();
    return std::nullopt;
  }
};

namespace {

class Body {
 public:
  Body(std::shared_ptr<const std::function<void(Written)>> on_written, std::shared_ptr<std::atomic<uint64_t>> open)
      : on_written_(std::move(on_written)), open_files_(std::move(open)) {}
  ~Body() {
    for (auto& [key, slot] : slots_) close_slot(slot);
  }

  void run(Job& job) {
    std::visit([this](auto& j) { carry_out(j); }, job.value);
  }

 private:
  void close_slot(Slot& slot) {
    if (slot.fd < 0) return;
    ::close(slot.fd);
    slot.fd = -1;
    open_files_->fetch_sub(1);
  }

  void carry_out(Job::Start& j) { slots_[j.key] = Slot{j.path}; }

  void carry_out(Job::Chunk& j) {
    auto it = slots_.find(j.key);
    if (it == slots_.end() || it->second.failed) return;
    Slot& slot = it->second;
    int fd = slot.fd;
    const bool opened_here = fd < 0;
    Status wrote;
    if (opened_here) {
      fd = ::open(slot.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) wrote = fail(Error::from_errno(errno));
    }
    if (wrote) wrote = write_all(fd, j.bytes, j.offset);
    if (wrote) {
      slot.hash.update(j.bytes);
      slot.end = j.offset + j.bytes.size();
      if (opened_here) {
        if (open_files_->load() < kMaxOpenFiles) {
          slot.fd = fd;
          open_files_->fetch_add(1);
        } else {
          ::close(fd);
        }
      }
      return;
    }
    if (opened_here && fd >= 0) ::close(fd);
    slot.failed = true;
    close_slot(slot);
    delete_file(slot.path);
    (*on_written_)(Written{Outcome{Outcome::Failed{fmt::format("it could not be saved here: {}", wrote.error().message()), true}},
                           j.peer, slot.path, j.seq, j.key, j.item, false});
  }

  void carry_out(Job::Finish& j) {
    auto it = slots_.find(j.key);
    if (it == slots_.end()) return;
    Slot slot = std::move(it->second);
    slots_.erase(it);
    close_slot(slot);
    if (slot.failed) return;
    Outcome outcome;
    const uint64_t want = j.offered.len();
    if (slot.end != want) {
      outcome.value = Outcome::Failed{fmt::format("got {} bytes, expected {}", slot.end, want), false};
      delete_file(slot.path);
    } else if (hex(slot.hash.finish()) != j.offered.hash()) {
      outcome.value = Outcome::Failed{"content does not match the hash it was offered under", false};
      delete_file(slot.path);
    } else {
      elsewhere::mark_from_elsewhere(slot.path);
      outcome.value = Outcome::Saved{slot.path, j.offered};
    }
    (*on_written_)(Written{std::move(outcome), j.peer, slot.path, j.seq, j.key, j.item, true});
  }

  void carry_out(Job::Close& j) {
    auto it = slots_.find(j.key);
    if (it != slots_.end()) close_slot(it->second);
  }

  void carry_out(Job::Discard& j) {
    auto it = slots_.find(j.key);
    if (it != slots_.end()) {
      close_slot(it->second);
      slots_.erase(it);
    }
    delete_file(j.path);
  }

  std::map<uint64_t, Slot> slots_;
  std::shared_ptr<const std::function<void(Written)>> on_written_;
  std::shared_ptr<std::atomic<uint64_t>> open_files_;
};


}  // namespace

Writer::Writer(std::function<void(Written)> on_written)
    : on_written_(std::make_shared<const std::function<void(Written)>>(std::move(on_written))),
      open_files_(std::make_shared<std::atomic<uint64_t>>(0)) {}

Writer::~Writer() {
  if (!sender_) return;
  {
    std::lock_guard lock(sender_->mutex);
    sender_->senders_gone = true;
  }
  sender_->ready.notify_all();
}

void Writer::send(Job job) {
  for (;;) {
    if (!sender_) {
      auto queue = std::make_shared<Queue>();
      try {
        std::thread thread = threads::spawn("marrowvane-files", [queue, on = on_written_, open = open_files_] {
          Body body(on, open);
          for (;;) {
            Job next;
            {
              std::unique_lock lock(queue->mutex);
              queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->senders_gone || queue->receiver_gone; });
              if (queue->receiver_gone || queue->jobs.empty()) break;
              next = std::move(queue->jobs.front());
              queue->jobs.pop_front();
            }
            try {
              body.run(next);
            } catch (const std::exception&) {
              log::error(kTarget, "writing an arriving file panicked; carrying on with the next");
            }
          }
          std::lock_guard lock(queue->mutex);
          queue->receiver_gone = true;
          queue->jobs.clear();
        });
        thread.detach();
      } catch (const std::system_error& e) {
        log::error(kTarget, "no thread to write arriving files on; trying again with the next: {}", e.what());
        pending_.push_back(std::move(job));
        return;
      }
      for (auto& waiting : pending_) (void)queue->push(std::move(waiting));
      pending_.clear();
      sender_ = std::move(queue);
    }
    auto back = sender_->push(std::move(job));
    if (!back) return;
    log::error(kTarget, "the thread writing arriving files has gone; starting another");
    sender_.reset();
    job = std::move(*back);
  }
}

void Writer::end_thread_for_testing() {
  if (!sender_) return;
  {
    std::lock_guard lock(sender_->mutex);
    sender_->receiver_gone = true;
    sender_->jobs.clear();
  }
  sender_->ready.notify_all();
}

void delete_file(const fs::path& path) { delete_file_warning_as(path, kTarget); }

void delete_file_warning_as(const fs::path& path, std::string_view target) {
  if (path.native().find('\0') != std::string::npos) {
    log::warn(target, "could not delete {}: {}", path.string(), "data provided contains a nul byte");
    return;
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn(target, "could not delete {}: {}", path.string(), std::strerror(errno));
}

}  // namespace marrowvane_core::transfer::writer
