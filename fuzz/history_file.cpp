// history.json is outside bytes: whatever the file holds, loading it gives a log (the file read,
// or set aside with a fresh log begun), the log then saves, and what was saved loads back as the
// same log. Never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/history.h"
#include "core/log.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
namespace history = marrowvane_core::history;

namespace {

const fs::path& folder() {
  static const fs::path f = [] {
    marrowvane_core::log::set_filter("off");
    return marrowvane_fuzz::scratch_folder("marrowvane-fuzz-history");
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = folder();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  {
    std::ofstream out(dir / history::Log::kFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  history::Log log = history::Log::load(dir);
  const bool kept = fs::exists(dir / history::Log::kFileName);
  const bool read = kept && history::Log::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  // A file that would not read is moved aside and the log begun afresh.
  if (!read && (kept || !(log == history::Log{}))) std::abort();
  log.begin_run(1'700'000'000'000, "0.1.13");
  if (!log.save(dir)) std::abort();
  if (!(history::Log::load(dir) == log)) std::abort();
  return 0;
}
