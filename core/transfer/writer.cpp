#include "core/transfer/writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/transfer/elsewhere.h"
#include "core/transfer/hash.h"

namespace marrowvane_core::transfer::writer {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::transfer::writer";

struct Slot {
  fs::path path;
  uint64_t end = 0;
  int fd = -1;
  bool failed = false;
};

// A finished file takes the sender's permission bits, never more open than this computer's
// file-creation mask allows and never with set-id bits; without them, what a new file gets here.
// It arrived owner-only, so a failure leaves it more private, not less.
void keep_private(const fs::path& path, const protocol::ClipItem& offered) {
  const auto* file = std::get_if<protocol::ClipItem::File>(&offered.kind);
  const mode_t wanted = file && file->mode ? static_cast<mode_t>(*file->mode & 0777) : 0644;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::fchmod(fd, wanted & ~files::current_umask() & 0777) != 0)
    log::debug(kTarget, "could not set the mode of {}: {}", path.string(), std::strerror(errno));
  ::close(fd);
}

// Chunks of one file that follow each other, taken from the queue together and written in one
// call: a write to the page cache costs less per byte in large pieces, and a writer that fell
// behind catches up in them.
constexpr size_t kRunChunks = 16;

// Writes the chunks one after another from `offset`, all bytes of each; an interrupted or short
// write carries on where it stopped.
Status write_all(int fd, std::span<const Job::Chunk> run, uint64_t offset) {
  std::vector<iovec> pieces;
  pieces.reserve(run.size());
  for (const auto& c : run)
    if (!c.bytes.empty()) pieces.push_back(iovec{const_cast<uint8_t*>(c.bytes.data()), c.bytes.size()});
  size_t first = 0;
  while (first < pieces.size()) {
    const ssize_t n = ::pwritev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    offset += static_cast<uint64_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t step = std::min(left, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + step;
      pieces[first].iov_len -= step;
      left -= step;
      if (pieces[first].iov_len == 0) ++first;
    }
  }
  return {};
}

// Hashes arriving files on a thread of its own beside the writing: the writer hands it each
// chunk once written and asks for the digest at the end. At most `kHashAhead` bytes wait for it,
// so a slow hash holds the writing back rather than memory growing. Without a thread it hashes
// on the writer's.
class Hasher {
 public:
  Hasher() {
    try {
      thread_ = threads::spawn("marrowvane-hash", [this] { run(); });
    } catch (const std::system_error& e) {
      log::warn(kTarget, "no thread to hash arriving files on; hashing them while writing: {}", e.what());
    }
  }
  ~Hasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The bytes (and the permit that counts them) go once hashed.
  void update(uint64_t key, std::vector<uint8_t> bytes, async::Permit permit) {
    if (!thread_.joinable()) {
      hashes_[key].update(bytes);
      return;
    }
    std::unique_lock lock(mutex_);
    // Once held back, the writer waits for half the room: woken for each chunk hashed, the two
    // threads would hand over a chunk at a time.
    if (waiting_bytes_ > kHashAhead) {
      writer_waits_ = true;
      room_.wait(lock, [&] { return waiting_bytes_ <= kHashAhead / 2; });
      writer_waits_ = false;
    }
    waiting_bytes_ += bytes.size();
    tasks_.push_back(Task{key, std::move(bytes), std::move(permit), nullptr});
    lock.unlock();
    ready_.notify_one();
  }
  // The digest of everything handed in for the key; the key is forgotten.
  Digest finish(uint64_t key) {
    if (!thread_.joinable()) return take(key);
    std::promise<Digest> promise;
    auto digest = promise.get_future();
    push(Task{key, {}, {}, &promise});
    return digest.get();
  }
  // Forgets a key whose file failed or went.
  void forget(uint64_t key) {
    if (!thread_.joinable()) {
      hashes_.erase(key);
      return;
    }
    push(Task{key, {}, {}, nullptr, true});
  }

 private:
  static constexpr size_t kHashAhead = 8 << 20;
  struct Task {
    uint64_t key = 0;
    std::vector<uint8_t> bytes;
    async::Permit permit;
    std::promise<Digest>* digest = nullptr;
    bool forget = false;
  };

