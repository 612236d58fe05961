/*
 * Maps a command name to its body and sees that the caller gets a reply. A dispatch looks the name
 * up in a fixed table, then either runs the body on the calling thread or hands it to a spawned
 * task, as the table row says. Both ways go through one runner that builds the argument reader and
 * turns exceptions into error replies. Replies of tasks pass through a shared one-shot handle,
 * because a failed spawn must be answered by the dispatcher instead.
 */
#include "shell/commands.hpp"

#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "db/json.hpp"
#include "runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/command_bodies.hpp"

namespace quorvel::shell {
namespace {

enum class Runs { Sync, Task };

struct Command {
    std::string_view name;
    Runs runs;
    bodies::Body body;
};

// The size must match the number of rows. One row too many does not compile, but a missing one
// leaves an entry with an empty name and a null body, which a call with an empty name would match.
// The row order is also the order of command_names.
const std::array<Command, 33> kCommands = {{
    {"get_settings", Runs::Sync, bodies::get_settings},
    {"save_settings", Runs::Sync, bodies::save_settings},
    {"set_hotkey_capture_active", Runs::Sync, bodies::set_hotkey_capture_active},
    {"get_recording_state", Runs::Sync, bodies::get_recording_state},
    {"check_model_downloaded", Runs::Sync, bodies::check_model_downloaded},
    {"resolved_model_dir", Runs::Sync, bodies::resolved_model_dir},
    {"download_model", Runs::Task, bodies::download_model},
    {"list_microphones", Runs::Sync, bodies::list_microphones},
    {"toggle_recording", Runs::Task, bodies::toggle_recording},
    {"open_external", Runs::Sync, bodies::open_external},
    {"db_health", Runs::Sync, bodies::db_health},
    {"list_app_profiles", Runs::Sync, bodies::list_app_profiles},
    {"save_app_profile", Runs::Sync, bodies::save_app_profile},
    {"delete_app_profile", Runs::Sync, bodies::delete_app_profile},
    {"list_snippets", Runs::Sync, bodies::list_snippets},
    {"save_snippet", Runs::Sync, bodies::save_snippet},
    {"delete_snippet", Runs::Sync, bodies::delete_snippet},
    {"list_top_corrections", Runs::Sync, bodies::list_top_corrections},
    {"list_top_vocabulary", Runs::Sync, bodies::list_top_vocabulary},
    {"forget_correction", Runs::Sync, bodies::forget_correction},
    {"forget_vocabulary", Runs::Sync, bodies::forget_vocabulary},
    {"wipe_learning_data", Runs::Sync, bodies::wipe_learning_data},
    {"usage_window", Runs::Sync, bodies::usage_window},
    {"daily_buckets", Runs::Sync, bodies::daily_buckets},
    {"app_breakdown", Runs::Sync, bodies::app_breakdown},
    {"take_pending_fixup", Runs::Sync, bodies::take_pending_fixup},
    {"start_fixup", Runs::Task, bodies::start_fixup},
    {"save_correction", Runs::Sync, bodies::save_correction},
    {"signin_status", Runs::Sync, bodies::signin_status},
    {"start_google_signin", Runs::Task, bodies::start_google_signin},
    {"sign_out", Runs::Sync, bodies::sign_out},
    {"take_page_notices", Runs::Sync, bodies::take_page_notices},
    {"get_shortcut_status", Runs::Sync, bodies::get_shortcut_status},
}};

// Gives a pointer into the static table, so a task may keep it after the dispatcher has returned.
const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Reads the arguments and runs the body. A failure that escapes the body
// becomes its error reply: nothing thrown leaves the dispatcher or a task.
Result<std::string> run_body(const Command& command, CommandEnv& env, std::string args_json) {
    // Covers the building of the arguments as well as the body, so a throw from either becomes an
    // error reply.
    try {
        CommandArgs args(std::string(command.name), std::move(args_json));
        return command.body(env, args);
    } catch (...) {
        return make_error("command " + std::string(command.name) +
                          " failed: " + runtime::describe_failure(std::current_exception()));
    }
}

// The reply handle of an asynchronous call, shared by the dispatcher and the
// task so that whichever gets to answer, answers once.
class ReplyOnce {
public:
    explicit ReplyOnce(CommandReply reply) : reply_(std::move(reply)) {}

    // The handle is taken out under the lock and called after it, so a slow reply does not hold
    // the mutex and a second send finds nothing to call.
    void send(Result<std::string> value) {
        CommandReply reply;
        {
            std::lock_guard<std::mutex> g(mu_);
            reply = std::move(reply_);
            // A moved-from std::function is in an unspecified state, so only this assignment makes
            // the emptiness test of a later send reliable.
            reply_ = nullptr;
        }
        if (reply) {
            reply(std::move(value));
        }
    }

private:
    std::mutex mu_;
    CommandReply reply_;
};

}  // namespace

const std::vector<std::string_view>& command_names() {
    // Built once, on the first call; the initialisation of a local static is thread-safe. The
    // views point at string literals and stay valid.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        out.reserve(kCommands.size());
        for (const Command& c : kCommands) {
            out.push_back(c.name);
        }
        return out;
    }();
    return names;
}

bool dispatch(CommandEnv& env, CommandCall call) {
    const Command* command = find_command(call.name);
    // Refused before anything is moved or run, so no reply is sent and the caller has to answer an
    // unknown name itself.
    if (command == nullptr) {
        return false;
    }
    if (command->runs == Runs::Sync) {
        Result<std::string> reply = run_body(*command, env, std::move(call.args_json));
        if (call.reply) {
            call.reply(std::move(reply));
        }
        return true;
    }

    auto reply = std::make_shared<ReplyOnce>(std::move(call.reply));
    Status started = runtime::spawn(std::string(command->name),
                                    [command, task_env = env, args_json = std::move(call.args_json), reply]() mutable {
                                        reply->send(run_body(*command, task_env, std::move(args_json)));
                                    });
    // No task will answer in this case, so the error is sent from here. The result is still true,
    // because the name was a known command.
    if (!started) {
        reply->send(started.error());
    }
    return true;
}

std::int64_t since_bound(std::int64_t since_days, const std::function<std::int64_t()>& now) {
    if (since_days < 1) {
        return 0;
    }
    constexpr std::int64_t kDay = 86'400;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Compared by division before multiplying, since the product itself could overflow: above
    // 106751991167300 days the span becomes kMax. With the clock at 0 the result is then -kMax,
    // which still fits. In the usual range, 7 days give 604800, and a clock of 1700000000 gives
    // 1699395200.
    const std::int64_t span = since_days > kMax / kDay ? kMax : since_days * kDay;
    const std::int64_t current = now ? now() : 0;
    // The clock never reads before 1970; a negative reading counts as 0 so
    // that the subtraction cannot overflow.
    return (current < 0 ? 0 : current) - span;
}

namespace bodies {

std::string json_reply(const nlohmann::ordered_json& value) { return to_compact_json(value); }

void emit_ignoring_failure(CommandEnv& env, std::string_view event, const nlohmann::ordered_json& payload) {
    // An environment without an application handle emits nothing, and the result of emit is
    // dropped, so a body's reply does not depend on its events getting through.
    if (env.app) {
        (void)env.app->emit(event, payload);
    }
}

}  // namespace bodies

}  // namespace quorvel::shell
