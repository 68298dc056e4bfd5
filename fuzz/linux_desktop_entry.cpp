// The autostart entry reader: whatever the file holds, reading it gives keys and never
// crashes; an Exec value either splits into arguments or fails with a message. And any
// command line that can be quoted reads back as the same arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.h"

namespace de = marrowvane_platform::linux_::desktop_entry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = de::read(text);
  if (auto it = keys.find("Exec"); it != keys.end()) (void)de::split_exec(it->second);
  (void)de::split_exec(text);

  // The same bytes as a command line, arguments split at NUL.
  std::vector<std::string> argv;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      argv.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  argv.push_back(std::move(cur));
  if (auto exec = de::quote_exec(argv)) {
    auto back = de::read("[Desktop Entry]\nExec=" + de::escape_value(*exec) + "\n");
    auto split = de::split_exec(back["Exec"]);
    if (!split || *split != argv) std::abort();
  }
  return 0;
}