  void push(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  Digest take(uint64_t key) {
    auto node = hashes_.extract(key);
    return node ? node.mapped().finish() : Sha256().finish();
  }
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (task.digest) {
        task.digest->set_value(take(task.key));
      } else if (task.forget) {
        hashes_.erase(task.key);
      } else {
        hashes_[task.key].update(task.bytes);
        const size_t n = task.bytes.size();
        task = {};
        bool wake = false;
        {
          std::lock_guard lock(mutex_);
          waiting_bytes_ -= n;
          wake = writer_waits_ && waiting_bytes_ <= kHashAhead / 2;
        }
        if (wake) room_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Task> tasks_;
  size_t waiting_bytes_ = 0;
  bool writer_waits_ = false;
  bool stopping_ = false;
  // Touched only by the hashing thread, or by the writer's when there is none.
  std::map<uint64_t, Sha256> hashes_;
  std::thread thread_;
};

}  // namespace

// An unbounded first-in-first-out queue that tells each end when the other has gone.
struct Writer::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool senders_gone = false;
  bool receiver_gone = false;

  // Moves the chunks at the front that carry on the run's file where the run ends into the run,
  // up to its length. Called with the mutex held.
  void take_run(std::vector<Job::Chunk>& run) {
    while (run.size() < kRunChunks && !jobs.empty()) {
      auto* next = std::get_if<Job::Chunk>(&jobs.front().value);
      const auto& last = run.back();
      if (!next || next->key != last.key || next->offset != last.offset + last.bytes.size()) return;
      run.push_back(std::move(*next));
      jobs.pop_front();
    }
  }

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
  // Chunks of one file, each starting where the one before ends.
  void run(std::vector<Job::Chunk>& run) { write_run(run); }

 private:
  void close_slot(Slot& slot) {
    if (slot.fd < 0) return;
    ::close(slot.fd);
    slot.fd = -1;
    open_files_->fetch_sub(1);
  }

  void carry_out(Job::Start& j) { slots_[j.key] = Slot{j.path}; }

  void carry_out(Job::Chunk& j) { write_run(std::span(&j, 1)); }

  void write_run(std::span<Job::Chunk> run) {
    Job::Chunk& j = run.front();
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
    if (wrote) wrote = write_all(fd, run, j.offset);
    if (wrote) {
      slot.end = run.back().offset + run.back().bytes.size();
      for (auto& c : run) hasher_.update(c.key, std::move(c.bytes), std::move(c.permit));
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
    hasher_.forget(j.key);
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
    const Digest digest = hasher_.finish(j.key);
    Outcome outcome;
    const uint64_t want = j.offered.len();
    if (slot.end != want) {
      outcome.value = Outcome::Failed{fmt::format("got {} bytes, expected {}", slot.end, want), false};
      delete_file(slot.path);
    } else if (hex::lower(digest) != j.offered.hash()) {
      outcome.value = Outcome::Failed{"content does not match the hash it was offered under", false};
      delete_file(slot.path);
    } else {
      elsewhere::mark_from_elsewhere(slot.path);
      keep_private(slot.path, j.offered);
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
      hasher_.forget(j.key);
    }
    delete_file(j.path);
  }

  std::map<uint64_t, Slot> slots_;
  // Destroyed first: its thread ends before the slots go.
  Hasher hasher_;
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
          std::vector<Job::Chunk> run;
          for (;;) {
            Job next;
            {
              std::unique_lock lock(queue->mutex);
              queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->senders_gone || queue->receiver_gone; });
              if (queue->receiver_gone || queue->jobs.empty()) break;
              next = std::move(queue->jobs.front());
              queue->jobs.pop_front();
              if (auto* chunk = std::get_if<Job::Chunk>(&next.value)) {
                run.push_back(std::move(*chunk));
                queue->take_run(run);
              }
            }
            try {
              if (run.empty()) body.run(next);
              else body.run(run);
            } catch (const std::exception&) {
              log::error(kTarget, "writing an arriving file panicked; carrying on with the next");
            }
            // Chunks not handed on (their file failed) give their permits back now, not with the
            // next job.
            run.clear();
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
