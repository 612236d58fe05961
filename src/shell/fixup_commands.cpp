// Fix-up hand-off commands: the pending request, a fix-up started by a page,
// and the user's corrected version.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "learning/apply.hpp"
#include "learning/fixup.hpp"
#include "recorder/pipeline.hpp"
#include "shell/command_bodies.hpp"
#include "shell/fixup_start.hpp"

namespace quorvel::shell::bodies {

// Hands a pending fix-up out once: the exchange empties the slot, so a second call gets the null
// reply until another fix-up is stored.
Result<std::string> take_pending_fixup(CommandEnv& env, CommandArgs& /*args*/) {
    std::optional<FixupStart> taken;
    {
        auto slot = env.state.pending_fixup.lock();
        if (!slot) {
            return slot.error();
        }
        // Taken in one step under the lock, so two callers cannot receive the same request; the
        // JSON is built after the lock is released.
        taken = std::exchange(**slot, std::nullopt);
    }
    if (!taken) {
        return std::string(kNullReply);
    }
    return json_reply(to_json_value(*taken));
}

// The result goes straight back to the caller and the pending slot stays untouched, unlike a
// fix-up started by the hotkey.
Result<std::string> start_fixup(CommandEnv& env, CommandArgs& /*args*/) {
    auto started = start_fixup_on_desktop(env.state);
    if (!started) {
        return started.error();
    }
    return json_reply(to_json_value(started.value()));
}

Result<std::string> save_correction(CommandEnv& env, CommandArgs& args) {
    auto transcription_id = args.integer("transcriptionId");
    if (!transcription_id) {
        return transcription_id.error();
    }
    auto final_text = args.text("finalText");
    if (!final_text) {
        return final_text.error();
    }
    auto cleaned_text = args.text("cleanedText");
    if (!cleaned_text) {
        return cleaned_text.error();
    }
    auto app = args.optional_text("appBundleId");
    if (!app) {
        return app.error();
    }
    // An environment without a clock records the time as 0.
    const std::int64_t now = env.now ? env.now() : 0;
    auto recorded = apply_correction_pairs(*env.state.db, transcription_id.value(), cleaned_text.value(),
                                           final_text.value(), app.value(), now, "manual");
    if (!recorded) {
        return recorded.error();
    }
    // The event is sent only for a result above 0, while the reply carries the number even when it
    // is 0.
    if (recorded.value() > 0) {
        emit_ignoring_failure(env, kLearningChangedEvent, recorded.value());
    }
    return json_reply(recorded.value());
}

}  // namespace quorvel::shell::bodies
