// Store and learning commands: one store call each, with the current time,
// the since bound, the event after a forget and the audio folder of a wipe.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "app_state.hpp"
#include "db/json.hpp"
#include "recorder/pipeline.hpp"
#include "shell/command_bodies.hpp"

namespace quorvel::shell::bodies {
namespace {

namespace fs = std::filesystem;

// Without a clock the time is 0, so a forget or a snippet save still runs, stamped 0.
std::int64_t read_now(CommandEnv& env) { return env.now ? env.now() : 0; }

// The read commands below share this step: a store error goes back unchanged, and a value becomes
// JSON through the to_json_value overload for its type.
template <class T>
Result<std::string> reply_rows(Result<T> rows) {
    if (!rows) {
        return rows.error();
    }
    return json_reply(to_json_value(rows.value()));
}

// For writes with nothing to report: success still needs a reply text, so it becomes kNullReply.
Result<std::string> reply_nothing(const Status& done) {
    if (!done) {
        return done.error();
    }
    return std::string(kNullReply);
}

// A path as a quoted string: double quotes, with backslash escapes.
std::string quoted(const std::string& path) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : path) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the c < 0x20 test
        // below and index kHex out of range. As unsigned char it stays between 128 and 255.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0f];
                    out += "}";
                } else {
                    out += ch;
                }
        }
    }
    out += "\"";
    return out;
}

// Quoting keeps a path that contains a line break on one log line.
void log_removal_failure(const fs::path& dir, const std::string& reason) {
    std::fprintf(stderr, "[quorvel] Failed to remove audio dir %s: %s\n", quoted(dir.string()).c_str(), reason.c_str());
}

// Removes the data directory's "audio" folder with everything in it. Only a
// real folder is removed: a file or a symbolic link (whatever it points to)
// is left alone and reported. The outcome is only logged.
void remove_audio_dir(const fs::path& data_dir) {
    const fs::path dir = data_dir / "audio";
    std::error_code ec;
    // Does not follow a link: a link named "audio" that points to a folder reports as a link and
    // so fails the directory test below.
    const fs::file_status status = fs::symlink_status(dir, ec);
    // Tested by type before ec is looked at, because a missing path may set ec too. No folder
    // means nothing to remove and nothing to log.
    if (status.type() == fs::file_type::not_found) {
        return;
    }
    if (status.type() != fs::file_type::directory) {
        // ec is set when the status could not be read. When it is clear, the path exists but is
        // something other than a folder.
        log_removal_failure(dir, ec ? ec.message() : std::string("Not a directory"));
        return;
    }
    // Links inside the folder are removed themselves, not what they point to. An error partway can
    // leave some of the content behind.
    fs::remove_all(dir, ec);
    if (ec) {
        log_removal_failure(dir, ec.message());
    }
}

// The shared body of the two forget commands, which differ only in the Db method passed as a
// member pointer. The id is parsed before the clock is read or the store is touched.
Result<std::string> forget_with(CommandEnv& env, CommandArgs& args, Status (Db::*forget)(std::int64_t, std::int64_t)) {
    auto id = args.integer("id");
    if (!id) {
        return id.error();
    }
    const std::int64_t now = read_now(env);
    if (Status done = ((*env.state.db).*forget)(id.value(), now); !done) {
        return done.error();
    }
    // Sent only once the store has accepted the forget, so listeners that read the list again find
    // the entry gone. The reply does not depend on whether the event went out.
    emit_ignoring_failure(env, kLearningChangedEvent, 0);
    return std::string(kNullReply);
}

}  // namespace

Result<std::string> db_health(CommandEnv& env, CommandArgs& /*args*/) { return reply_rows(env.state.db->health()); }

Result<std::string> list_app_profiles(CommandEnv& env, CommandArgs& /*args*/) {
    return reply_rows(env.state.db->list_app_profiles());
}

