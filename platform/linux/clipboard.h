// Whether the X clipboard holds something its owner marked as private (a password manager's
// copy), so that it stays on this computer.
#pragma once

#include <chrono>
#include <string>

namespace marrowvane_platform::linux_ {

// True when the CLIPBOARD selection's owner lists the target "x-kde-passwordManagerHint" and
// that target reads "secret". False for anything that cannot be read: no display, no owner, an
// owner that refuses or does not answer within `wait`. `display` empty means $DISPLAY. Blocks
// for at most about twice `wait`; any thread.
bool clipboard_is_private(const std::string& display = {},
                          std::chrono::milliseconds wait = std::chrono::milliseconds(500));

}  // namespace marrowvane_platform::linux_
