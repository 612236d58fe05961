// The command interface: the 33 commands the pages call by name with a JSON
// argument object, and their bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "audio/capture.hpp"
#include "auth/account.hpp"
#include "platform/url_opener.hpp"
#include "shell/hotkeys.hpp"
#include "util/result.hpp"

namespace quorvel {
struct AppState;
}

namespace quorvel::shell {

// What the command bodies reach besides the application state.
struct CommandEnv {
    AppState& state;
    AppHandlePtr app;
    std::shared_ptr<HotkeyControl> hotkeys;
    std::shared_ptr<platform::UrlOpener> opener;
    // The input devices (list_microphones).
    std::function<std::vector<MicDevice>()> microphones;
    // Whole Unix seconds; 0 before 1970. Tests count its calls.
    std::function<std::int64_t()> now;
    // The Google sign-in flow, run on a worker thread of its own. Empty: this
    // build has no OAuth client identifier, and start_google_signin answers
    // that sign-in is not configured.
    std::function<Result<auth::SigninPatch>()> run_signin;
    // What the keys of the user's layout type, for the shortcut texts the
    // user reads. Empty: the keys read by their US characters.
    std::function<KeyLabels()> key_labels;
};

// The reply of a command: the JSON text of the value, or the error text.
// Called exactly once; for the asynchronous commands from a task thread.
using CommandReply = std::function<void(Result<std::string> reply)>;

struct CommandCall {
    std::string name;
    // The argument object as JSON text.
    std::string args_json;
    CommandReply reply;
};

// The 33 command names, in the table's order.
const std::vector<std::string_view>& command_names();

// Handles `call` when its name is one of the 33 commands (byte for byte) and
// answers true; any other name answers false without touching the call.
// Synchronous commands reply before this returns; the four asynchronous ones
// (toggle_recording, start_fixup, download_model, start_google_signin) reply
// later from a task. A refused argument replies its error and runs nothing.
bool dispatch(CommandEnv& env, CommandCall call);

// The since bound of usage_window and app_breakdown: 0 for since_days below
// 1 (the clock is not read), else now - since_days * 86400, saturating.
std::int64_t since_bound(std::int64_t since_days, const std::function<std::int64_t()>& now);

}  // namespace quorvel::shell
