// A GSettings key as the desktop's own tool reads it from a keyfile store under `xdg`.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace marrowvane_test {

inline std::string keyfile_gsettings(const std::filesystem::path& xdg, const std::string& key) {
  std::string cmd = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + xdg.string() + "' gsettings get " + key + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace marrowvane_test
