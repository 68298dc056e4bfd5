// The CLIPBOARD selection of an X server as a `Pasteboard`. Writing makes this program the
// selection's owner; a thread with a connection of its own ("marrowvane-clip") answers other
// programs' requests for it (TARGETS, text, HTML, PNG, file lists; INCR above 256 KiB) until
// another program takes the selection. XFixes tells that thread of every new owner, which drops
// what it served and counts the change. Reading asks the owner on a connection of the caller's
// own. When the pasteboard goes while it owns the selection, a running clipboard manager is asked
// to keep the copy (SAVE_TARGETS); without one, the copy goes with this program.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/pasteboard.h"

namespace marrowvane_platform::x11 {

class X11Pasteboard final : public Pasteboard {
 public:
  // Fails when the display cannot be opened or lacks XFixes. An owner that answers a read piece
  // by piece, each piece within a second, has `whole_answer` for all of them.
  static marrowvane_core::Result<std::shared_ptr<X11Pasteboard>> open(
      const std::string& display, std::chrono::milliseconds whole_answer = std::chrono::seconds(20));
  ~X11Pasteboard() override;

  uint64_t change_count() override;
  Copy read(const Wanted& wanted) override;
  marrowvane_core::Status write(Copy copy) override;
  bool is_private() override;

  struct Owner;

 private:
  X11Pasteboard(std::shared_ptr<Owner> owner, std::string display, std::chrono::milliseconds whole_answer);
  std::shared_ptr<Owner> owner_;
  std::string display_;
  std::chrono::milliseconds whole_answer_;
};

// HTML as browsers offer it, as UTF-8: UTF-16 with a byte-order mark, or little-endian without
// one, is converted (a lone surrogate becomes U+FFFD); anything else is taken as UTF-8 already.
std::string html_as_utf8(const std::string& bytes);

}  // namespace marrowvane_platform::x11
