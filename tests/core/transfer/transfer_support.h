// Helpers for the transfer tests: a temporary folder, a host that records every call, and a
// wait for what the writer thread reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/temp_dir.h"
#include "core/transfer/hash.h"
#include "core/transfer/incoming/host.h"

namespace transfer_test {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
namespace mt = marrowvane_core::transfer;
namespace protocol = marrowvane_core::protocol;

// A folder of its own for each test.
struct TempDir : marrowvane_test::TempDir {
  // Each test gets its own folder, created with the "mv-transfer" prefix.
  TempDir() : marrowvane_test::TempDir("mv-transfer") {}
};

inline std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> out(n);
  // With seed 7 the first bytes are 7, 38 and 69. The i >> 9 term adds one every 512 bytes, so the
  // pattern does not repeat every 256. Another seed gives different bytes at the same length,
  // which the hash-mismatch tests depend on.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return out;
}

inline protocol::ClipItem file_item(std::string name, const std::vector<uint8_t>& content, std::string folder = "") {
  // The hash is taken from the content, so sending exactly that content passes the check; no mode
  // is given.
  return protocol::ClipItem::File{std::move(name), content.size(), mt::hash_bytes(content), std::move(folder)};
}
inline protocol::ClipItem text_item(const std::vector<uint8_t>& content) {
  return protocol::ClipItem::Rich{protocol::RichFormat::Text, content.size(), mt::hash_bytes(content)};
}

inline std::string read_all(const fs::path& p) {
  auto r = mc::files::read(p);
  // A file that cannot be read yields a placeholder, so comparisons fail with readable output
  // instead of stopping.
  return r ? *r : std::string("<unreadable>");
}

// Every host call, in order, as a line of text, plus what was handed over.
class RecordingHost final : public mt::incoming::Host {
 public:
  struct Settled {
    std::string peer;
    uint64_t seq = 0;
    mt::incoming::FileSet set;
  };

  // Only calls are searched by wait_for, but this still wakes waiters so they rescan.
  void send(const std::string& peer, protocol::Message m) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(peer, std::move(m));
    changed.notify_all();
  }
  // The "name-of-" prefix is what shows up in failure texts.
  std::string name(const std::string& peer) override { return "name-of-" + peer; }
  void progress(const std::string& peer, const std::string& label, uint64_t received, uint64_t total) override {
    record(fmt::format("progress {} {} {}/{}", peer, label, received, total));
  }
  void failed(const std::string& peer, uint64_t seq, uint16_t item, const std::string& text) override {
    record(fmt::format("failed {} {} {}: {}", peer, seq, item, text));
  }
  void arrived(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem, std::vector<uint8_t> b) override {
    {
      std::lock_guard lock(mutex);
      // The bytes are stored before the call line is recorded, so a waiter that sees the line
      // finds them.
      contents.push_back(std::move(b));
    }
    record(fmt::format("arrived {} {} {}", peer, seq, item));
  }
  tl::expected<std::optional<fs::path>, std::string> new_staging() override {
    record("new_staging");
    // Defaults to an empty optional; the incoming fixture sets a real folder.
    return staging;
  }
  tl::expected<fs::path, std::string> keep_file(const std::optional<fs::path>& folder, const std::string& name,
                                                fs::path file) override {
    record(fmt::format("keep_file {}", name));
    if (keep_fails) return tl::unexpected(*keep_fails);
    // With no folder, the file stays where it is; otherwise it is renamed into the folder under
    // the given name.
    if (!folder) return file;
    fs::path to = *folder / name;
    fs::rename(file, to);
    return to;
  }
  // Empty unless a test sets it.
  std::optional<uint64_t> free_space(const fs::path&) override { return free; }
  void files_settled(const std::string& peer, uint64_t seq, mt::incoming::FileSet set) override {
    {
      std::lock_guard lock(mutex);
      // Stored before the line is recorded, so wait_for("files_settled") implies settled already
      // holds the set.
      settled.push_back(Settled{peer, seq, std::move(set)});
    }
    record(fmt::format("files_settled {} {}", peer, seq));
  }

  void record(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
    changed.notify_all();
  }
  // Waits until a call starts with `prefix`; false after ten seconds (a hung writer).
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex);
    // The predicate rescans every call, so a line recorded before the wait began also counts.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> calls_snapshot() {
    // Returns a copy under the lock, safe to iterate while the writer thread adds more.
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::pair<std::string, protocol::Message>> sent_snapshot() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, protocol::Message>> sent;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<Settled> settled;
  tl::expected<std::optional<fs::path>, std::string> staging = std::optional<fs::path>();
  std::optional<std::string> keep_fails;
  std::optional<uint64_t> free;
};

}  // namespace transfer_test
