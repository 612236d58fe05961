// Account commands: the sign-in status, a Google sign-in, and signing out.
// Sign-in and sign-out are the only writers of the account fields; both
// write the settings file while holding the settings lock, and hand the
// tokens to the credential store without it.
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "analytics.hpp"
#include "app_state.hpp"
#include "auth/account.hpp"
#include "auth/signin.hpp"
#include "shell/command_bodies.hpp"

namespace quorvel::shell::bodies {
namespace {

using SigninOutcome = Result<auth::SigninPatch>;

// Runs the flow on a detached worker thread that answers through a one-shot
// channel, and waits for the answer. A worker that ends without answering
// closes the channel.
Result<SigninOutcome> run_signin_worker(const std::function<SigninOutcome()>& run_signin) {
    auto channel = std::make_shared<std::promise<SigninOutcome>>();
    std::future<SigninOutcome> answer = channel->get_future();
    try {
        std::thread([channel = std::move(channel), run_signin]() mutable {
            try {
                channel->set_value(run_signin());
            } catch (...) {
                // The flow failed without an answer: the channel closes below.
            }
            channel.reset();
        }).detach();
    } catch (const std::system_error& e) {
        return make_error(std::string("cannot start the sign-in worker: ") + e.what());
    }
    try {
        return SigninOutcome(answer.get());
    } catch (const std::future_error&) {
        return make_error("signin worker dropped: channel closed");
    }
}

// Hands the profile update and then the sign-up event to the analytics
// senders. A sender thread that cannot be started loses its request; the
// sign-in itself stands.
void report_sign_up(const auth::SigninStatus& status) noexcept {
    if (!status.email || !status.google_sub) {
        return;
    }
    try {
        nlohmann::ordered_json profile = nlohmann::ordered_json::object();
        profile["$email"] = *status.email;
        if (status.name) {
            profile["$name"] = *status.name;
        }
        if (status.given_name) {
            profile["first_name"] = *status.given_name;
        }
        analytics::people_set(*status.google_sub, std::move(profile));
    } catch (...) {
    }
    try {
        nlohmann::ordered_json properties = nlohmann::ordered_json::object();
        properties["sign_up_method"] = "google";
        properties["email"] = *status.email;
        analytics::track("sign_up_completed", *status.google_sub, std::move(properties));
    } catch (...) {
    }
}

// Stores the tokens of `patch` and then, under the settings lock, takes its
// account into the record and writes the file; `status` is the record's then.
// The tokens go to the credential store before the settings lock is taken:
// a locked keyring asks the user to unlock it for the write, and a
// dictation's start copies the settings meanwhile. Both steps come in one
// turn of the token writes, so that a sign-out's removal of the held tokens
// comes wholly before or after them.
Status take_signed_in_account(CommandEnv& env, const auth::SigninPatch& patch, auth::SigninStatus& status) {
    const std::unique_lock<std::mutex> order = env.state.tokens.take_turn();
    Settings signed_in;
    {
        auto held = env.state.settings.lock();
        if (!held) {
            return held.error();
        }
        signed_in = (*held)->clone();
    }
    auth::apply_patch(signed_in, patch);
    Result<TokensForFile> stored = store_settings_tokens(env.state, signed_in, TokenWrite::Required);
    if (!stored) {
        std::fprintf(stderr, "[quorvel] Settings save failed: %s\n", stored.message().c_str());
        return make_error("save settings: " + stored.message());
    }

    {
        auto held = env.state.settings.lock();
        if (!held) {
            return held.error();
        }
        // The held record takes the account only once it is saved: a save
        // that fails leaves it as it was.
        Settings next = (*held)->clone();
        auth::apply_patch(next, patch);
        if (Status saved = write_settings_file(env.state, next, stored.value()); !saved) {
            std::fprintf(stderr, "[quorvel] Settings save failed: %s\n", saved.message().c_str());
            return make_error("save settings: " + saved.message());
        }
        **held = std::move(next);
        status = auth::current_status(**held);
        report_sign_up(status);
    }
    return ok_status();
}

}  // namespace

Result<std::string> signin_status(CommandEnv& env, CommandArgs& /*args*/) {
    auth::SigninStatus status;
    {
        auto held = env.state.settings.lock();
        if (!held) {
            return held.error();
        }
        status = auth::current_status(**held);
    }
    return json_reply(auth::to_json_value(status));
}

Result<std::string> start_google_signin(CommandEnv& env, CommandArgs& /*args*/) {
    if (!env.run_signin) {
        return make_error(auth::kSigninNotConfigured);
    }
    auto outcome = run_signin_worker(env.run_signin);
    if (!outcome) {
        return outcome.error();
    }
    if (!outcome.value()) {
        return outcome.value().error();
    }
    const auth::SigninPatch& patch = outcome.value().value();

    auth::SigninStatus status;
    if (Status taken = take_signed_in_account(env, patch, status); !taken) {
        return taken.error();
    }
    // A save that copied the record before the account arrived, and wrote
    // the file after, may have handed the store the earlier account's tokens
    // (or removed these) in between, unseen by it: the held ones are stored
    // once more. Mostly that only finds them there.
    env.state.tokens.store_held();
    return json_reply(auth::to_json_value(status));
}

// The account leaves the record and the file under the settings lock; its
// tokens leave the credential store afterwards, on a task of their own:
// this command answers on the main thread, which never waits for the store.
Result<std::string> sign_out(CommandEnv& env, CommandArgs& /*args*/) {
    Status saved = ok_status();
    {
        auto held = env.state.settings.lock();
        if (!held) {
            return held.error();
        }
        auth::clear_account(**held);
        saved = write_settings_file(env.state, **held, TokensForFile{});
    }
    // Also when the file could not be written: the record is signed out.
    if (Status started = env.state.tokens.start_storing_held(); !started) {
        std::fprintf(stderr, "[quorvel] Could not remove the sign-in tokens from the credential store: %s\n",
                     started.message().c_str());
    }
    if (!saved) {
        std::fprintf(stderr, "[quorvel] Settings save failed: %s\n", saved.message().c_str());
        return make_error("save settings: " + saved.message());
    }
    return std::string(kNullReply);
}

}  // namespace quorvel::shell::bodies
