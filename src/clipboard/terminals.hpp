// Terminal emulators, which paste with Ctrl+Shift+V and copy with
// Ctrl+Shift+C: Ctrl+C in a terminal interrupts the running program.
#pragma once

#include "platform/frontmost_window.hpp"

namespace quorvel {

// Whether the window belongs to a known terminal emulator, by either part of
// its WM_CLASS or by the file name of its executable (ASCII case ignored).
bool is_terminal(const platform::WindowInfo& window);

}  // namespace quorvel
