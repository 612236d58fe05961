// The bodies of the commands, one function per command. Each reads its own
// arguments in the table's order (the first refusal is its reply and nothing
// else runs) and answers the JSON text of its reply or its error text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/command_args.hpp"
#include "shell/commands.hpp"
#include "util/result.hpp"

namespace quorvel::shell::bodies {

using Body = Result<std::string> (*)(CommandEnv& env, CommandArgs& args);

// Replies.
inline constexpr const char* kNullReply = "null";
std::string json_reply(const nlohmann::ordered_json& value);
// Emits `event` to every window; a failure is ignored.
void emit_ignoring_failure(CommandEnv& env, std::string_view event, const nlohmann::ordered_json& payload);

// Settings, recording, model and link commands.
Result<std::string> get_settings(CommandEnv& env, CommandArgs& args);
Result<std::string> save_settings(CommandEnv& env, CommandArgs& args);
Result<std::string> set_hotkey_capture_active(CommandEnv& env, CommandArgs& args);
// The held shortcuts the system does not hold now: [{action, accelerator,
// message}], the message naming the key as the user's layout shows it.
Result<std::string> get_shortcut_status(CommandEnv& env, CommandArgs& args);
Result<std::string> get_recording_state(CommandEnv& env, CommandArgs& args);
Result<std::string> check_model_downloaded(CommandEnv& env, CommandArgs& args);
Result<std::string> resolved_model_dir(CommandEnv& env, CommandArgs& args);
Result<std::string> download_model(CommandEnv& env, CommandArgs& args);
Result<std::string> list_microphones(CommandEnv& env, CommandArgs& args);
Result<std::string> toggle_recording(CommandEnv& env, CommandArgs& args);
Result<std::string> open_external(CommandEnv& env, CommandArgs& args);

// Store and learning commands.
Result<std::string> db_health(CommandEnv& env, CommandArgs& args);
Result<std::string> list_app_profiles(CommandEnv& env, CommandArgs& args);
Result<std::string> save_app_profile(CommandEnv& env, CommandArgs& args);
Result<std::string> delete_app_profile(CommandEnv& env, CommandArgs& args);
Result<std::string> list_snippets(CommandEnv& env, CommandArgs& args);
Result<std::string> save_snippet(CommandEnv& env, CommandArgs& args);
Result<std::string> delete_snippet(CommandEnv& env, CommandArgs& args);
Result<std::string> list_top_corrections(CommandEnv& env, CommandArgs& args);
Result<std::string> list_top_vocabulary(CommandEnv& env, CommandArgs& args);
Result<std::string> forget_correction(CommandEnv& env, CommandArgs& args);
Result<std::string> forget_vocabulary(CommandEnv& env, CommandArgs& args);
Result<std::string> wipe_learning_data(CommandEnv& env, CommandArgs& args);
Result<std::string> usage_window(CommandEnv& env, CommandArgs& args);
Result<std::string> daily_buckets(CommandEnv& env, CommandArgs& args);
Result<std::string> app_breakdown(CommandEnv& env, CommandArgs& args);

// Fix-up hand-off commands.
Result<std::string> take_pending_fixup(CommandEnv& env, CommandArgs& args);
Result<std::string> start_fixup(CommandEnv& env, CommandArgs& args);
Result<std::string> save_correction(CommandEnv& env, CommandArgs& args);

// The notices no desktop notification showed, for the main page.
Result<std::string> take_page_notices(CommandEnv& env, CommandArgs& args);

// Account commands.
Result<std::string> signin_status(CommandEnv& env, CommandArgs& args);
Result<std::string> start_google_signin(CommandEnv& env, CommandArgs& args);
Result<std::string> sign_out(CommandEnv& env, CommandArgs& args);

}  // namespace quorvel::shell::bodies
