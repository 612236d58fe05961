// Work handed to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace quorvel::platform::gtk {

// Queues `work` onto the default main context and returns at once; the work
// runs later on the main thread, in the order it was posted. An exception
// that escapes the work is logged and dropped.
void post_to_main(std::function<void()> work);

}  // namespace quorvel::platform::gtk
