// Offers, chunks, cancels, resumes, departures and expiries from peers into the receiving side
// of transfers, in any order and with any names and lengths: nothing crashes, and every file it
// makes stays inside the folders it was given. The first byte of an input may instead pick the
// name cleaners, whose results must stay single components and bounded.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/transfer/hash.h"
#include "core/transfer/incoming/incoming.h"
#include "scratch_folder.h"

namespace mc = marrowvane_core;
namespace mt = marrowvane_core::transfer;
namespace fs = std::filesystem;
namespace protocol = marrowvane_core::protocol;

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    const size_t n = std::min<size_t>(byte() % 40, size - std::min(size, at));
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
};

const fs::path& root() {
  static const fs::path dir = marrowvane_fuzz::scratch_folder("mv-fuzz-transfer");
  return dir;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Keeps files in the staging folder under the names given, as the runtime's host does.
class Host final : public mt::incoming::Host {
 public:
  void send(const std::string&, protocol::Message) override {}
  std::string name(const std::string& peer) override { return peer; }
  void progress(const std::string&, const std::string&, uint64_t, uint64_t) override {}
  void failed(const std::string&, uint64_t, uint16_t, const std::string&) override {}
  void arrived(const std::string&, uint64_t, uint16_t, protocol::ClipItem, std::vector<uint8_t>) override {}
  tl::expected<std::optional<fs::path>, std::string> new_staging() override {
    return std::optional<fs::path>(root() / "staging");
  }
  tl::expected<fs::path, std::string> keep_file(const std::optional<fs::path>& folder, const std::string& name,
                                                fs::path file) override {
    // Whatever mode was offered, a whole file has no set-id bits and none the mask takes away.
    struct stat meta {};
    if (::lstat(file.c_str(), &meta) == 0 && ((meta.st_mode & 07000) || (meta.st_mode & mc::files::current_umask())))
      std::abort();
    if (!folder) return file;
    const fs::path to = *folder / name;
    if (name.find('/') != std::string::npos || to.parent_path() != *folder || !inside(to, *folder)) std::abort();
    std::error_code ec;
    fs::rename(file, to, ec);
    if (ec) return tl::unexpected(ec.message());
    return to;
  }
  std::optional<uint64_t> free_space(const fs::path&) override { return uint64_t{1} << 32; }
  void files_settled(const std::string&, uint64_t, mt::incoming::FileSet set) override {
    for (const auto& [index, name] : set.names)
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
    for (const auto& [index, parts] : set.folders)
      for (const auto& part : parts)
        if (part.empty() || part.find('/') != std::string::npos || part == "." || part == "..") std::abort();
  }
};

protocol::ClipItem item_from(Input& in) {
  const uint64_t len = in.byte() % 4 == 0 ? in.number(8) : in.number(2) % 200'000;
  const uint8_t kind = in.byte() % 3;
  std::string hash = in.byte() % 2 ? mt::hash_bytes(std::string(len < 100'000 ? len : 0, 'a')) : in.text();
  if (kind == 0) {
    protocol::ClipItem::File file{in.text(), len, std::move(hash), in.text()};
    if (in.byte() % 2) file.mode = static_cast<uint32_t>(in.number(4));
    return file;
  }
  if (kind == 1) return protocol::ClipItem::Rich{protocol::RichFormat::Text, len, std::move(hash)};
  return protocol::ClipItem::Image{protocol::ImageFormat::Png, 1, 1, len, std::move(hash)};
}

void check_names(Input& in) {
  const std::string name = in.text();
  const std::string safe = mc::files::safe_name(name);
  if (safe.empty() || safe.size() > 200 || safe.find('/') != std::string::npos || safe.find('\0') != std::string::npos ||
      safe == "." || safe == "..")
    std::abort();
  size_t total = 0;
  for (const auto& part : mc::files::safe_folder(name)) {
    if (part.empty() || part.find('/') != std::string::npos || part == "." || part == "..") std::abort();
    total += part.size() + 1;
  }
  if (total > 800) std::abort();
}

// The threads of this process now.
int running_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Stays in place: writer threads of earlier inputs may still read it.
  static mc::clock::ManualClock clock;
  mc::clock::set_current(&clock);
  Input in{data, size};
  if (in.byte() % 8 == 0) {
    while (!in.empty()) check_names(in);
    return 0;
  }
  const fs::path partial = root() / "partial";
  const int threads = running_threads();
  {
    mt::incoming::Incoming incoming(partial, "this computer", std::chrono::milliseconds(100));
    // What earlier inputs left behind goes, so that the folders stay small.
    incoming.partial_files().clear();
    mt::PartialFiles(root() / "staging").clear();
    incoming.set_host(std::make_unique<Host>());
    const std::string peers[] = {"a", "b"};
    for (int step = 0; step < 64 && !in.empty(); ++step) {
      const std::string& peer = peers[in.byte() % 2];
      const uint64_t seq = in.byte() % 4;
      switch (in.byte() % 9) {
        case 0: {
          std::vector<std::pair<uint16_t, protocol::ClipItem>> items;
          for (int n = in.byte() % 4; n > 0; --n) items.emplace_back(static_cast<uint16_t>(in.byte() % 4), item_from(in));
          incoming.receive(peer, seq, in.byte() % 2, items, std::nullopt, {});
          break;
        }
        case 1: {
          std::vector<protocol::ClipItem> items;
          for (int n = in.byte() % 4; n > 0; --n) items.push_back(item_from(in));
          incoming.file_offer(peer, seq, items);
          break;
        }
        case 2: {
          const uint16_t item = in.byte() % 4;
          const uint32_t chunk = in.byte() % 4;
          std::vector<uint8_t> bytes(in.byte() % 2 ? 65'536 : in.byte(), 'a');
          incoming.on_chunk(peer, protocol::Blob{seq, item, chunk, std::move(bytes)}, {});
          break;
        }
        case 3: {
          const uint8_t who = in.byte() % 3;
          incoming.cancelled(peer, seq, in.byte() % 4, "stop", who == 2 ? std::nullopt : std::optional<bool>(who == 1));
          break;
        }
        case 4:
          incoming.interrupted(peer, in.byte() % 2);
          break;
        case 5:
          incoming.resume(peer, in.byte() % 2);
          break;
        case 6:
          clock.advance(std::chrono::seconds(in.number(3)));
          incoming.expire(clock.now());
          break;
        case 7:
          incoming.sender_done(peer, seq, in.byte() % 4);
          break;
        case 8:
          incoming.clipboard_replaced(peer);
          break;
      }
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root(), ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_symlink()) std::abort();
        if (!inside(it->path(), root())) std::abort();
      }
    }
  }
  // The writer thread of this input ends once its transfers are gone: waited for, so that nothing
  // of one input still runs, holding memory, as the next begins (memory held from one input to
  // the next makes libFuzzer look for a leak after every input).
  for (int waited = 0; running_threads() > threads && waited < 2000; ++waited)
    ::usleep(1000);
  return 0;
}