Result<std::string> save_app_profile(CommandEnv& env, CommandArgs& args) {
    auto profile = args.profile("profile");
    if (!profile) {
        return profile.error();
    }
    return reply_nothing(env.state.db->upsert_app_profile(profile.value()));
}

Result<std::string> delete_app_profile(CommandEnv& env, CommandArgs& args) {
    auto bundle_id = args.text("bundleId");
    if (!bundle_id) {
        return bundle_id.error();
    }
    return reply_nothing(env.state.db->delete_app_profile(bundle_id.value()));
}

Result<std::string> list_snippets(CommandEnv& env, CommandArgs& /*args*/) {
    return reply_rows(env.state.db->list_snippets());
}

Result<std::string> save_snippet(CommandEnv& env, CommandArgs& args) {
    auto snippet = args.snippet("snippet");
    if (!snippet) {
        return snippet.error();
    }
    const std::int64_t now = read_now(env);
    // The reply carries the id the store answers with, where the other writes here reply with
    // kNullReply.
    auto id = env.state.db->upsert_snippet(snippet.value(), now);
    if (!id) {
        return id.error();
    }
    return json_reply(id.value());
}

Result<std::string> delete_snippet(CommandEnv& env, CommandArgs& args) {
    auto id = args.integer("id");
    if (!id) {
        return id.error();
    }
    return reply_nothing(env.state.db->delete_snippet(id.value()));
}

Result<std::string> list_top_corrections(CommandEnv& env, CommandArgs& args) {
    auto limit = args.integer("limit");
    if (!limit) {
        return limit.error();
    }
    return reply_rows(env.state.db->top_corrections_global(limit.value()));
}

Result<std::string> list_top_vocabulary(CommandEnv& env, CommandArgs& args) {
    auto limit = args.integer("limit");
    if (!limit) {
        return limit.error();
    }
    return reply_rows(env.state.db->top_vocab_combined(limit.value()));
}

Result<std::string> forget_correction(CommandEnv& env, CommandArgs& args) {
    return forget_with(env, args, &Db::forget_correction);
}

Result<std::string> forget_vocabulary(CommandEnv& env, CommandArgs& args) {
    return forget_with(env, args, &Db::forget_vocabulary);
}

Result<std::string> wipe_learning_data(CommandEnv& env, CommandArgs& /*args*/) {
    // The store goes first: if it fails, the audio folder is not touched and the caller gets the
    // error. A folder that cannot be removed afterwards is only logged, so the command still
    // succeeds.
    if (Status wiped = env.state.db->wipe_learning_data(); !wiped) {
        return wiped.error();
    }
    remove_audio_dir(env.state.data_dir);
    return std::string(kNullReply);
}

Result<std::string> usage_window(CommandEnv& env, CommandArgs& args) {
    auto since_days = args.integer("sinceDays");
    if (!since_days) {
        return since_days.error();
    }
    // The day count becomes a time bound here. env.now is handed on as a function, not as a time
    // from read_now.
    return reply_rows(env.state.db->usage_window(since_bound(since_days.value(), env.now)));
}

Result<std::string> daily_buckets(CommandEnv& env, CommandArgs& args) {
    auto days = args.integer("days");
    if (!days) {
        return days.error();
    }
    // The store takes the day count itself, so no bound is worked out here as in usage_window.
    return reply_rows(env.state.db->daily_buckets(days.value()));
}

Result<std::string> app_breakdown(CommandEnv& env, CommandArgs& args) {
    auto since_days = args.integer("sinceDays");
    if (!since_days) {
        return since_days.error();
    }
    // Both arguments must parse before the store is asked. If both are bad, the caller gets the
    // error for sinceDays.
    auto limit = args.integer("limit");
    if (!limit) {
        return limit.error();
    }
    return reply_rows(env.state.db->app_breakdown(since_bound(since_days.value(), env.now), limit.value()));
}

}  // namespace quorvel::shell::bodies
