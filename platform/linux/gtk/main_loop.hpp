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
// SIGHUP (the session or terminal ended), GDK's display "closed" signal,
// and a broken connection to the X server. Each calls `before_exit(reason)`,
// with a short sentence such as "SIGTERM received", and then ends the
// process with status 0. `before_exit` answers true for the first way out
// only, and returns to a later one (on any thread) once the first one is
// through; the first one ends the process, a later one only if the first
// has not done so a few seconds after.
//
// A signal is taken by a thread of its own (never in the signal handler)
// and handed to the main loop; when the main loop has not taken it up
// within shell::end_limits::kMainLoop (a blocked main thread), another
// thread calls `before_exit` and ends the process. Either way, the signal's
// thread ends the process itself, once `before_exit` returns to it, at a
// further signal or when the process has not ended
// shell::end_limits::kSignalDeadline after the first (its end held up by an
// X server that stopped answering). A signal that was
// ignored when the program started (nohup) stays ignored.
// A broken X connection is noticed by Xlib on each thread that has one.
// Ends off the main loop skip the exit handlers, which may still talk to
// the gone server, and remove the tray icon's folder themselves. Main
// thread, after gtk_init and before the tray is built.
void end_on_outside_requests(std::function<bool(std::string_view reason)> before_exit);

}  // namespace quorvel::platform::gtk
