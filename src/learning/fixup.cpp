/*
 * Turns a selection into one of three answers: nothing selected, no similar dictation, or a match.
 * start_fixup reads the frontmost application, captures the selection through run_capture_job,
 * trims it and searches the store. Failures return early as errors, while an empty selection or a
 * missing match is an ordinary answer. to_json_value renders such an answer as JSON.
 */
#include "learning/fixup.hpp"

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "db/json.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

constexpr double kMinRatio = 0.6;
constexpr std::int64_t kWindowSeconds = 30 * 60;
constexpr std::int64_t kCandidateLimit = 50;

// What the capture job hands back: the capture's own answer, or why the job
// itself did not complete.
struct CaptureOutcome {
    // Set whenever the capture returned, even with an error of its own; empty when it threw or its
    // thread never started. `failure` has meaning only in the empty case.
    std::optional<Result<CapturedSelection>> answer;
    std::string failure;
};

// Runs `capture` on a thread of its own and waits for it. Nothing thrown in
// the job leaves that thread.
CaptureOutcome run_capture_job(const CaptureSelectionFn& capture) {
    try {
        // Holding `capture` by reference works because job.get() waits for the thread before this
        // function returns. An empty std::function throws std::bad_function_call when called,
        // which also ends up in `failure`.
        auto job = std::async(std::launch::async, [&capture]() noexcept {
            CaptureOutcome outcome;
            try {
                outcome.answer.emplace(capture());
            } catch (const std::exception& e) {
                outcome.failure = e.what();
            } catch (...) {
                outcome.failure = "the selection capture stopped with an unknown failure";
            }
            return outcome;
        });
        return job.get();
    } catch (const std::exception& e) {  // the thread could not be started
        return CaptureOutcome{std::nullopt, e.what()};
    }
}

}  // namespace

nlohmann::ordered_json to_json_value(const FixupStart& start) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    std::visit(
        [&o](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The last branch is reached by elimination, so a new FixupStart alternative needs its
            // own test here.
            if constexpr (std::is_same_v<T, FixupNoSelection>) {
                o["kind"] = "no-selection";
                if (v.reason) {
                    o["reason"] = *v.reason;
                }
            } else if constexpr (std::is_same_v<T, FixupNoMatch>) {
                o["kind"] = "no-match";
                o["selection"] = v.selection;
            } else {
                o["kind"] = "match";
                o["transcription"] = to_json_value(v.transcription);
                o["selection"] = v.selection;
            }
        },
        start);
    return o;
}

Result<FixupStart> start_fixup(Db& db, const CurrentContextFn& current_context,
                               const CaptureSelectionFn& capture_selection) {
    // The frontmost application is read before anything is copied.
    std::optional<std::string> app;
    if (current_context) {
        if (auto context = current_context()) {
            app = std::move(context->key);
        }
    }

    CaptureOutcome outcome = run_capture_job(capture_selection);
    if (!outcome.answer) {
        return make_error("copy join: " + outcome.failure);
    }
    Result<CapturedSelection>& captured = *outcome.answer;
    if (!captured) {
        return captured.error();
    }
    // Tested before the text, so a held key gives its reason rather than the bare answer for an
    // empty selection.
    if (captured->keys_held) {
        return FixupStart{FixupNoSelection{kKeysHeldNoSelection}};
    }
    const std::optional<std::string>& raw = captured->text;
    if (!raw || text::trim(*raw).empty()) {
        return FixupStart{FixupNoSelection{}};
    }
    std::string selection(text::trim(*raw));

    const std::int64_t since = now() - kWindowSeconds;
    auto found = db.find_recent_match(selection, app, kMinRatio, since, kCandidateLimit);
    if (!found) {
        return found.error();
    }
    // Two layers: the Result carries a store error, and the optional inside it is empty when
    // nothing was similar enough.
    if (!found.value()) {
        return FixupStart{FixupNoMatch{std::move(selection)}};
    }
    return FixupStart{FixupMatch{std::move(*found.value()), std::move(selection)}};
}

}  // namespace quorvel
