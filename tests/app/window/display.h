// A private X server for window tests (tests/support/xvfb_server.h), and xdotool run against it.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/xvfb_server.h"

namespace marrowvane_test {

class Display {
 public:
  // No key repeat: a key the test holds down across a slow frame must not type itself again.
  Display() : server_(1280, 800, {"-r"}), name_(server_.display()) {}
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& name() const { return name_; }
  pid_t server_pid() const { return server_.pid(); }

  // xdotool's output, trimmed; empty when it found nothing or failed.
  std::string xdotool(const std::string& args) const {
    const std::string cmd = "DISPLAY=" + name_ + " xdotool " + args + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      std::array<char, 256> buf{};
      while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
      ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The first window whose title is exactly `title`, waited for up to a minute (a sanitized
  // program starting on a busy machine).
  std::string find_window(const std::string& title) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = xdotool("search --name '^" + title + "$'");
      if (!found.empty()) return found.substr(0, found.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

 private:
  XvfbServer server_;
  std::string name_;
};

}  // namespace marrowvane_test
