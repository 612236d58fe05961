// Settings, recording, model and link commands.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "auth/account.hpp"
#include "recorder/recorder.hpp"
#include "shell/command_bodies.hpp"
#include "shell/hotkeys.hpp"

namespace quorvel::shell::bodies {
namespace {

constexpr const char* kHotkeysMustDiffer = "Toggle, push-to-talk, and fix-up hotkeys must all be different";
constexpr const char* kLoginStartupRefused = "Login startup is only supported on Windows right now";
constexpr const char* kUrlRefused = "only http(s) and mailto urls are allowed";
bool uses_capslock(const Settings& s) { return s.push_to_talk_hotkey == kCapsLockHotkey; }

Result<Settings> copy_held(AppState& state) {
    auto held = state.settings.lock();
    if (!held) {
        return held.error();
    }
    return held.value()->clone();
}

// The Caps Lock hook follows the push-to-talk key from one record to the
// other.
void follow_capslock(CommandEnv& env, const Settings& from, const Settings& to) {
    if (!env.hotkeys) {
        return;
    }
    if (uses_capslock(to) && !uses_capslock(from)) {
        env.hotkeys->start_capslock_hook(env.app);
    } else if (uses_capslock(from) && !uses_capslock(to)) {
        env.hotkeys->stop_capslock_hook();
    }
}

// The kept-open microphone follows the device and the pre-warm switch from
// one record to the other.
void follow_microphone(CommandEnv& env, const Settings& from, const Settings& to) {
    if (to.prewarm_microphone && (to.microphone != from.microphone || !from.prewarm_microphone)) {
        if (Status warmed = env.state.recorder.prewarm_audio(to.microphone); !warmed) {
            std::fprintf(stderr, "[quorvel] prewarm after settings change failed: %s\n", warmed.message().c_str());
        }
    } else if (!to.prewarm_microphone && from.prewarm_microphone) {
        // Only an idle microphone is closed at once: a dictation under way
        // keeps its stream, which closes when it is back in Ready.
        if (auto closed = env.state.recorder.tear_down_audio_if_ready(); !closed) {
            std::fprintf(stderr, "[quorvel] closing the microphone after settings change failed: %s\n",
                         closed.message().c_str());
        }
    }
}

// The save's shortcut for the action of a refused one.
const std::string& shortcut_of(const Settings& settings, const std::string& action) {
    return action == "toggle" ? settings.toggle_hotkey
           : action == "push-to-talk" ? settings.push_to_talk_hotkey
                                      : settings.fixup_hotkey;
}

bool same_shortcuts(const Settings& a, const Settings& b) {
    return a.toggle_hotkey == b.toggle_hotkey && a.push_to_talk_hotkey == b.push_to_talk_hotkey &&
           a.fixup_hotkey == b.fixup_hotkey;
}

// The three shortcuts of `from`, written over those of `to`.
void copy_shortcuts(const Settings& from, Settings& to) {
    to.toggle_hotkey = from.toggle_hotkey;
    to.push_to_talk_hotkey = from.push_to_talk_hotkey;
    to.fixup_hotkey = from.fixup_hotkey;
}

KeyLabels key_labels(CommandEnv& env) { return env.key_labels ? env.key_labels() : KeyLabels{}; }

// After the system refused a save's shortcuts, or the file could not take
// them, the previous ones are registered again, each on its own: one that
// was refused before takes no other down.
void register_previous(CommandEnv& env, const Settings& previous) {
    for (const RefusedShortcut& again : env.hotkeys->register_each(env.app, env.state, previous)) {
        std::fprintf(stderr, "[quorvel] could not register the previous %s shortcut again: %s\n",
                     again.action.c_str(), again.reason.c_str());
    }
}

// The save's shortcuts are registered before anything is written, each on
// its own. A shortcut the save changed and the system refuses refuses the
// save's shortcuts: the previous ones are registered again and `next` takes
// them back, so that the file and the held record say what works now and at
// the next start; the save's other settings stay in `next`. A shortcut the
// save left as it was and another program still holds stays out of the
// registered record without a word (the user was told at start-up), and
// comes back once the other program has let go. Answers the refusal, in
// the words of the user's keyboard.
Status register_saved_shortcuts(CommandEnv& env, const Settings& previous, Settings& next) {
    for (const RefusedShortcut& refused : env.hotkeys->register_each(env.app, env.state, next)) {
        if (refused.accelerator == shortcut_of(previous, refused.action)) {
            continue;
        }
        const Settings attempted = next.clone();
        copy_shortcuts(previous, next);
        follow_capslock(env, attempted, next);
        register_previous(env, next);
        return make_error(refused_shortcut_message(refused, key_labels(env)));
    }
    return ok_status();
}

// What save_settings does; a failure is the command's reply.
Result<std::string> save_settings_record(CommandEnv& env, CommandArgs& args) {
    auto read = args.settings("settings");
    if (!read) {
        return read.error();
    }
    Settings next = std::move(read).value();

    if (next.toggle_hotkey == next.push_to_talk_hotkey || next.toggle_hotkey == next.fixup_hotkey ||
        next.push_to_talk_hotkey == next.fixup_hotkey) {
        return make_error(kHotkeysMustDiffer);
    }

    auto previous = copy_held(env.state);
    if (!previous) {
        return previous.error();
    }

    follow_capslock(env, previous.value(), next);
    follow_microphone(env, previous.value(), next);

    if (next.login_startup) {
        return make_error(kLoginStartupRefused);
    }

    // Registered first, so that the file is written once, with what is
    // registered.
    Status registered = ok_status();
    if (env.hotkeys) {
        registered = register_saved_shortcuts(env, previous.value(), next);
    }

    // Only sign-in and sign-out write the account. Its tokens are the held
    // ones, so a credential store out of reach does not stop this save: the
    // file is written and the failure logged. They go to the store before
    // the settings lock is taken: the store answers over D-Bus, and a
    // dictation's start copies the settings meanwhile. Unchanged tokens are
    // only looked for there, which never asks the user to unlock anything.
    auth::copy_account(previous.value(), next);
    Result<TokensForFile> left = store_settings_tokens(env.state, next, TokenWrite::BestEffort);
    Status saved = ok_status();
    bool account_changed = false;
    {
        auto held = env.state.settings.lock();
        if (!held) {
            saved = held.error();
        } else {
            if (!auth::same_account(**held, next)) {
                // A sign-in or sign-out came in between: the save takes its
                // account. A sign-in stored its tokens before it took the
                // account, and a sign-out's are none, so the file keeps no
                // token. This save's store of the earlier tokens may have
                // come after theirs: the held ones are stored again below.
                auth::copy_account(**held, next);
                left = TokensForFile{};
                account_changed = true;
            }
            saved = left ? write_settings_file(env.state, next, left.value()) : Status(left.error());
            if (saved) {
                **held = std::move(next);
            }
        }
    }
    if (account_changed) {
        if (Status started = env.state.tokens.start_storing_held(); !started) {
            std::fprintf(stderr, "[quorvel] Could not store the sign-in tokens: %s\n", started.message().c_str());
        }
    }
    if (!saved) {
        // Nothing of the record that could not be written takes effect: the
        // hook, the microphone and the shortcuts go back to what the held
        // record says.
        follow_capslock(env, next, previous.value());
        follow_microphone(env, next, previous.value());
        if (env.hotkeys && !same_shortcuts(next, previous.value())) {
            register_previous(env, previous.value());
        }
        return saved.error();
    }
    if (!registered) {
        return registered.error();
    }
    return std::string(kNullReply);
}

}  // namespace

Result<std::string> get_settings(CommandEnv& env, CommandArgs& /*args*/) {
    auto copy = copy_held(env.state);
    if (!copy) {
        return copy.error();
    }
    copy->id_token.clear();
    copy->refresh_token.clear();
    return settings_reply_json(copy.value());
}

// A save that fails says why on standard error too: the page shows it only
// to a user who is looking.
Result<std::string> save_settings(CommandEnv& env, CommandArgs& args) {
    Result<std::string> reply = save_settings_record(env, args);
    if (!reply) {
        std::fprintf(stderr, "[quorvel] Settings save failed: %s\n", reply.message().c_str());
    }
    return reply;
}

Result<std::string> set_hotkey_capture_active(CommandEnv& env, CommandArgs& args) {
    auto active = args.boolean("active");
    if (!active) {
        return active.error();
    }
    {
        auto flag = env.state.hotkey_capture_active.lock();
        if (!flag) {
            return flag.error();
        }
        **flag = active.value();
    }
    if (env.hotkeys) {
        env.hotkeys->set_capture_active(env.app, active.value());
    }
    return std::string(kNullReply);
}

Result<std::string> get_shortcut_status(CommandEnv& env, CommandArgs& /*args*/) {
    nlohmann::ordered_json unavailable = nlohmann::ordered_json::array();
    if (env.hotkeys) {
        const KeyLabels labels = key_labels(env);
        for (const RefusedShortcut& refused : env.hotkeys->unavailable_shortcuts(env.state)) {
            unavailable.push_back({{"action", refused.action},
                                   {"accelerator", refused.accelerator},
                                   {"message", refused_shortcut_message(refused, labels)}});
        }
    }
    return json_reply(unavailable);
}

Result<std::string> get_recording_state(CommandEnv& env, CommandArgs& /*args*/) {
    auto current = env.state.recorder.get_state();
    if (!current) {
        return current.error();
    }
    return json_reply(to_json_value(current.value()));
}

Result<std::string> check_model_downloaded(CommandEnv& /*env*/, CommandArgs& args) {
    auto size = args.text("modelSize");
    if (!size) {
        return size.error();
    }
    return std::string("true");
}

Result<std::string> resolved_model_dir(CommandEnv& env, CommandArgs& /*args*/) {
    auto copy = copy_held(env.state);
    if (!copy) {
        return copy.error();
    }
    // The JSON writer turns bytes that are not UTF-8 into U+FFFD.
    return json_reply(model_storage_dir(copy.value(), env.state).string());
}

Result<std::string> download_model(CommandEnv& /*env*/, CommandArgs& args) {
    auto size = args.text("modelSize");
    if (!size) {
        return size.error();
    }
    return std::string(kNullReply);
}

Result<std::string> list_microphones(CommandEnv& env, CommandArgs& /*args*/) {
    std::vector<MicDevice> devices;
    if (env.microphones) {
        devices = env.microphones();
    }
    return json_reply(to_json_value(devices));
}

Result<std::string> toggle_recording(CommandEnv& env, CommandArgs& /*args*/) {
    auto outcome = do_toggle_recording(env.app, env.state);
    if (!outcome) {
        return outcome.error();
    }
    return json_reply(outcome.value());
}

Result<std::string> open_external(CommandEnv& env, CommandArgs& args) {
    auto url = args.text("url");
    if (!url) {
        return url.error();
    }
    const std::string& address = url.value();
    const bool allowed =
        address.starts_with("https://") || address.starts_with("http://") || address.starts_with("mailto:");
    if (!allowed) {
        return make_error(kUrlRefused);
    }
    if (!env.opener) {
        return make_error("no way to open links in this build");
    }
    if (Status opened = env.opener->open(address); !opened) {
        return opened.error();
    }
    return std::string(kNullReply);
}

}  // namespace quorvel::shell::bodies
