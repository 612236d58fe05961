// Work handed to the GTK main loop from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace quorvel::platform::gtk {

// Queues `work` onto the default main context and returns at once; the work
// runs later on the main thread, in the order it was posted. An exception
// that escapes the work is logged and dropped.
void post_to_main(std::function<void()> work);

// The ends of the process that come from outside: SIGTERM, SIGINT and
// SIGHUP (the session or terminal ended), taken by the main loop rather than
// in a signal handler; GDK's display "closed" signal; and a broken
// connection to the X server. Each calls `before_exit(reason)` on the main
// thread, with a short sentence such as "SIGTERM received", and then ends
// the process with status 0 when it answers true (false: another end is
// already under way). A broken X connection is noticed by Xlib wherever it
// happens; the process then ends without the exit handlers, which may still
// talk to the gone server. Main thread, after gtk_init and before the tray
// is built.
void end_on_outside_requests(std::function<bool(std::string_view reason)> before_exit);

}  // namespace quorvel::platform::gtk
