// Desktop notifications through the session's org.freedesktop.Notifications server, and the
// alert sound (the X bell). Nothing here fails towards the caller: problems are logged and the
// window's own cards are unaffected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marrowvane_platform::linux_ {

class Notifier {
 public:
  struct Options {
    // Where icons are written for the server to read; empty picks a folder private to this
    // user ("marrowvane-toast-icons" in the runtime folder, else in the temporary folder).
    std::filesystem::path icon_folder;
    int call_timeout_ms = 2000;
  };
  Notifier();
  explicit Notifier(Options options);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notification named "marrowvane-{key}"; a second toast with the same key replaces
  // the first. `icon_png` is shown beside it when it can be written.
  void toast(std::string_view key, std::string_view title, std::string_view body,
             std::span<const uint8_t> icon_png = {});
  // Closes the notifications of these keys that are still shown.
  void withdraw_toasts(const std::vector<std::string>& keys);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Escapes the characters that notification servers taking markup in the body would read as
// markup: "&", "<" and ">".
std::string escape_body_markup(std::string_view text);

// Rings the X bell (the desktop's alert sound).
void alert();

}  // namespace marrowvane_platform::linux_
