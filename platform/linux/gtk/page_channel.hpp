// The channel between the shell and its pages: the scripts every page gets,
// the messages a page posts with their replies, and the events and scripts
// the shell sends to a page. Main thread only.
#pragma once

#include <string>

#include "platform/linux/gtk/shell_view.hpp"

namespace quorvel::platform::gtk::page_channel {

// Hands the event `event` with its payload (a JSON text) to the page of
// `view`, without waiting for it.
void send_event(View* view, const std::string& event, const std::string& payload_json);
// Runs `script` in the page of `view`, without waiting for it.
void run_script(View* view, const std::string& script);

}  // namespace quorvel::platform::gtk::page_channel
