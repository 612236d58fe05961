// What the dictation engine asks of the application shell: events to the
// pages and to in-process listeners, and scripts run in labelled web views.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` with its JSON payload to every page and every in-process
    // listener. Callable from any thread; never waits for the GUI thread
    // (engine threads emit while holding their own locks).
    virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Labels of the application's web views ("main", "overlay", ...).
    virtual std::vector<std::string> webview_labels() = 0;

    // Runs `script` in the web view labelled `label`; never waits for the
    // GUI thread either.
    virtual Status eval_script(std::string_view label, std::string_view script) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace quorvel
