// The writer of arriving files: one thread, "marrowvane-files", per receiving side, that writes
// each chunk at its place in its partial file, hashes as it writes, and at the end checks length
// and hash against the offer, marks a good file as from another computer and reports back. The
// receiving side's lock is therefore never held during file input or output.
//
// Threads: `Writer` is used by one owner at a time (the receiving side, under its lock); `send`
// never blocks. `on_written` runs on the writer thread, one report at a time, in job order, with
// no lock of the writer's held. Dropping the `Writer` lets its thread carry out every job already
// queued and then end; slots still open then close and leave their files on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/sync.h"
#include "core/protocol/clipboard.h"
#include "core/transfer/chunks.h"

namespace marrowvane_core::transfer::writer {

namespace fs = std::filesystem;

// Partial files kept open between chunks at most; beyond, each chunk opens and closes its file.
inline constexpr uint64_t kMaxOpenFiles = 16;

struct Job {
  // A partial file was just created empty.
  struct Start {
    fs::path path;
    uint64_t key = 0;
  };
  // The permit bounds the bytes waiting for the writer: it goes as soon as the bytes are done.
  struct Chunk {
    std::string peer;
    uint64_t seq = 0;
    uint16_t item = 0;
    std::vector<uint8_t> bytes;
    uint64_t key = 0;
    uint64_t offset = 0;
    async::Permit permit;
  };
  struct Finish {
    std::string peer;
    uint64_t seq = 0;
    uint16_t item = 0;
    protocol::ClipItem offered;
    uint64_t key = 0;
  };
  // The peer went away: the file closes, its hash and position are kept for a later chunk.
  struct Close {
    uint64_t key = 0;
  };
  // Deletes the file, whether or not the thread knows the key.
  struct Discard {
    fs::path path;
    uint64_t key = 0;
  };
  // Written out, since the nested records are complete only inside member bodies.
  Job() : value(Close{}) {}
  template <class T>
  Job(T v) : value(std::move(v)) {}

  std::variant<Start, Chunk, Finish, Close, Discard> value;
};

struct Written {
  // Saved or Failed.
  Outcome outcome;
  std::string peer;
  fs::path path;
  uint64_t seq = 0;
  uint64_t key = 0;
  uint16_t item = 0;
  // True for the one report after a Finish; false for a write failure along the way.
  bool finished = false;
};

class Writer {
 public:
  explicit Writer(std::function<void(Written)> on_written);
  ~Writer();
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts the thread on the first job, and another when the last one is found gone.
  void send(Job job);
  // Partial files the thread keeps open now.
  uint64_t open_files() const { return open_files_->load(); }

  // Tests: the thread ends now, dropping the jobs it has not taken yet, as a thread that died.
  void end_thread_for_testing();

 private:
  struct Queue;
  std::shared_ptr<Queue> sender_;
  std::vector<Job> pending_;
  std::shared_ptr<const std::function<void(Written)>> on_written_;
  std::shared_ptr<std::atomic<uint64_t>> open_files_;
};

// Removes a file (never a folder); one already gone is no failure; others are a warning.
void delete_file(const fs::path& path);
// delete_file with the warning under the caller's log target.
void delete_file_warning_as(const fs::path& path, std::string_view target);

}  // namespace marrowvane_core::transfer::writer
