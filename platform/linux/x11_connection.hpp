// Helpers shared by the X11 backends: each backend keeps a connection of its
// own, and X errors on those connections never end the process.
#pragma once

// Xlib's headers go first: they define `Status` as a macro, which is
// dropped here so that it can't clash with ours. A file that needs more X11
// headers includes them before this one.
#include <X11/Xlib.h>
#undef Status

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform::x11 {

// Opens a connection to `name` (empty: $DISPLAY) that the error handler knows
// as ours. Fails with 'Could not open the X display "NAME" for PURPOSE'.
Result<Display*> open_display(const std::string& name, std::string_view purpose);
// Closes a connection that open_display opened.
void close_display(Display* display);

// The lock modifiers as the server's modifier map has them now, by the rule
// of ModifierMap (x11_modifier_map.hpp): Lock, and the modifiers the Num
// Lock and Scroll Lock keys are bound to (often Mod2, and Mod3 or none). One
// round trip. A passive grab matches the modifier state exactly, so a grab
// meant to work whatever the locks are is made once for each combination of
// these.
unsigned lock_modifiers(Display* display);
// Every combination of the bits of `locks`, 0 first.
std::vector<unsigned> lock_combinations(unsigned locks);

// The input extension's (XInput's) major opcode on `display`, which its
// events carry; 0 without the extension or without a display. Asks the
// server once per connection (close_display forgets the answer).
int input_extension_opcode(Display* display);

// While alive, X errors raised on `display` by this thread are caught here
// instead of reaching any handler. Errors on our connections outside a trap
// are dropped.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far and
    // answers the code of the first error caught (0: none).
    int sync();
    // The first error caught so far, without waiting.
    int code() const { return code_; }
    // Forgets the errors caught so far.
    void reset() { code_ = 0; }
    // The trap ends without waiting for the server (one that stopped
    // answering would hold it up): errors of requests still in flight are
    // dropped, as errors on our connections outside a trap are.
    void end_without_sync() { synced_at_end_ = false; }

private:
    friend int handle_error(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* outer_;
    int code_ = 0;
    bool synced_at_end_ = true;
};

}  // namespace quorvel::platform::x11
