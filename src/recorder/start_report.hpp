// A dictation that cannot start says why: the reason goes to the user as a
// "toast" (and from there to the desktop's notifications while the main
// window is not the active window), beside the log line its caller writes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "recorder/pipeline.hpp"

namespace quorvel {

// The reason given while the previous dictation is still being transcribed.
inline constexpr std::string_view kStillTranscribing = "Currently transcribing, please wait";
// What the toast of a start that failed begins with.
inline constexpr std::string_view kStartFailedToast = "Dictation did not start: ";

// "Dictation did not start: {reason}".
inline std::string start_failed_text(std::string_view reason) {
    return std::string(kStartFailedToast) + std::string(reason);
}

// Emits the "toast" of a start that failed; a missing handle does nothing.
inline void report_start_failure(AppHandle* app, std::string_view reason) {
    if (app != nullptr) {
        (void)app->emit(kToastEvent, nlohmann::ordered_json(start_failed_text(reason)));
    }
}

}  // namespace quorvel
