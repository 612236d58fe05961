/*
 * Turns global shortcuts and the Caps Lock key into recorder and fix-up actions, and words the
 * messages for shortcuts the system refuses. Registration passes the settings' combinations to the
 * shortcut service and notes in the application state which ones it holds. When a key fires, the
 * handler checks that no shortcut capture is running and starts a named task, so the recording
 * work does not run inside the handler. During a capture the combinations are let go while the
 * record stays, and the record is what brings them back afterwards. Refusal reasons are kept
 * apart, for later display.
 */
#include "shell/hotkeys.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "app_state.hpp"
#include "recorder/recorder.hpp"
#include "recorder/start_report.hpp"
#include "runtime.hpp"
#include "shell/fixup_start.hpp"

namespace quorvel::shell {
namespace {

using platform::ShortcutState;

void out_line(const std::string& line) {
    // The flush makes each line appear at once even when stdout is a pipe or a file, where it is
    // normally buffered in blocks.
    std::printf("[quorvel] %s\n", line.c_str());
    std::fflush(stdout);
}

void err_line(const std::string& line) { std::fprintf(stderr, "[quorvel] %s\n", line.c_str()); }

// Ends the process. Callers use it when a lock or the recorder state cannot be read, and because
// it does not return they may use the value right after the check.
[[noreturn]] void internal_error(const std::string& what) {
    std::fprintf(stderr, "[quorvel] internal error: %s\n", what.c_str());
    std::abort();
}

RecordingState recorder_state(AppState& state) {
    auto current = state.recorder.get_state();
    if (!current) {
        internal_error(current.message());
    }
    return *current;
}

// Returns a copy so that the settings lock is released before the caller starts slow work such as
// recording or transcription.
Settings settings_copy(AppState& state) {
    auto held = state.settings.lock();
    if (!held) {
        internal_error(held.message());
    }
    return (*held)->clone();
}

// The settings for a recording held down by a key: the voice-activity
// auto-stop does not watch it.
Settings held_key_settings(AppState& state) {
    Settings copy = settings_copy(state);
    copy.vad_silence_ms = 0;
    return copy;
}

enum class Which { Toggle, PushToTalk, Fixup };

// These strings are also half of the key in refusals_ and the action reported in RefusedShortcut,
// so a changed word shows up in user messages as well as in the logs.
const char* action_name(Which which) {
    return which == Which::Toggle ? "toggle" : which == Which::PushToTalk ? "push-to-talk" : "fix-up";
}

// Must be owned by a shared_ptr: the shortcut handlers get their weak pointer from weak_from_this,
// which would be empty otherwise and leave every handler doing nothing.
class Hotkeys final : public HotkeyControl, public std::enable_shared_from_this<Hotkeys> {
public:
    Hotkeys(AppState& state, HotkeyServices services)
        : state_(state),
          services_(std::move(services)),
          hook_(services_.make_caps_lock_tap, services_.caps_lock_timer) {
        // Without a spawner from the caller, tasks go to the runtime; the wrapper reduces its
        // result to whether the task started.
        if (!services_.spawn) {
            services_.spawn = [](std::string name, std::function<void()> task) {
                return runtime::spawn(std::move(name), std::move(task)).ok();
            };
        }
    }

    // Replaces all registrations from the current settings. Toggle and push-to-talk succeed
    // together or the previous set is put back and the error returned; a refused fix-up shortcut
    // is only logged. The record's lock is held throughout, so nobody reads a half-changed record.
    Status register_hotkeys(const AppHandlePtr& app, AppState& state) override {
        const Settings settings = settings_copy(state);
        auto held = state.registered_hotkeys.lock();
        if (!held) {
            internal_error(held.message());
        }
        RegisteredHotkeys& registered = **held;
        // Copied before the loop below empties the fields, since roll_back needs the old
        // combinations.
        const RegisteredHotkeys previous = registered;

        // All old combinations are released before any new one is requested. That lets two actions
        // swap: toggle F5 and push-to-talk F6 can become F6 and F5 without meeting their own
        // earlier registrations.
        for (std::optional<std::string>* field : {&registered.toggle, &registered.push_to_talk, &registered.fixup}) {
            std::optional<std::string> accelerator = std::exchange(*field, std::nullopt);
            if (accelerator) {
                (void)services_.shortcuts->unregister_shortcut(*accelerator);
            }
        }

        if (Status toggle = register_one(app, Which::Toggle, settings.toggle_hotkey); !toggle) {
            roll_back(app, registered, previous);
            return toggle;
        }
        if (Status ptt = register_one(app, Which::PushToTalk, settings.push_to_talk_hotkey); !ptt) {
            (void)services_.shortcuts->unregister_shortcut(settings.toggle_hotkey);
            // The new toggle combination was released just above because the record does not list
            // it yet; roll_back works from the previous record and would leave it registered.
            roll_back(app, registered, previous);
            return ptt;
        }
        // An empty fix-up shortcut means the action has none. Here and after a refusal the field
        // stays empty, as the loop above left it.
        if (!settings.fixup_hotkey.empty()) {
            if (Status fixup = register_one(app, Which::Fixup, settings.fixup_hotkey); fixup) {
                registered.fixup = settings.fixup_hotkey;
            } else {
                err_line("Failed to register fix-up hotkey '" + settings.fixup_hotkey + "': " + fixup.message());
            }
        }
        registered.toggle = settings.toggle_hotkey;
        registered.push_to_talk = settings.push_to_talk_hotkey;
        // Registering during a capture still tells whether the system accepts the combinations.
        // They are then released again, and the record written above lets the end of the capture
        // take them back.
        if (capturing_) {
            let_go(registered);
        }
        return ok_status();
    }

    // Unlike register_hotkeys, each action stands alone: a refusal leaves its field empty and
    // joins the returned list, the other actions go on, and nothing is rolled back.
    std::vector<RefusedShortcut> register_each(const AppHandlePtr& app, AppState& state,
                                               const Settings& settings) override {
        auto held = state.registered_hotkeys.lock();
        if (!held) {
            internal_error(held.message());
        }
        RegisteredHotkeys& registered = **held;
        for (std::optional<std::string>* field : {&registered.toggle, &registered.push_to_talk, &registered.fixup}) {
            std::optional<std::string> accelerator = std::exchange(*field, std::nullopt);
            if (accelerator) {
                (void)services_.shortcuts->unregister_shortcut(*accelerator);
            }
        }
        const std::tuple<std::optional<std::string>*, Which, const std::string&> wanted[] = {
            {&registered.toggle, Which::Toggle, settings.toggle_hotkey},
            {&registered.push_to_talk, Which::PushToTalk, settings.push_to_talk_hotkey},
            {&registered.fixup, Which::Fixup, settings.fixup_hotkey},
        };
        std::vector<RefusedShortcut> refused;
        for (const auto& [field, which, accelerator] : wanted) {
            // Only the fix-up action may go without a shortcut; an empty toggle or push-to-talk is
            // still passed on to registration.
            if (which == Which::Fixup && accelerator.empty()) {
                continue;
            }
            if (Status done = register_with_service(app, which, accelerator); done) {
                *field = accelerator;
            } else {
                err_line(std::string("Failed to register ") + action_name(which) + " hotkey '" + accelerator +
                         "': " + done.message());
                // Carries the service's own message without the logged prefix, because the notice
                // functions below build their sentence from it.
                refused.push_back({action_name(which), accelerator, done.message()});
            }
        }
        if (capturing_) {
            let_go(registered);
        }
        return refused;
    }

    // Lists configured shortcuts that are not in force and have a known refusal. With fix-up set
    // to F6, an empty fix-up field in the record and a stored refusal for F6, fix-up is listed; a
    // toggle recorded as F5 and configured as F5 is skipped.
    std::vector<RefusedShortcut> unavailable_shortcuts(AppState& state) override {
        const Settings settings = settings_copy(state);
        RegisteredHotkeys registered;
        {
            auto held = state.registered_hotkeys.lock();
            if (!held) {
                internal_error(held.message());
            }
            // Copied so that this lock is released before refusals_mu_ is taken; the two are not
            // held together here.
            registered = **held;
        }
        const std::tuple<const std::optional<std::string>&, Which, const std::string&> shortcuts[] = {
            {registered.toggle, Which::Toggle, settings.toggle_hotkey},
            {registered.push_to_talk, Which::PushToTalk, settings.push_to_talk_hotkey},
            {registered.fixup, Which::Fixup, settings.fixup_hotkey},
        };
        std::vector<RefusedShortcut> unavailable;
        std::lock_guard<std::mutex> g(refusals_mu_);
        for (const auto& [field, which, accelerator] : shortcuts) {
            // An empty optional does not equal any string, so an unregistered action passes on to
            // the refusal lookup.
            if ((which == Which::Fixup && accelerator.empty()) || field == accelerator) {
                continue;
            }
            // One not tried yet (before start-up registered them) has no
            // reason to show.
            if (const auto refusal = refusals_.find({action_name(which), accelerator}); refusal != refusals_.end()) {
                unavailable.push_back({action_name(which), accelerator, refusal->second});
            }
        }
        return unavailable;
    }

    void start_capslock_hook(const AppHandlePtr& app) override {
        // The wish is stored even during a capture, when the hook does not start;
        // set_capture_active starts it once the capture ends.
        hook_wanted_ = true;
        if (!capturing_) {
            hook_.start(app);
        }
    }
    void stop_capslock_hook() override {
        hook_wanted_ = false;
        hook_.stop();
    }

    // Suspends the shortcuts while the user is pressing keys to choose a new one, and restores
    // them afterwards. Repeating the current value does nothing, so the combinations are not
    // released or registered twice.
    void set_capture_active(const AppHandlePtr& app, bool active) override {
        if (active == capturing_) {
            return;
        }
        capturing_ = active;
        auto held = state_.registered_hotkeys.lock();
        if (!held) {
            internal_error(held.message());
        }
        RegisteredHotkeys& registered = **held;
        if (active) {
            let_go(registered);
            // Stops the hook but leaves hook_wanted_ set, which is how the end of the capture
            // knows to start it again.
            if (hook_wanted_) {
                hook_.stop();
            }
            return;
        }
        take_again(app, registered);
        if (hook_wanted_) {
            hook_.start(app);
        }
    }

    void start_auto_stop_task(const AppHandlePtr& app) override {
        // The task shares ownership of the application handle but holds the state by reference, so
        // the AppState must outlive every task started here.
        spawn("auto-stop", [app, &state = state_] {
            // The recording may have ended between the request and the moment this task runs.
            if (recorder_state(state) != RecordingState::Recording) {
                return;
            }
            auto outcome = do_auto_stop_recording(app, state);
            if (outcome) {
                out_line("VAD auto-stop: " + *outcome);
            } else {
                err_line("VAD auto-stop error: " + outcome.message());
            }
        });
    }

    void start_capslock_press_task(const AppHandlePtr& app) override {
        spawn("capslock-press", [app, &state = state_] {
            const RecordingState current = recorder_state(state);
            out_line("CapsLock press listener fired (recorder state: " +
                     std::string(recording_state_name(current)) + ")");
            // Only a Ready recorder starts. A press during transcription is also reported to the
            // user, since nothing would seem to happen; in other states it is just logged.
            if (current != RecordingState::Ready) {
                err_line("CapsLock press: recorder not Ready, skipping start");
                if (current == RecordingState::Transcribing) {
                    report_start_failure(app.get(), kStillTranscribing);
                }
                return;
            }
            // One copy of the settings serves both the recording and the model folder, so a change
            // made meanwhile cannot mix old and new values.
            const Settings settings = held_key_settings(state);
            if (Status started = state.recorder.start_recording(app, settings, model_storage_dir(settings, state));
                !started) {
                err_line("CapsLock start_recording: " + started.message());
                report_start_failure(app.get(), started.message());
            }
        });
    }

    void start_capslock_release_task(const AppHandlePtr& app) override {
        spawn("capslock-release", [app, &state = state_] {
            stop_held_recording(app, state, "CapsLock transcription: ", "CapsLock stop_and_transcribe: ");
        });
    }

private:
    // Common end of a held recording, for push-to-talk and Caps Lock. A release with no recording
    // running does nothing, as after a press whose start was refused. The two texts are log
    // prefixes.
    static void stop_held_recording(const AppHandlePtr& app, AppState& state, const std::string& done,
                                    const std::string& failed) {
        if (recorder_state(state) != RecordingState::Recording) {
            return;
        }
        const Settings settings = settings_copy(state);
        auto text =
            state.recorder.stop_and_transcribe(app, settings, state.data_dir, model_storage_dir(settings, state));
        if (text) {
            out_line(done + *text);
        } else {
            err_line(failed + text.message());
        }
    }

    void spawn(const std::string& name, std::function<void()> task) {
        // A task that cannot start is logged and dropped; it is not tried again.
        if (!services_.spawn(name, std::move(task))) {
            err_line("could not start the " + name + " task");
        }
    }

    // Adds the action's name to the error for the caller, while refusals_ keeps the bare reason.
    Status register_one(const AppHandlePtr& app, Which which, const std::string& accelerator) {
        Status registered = register_with_service(app, which, accelerator);
        if (!registered) {
            return make_error(std::string("Failed to register ") + action_name(which) +
                              " hotkey: " + registered.message());
        }
        return ok_status();
    }

    // The service's own answer, kept as the reason while it refuses the
    // shortcut.
    Status register_with_service(const AppHandlePtr& app, Which which, const std::string& accelerator) {
        Status done = which == Which::PushToTalk && accelerator == kCapsLockHotkey
                          ? ok_status()  // the Caps Lock hook serves it
                          : services_.shortcuts->register_shortcut(accelerator, handler(app, which));
        // Taken after the service has answered, so the mutex is not held during that call. A
        // success erases an earlier refusal of the same pair, which keeps unavailable_shortcuts
        // from showing an outdated reason.
        std::lock_guard<std::mutex> g(refusals_mu_);
        if (done) {
            refusals_.erase({action_name(which), accelerator});
        } else {
            refusals_[{action_name(which), accelerator}] = done.message();
        }
        return done;
    }

    // The previous registrations come back each on its own; one that the
    // system now refuses (another program took it meanwhile) is logged and
    // left out of the record, which then says what is registered.
    void roll_back(const AppHandlePtr& app, RegisteredHotkeys& registered, const RegisteredHotkeys& previous) {
        // Restored first because take_again reads the record to know what to register, and then
        // clears the fields that are refused.
        registered = previous;
        if (capturing_) {
            return;  // they were let go for the capture and stay so
        }
        take_again(app, registered, " (putting the previous shortcuts back)");
    }

    // The service lets go of every registered combination; the record stays.
    void let_go(const RegisteredHotkeys& registered) {
        for (const std::optional<std::string>* field :
             {&registered.toggle, &registered.push_to_talk, &registered.fixup}) {
            // Caps Lock is skipped because as push-to-talk it is served by the hook and was not
            // registered with the service.
            if (*field && **field != kCapsLockHotkey) {
                (void)services_.shortcuts->unregister_shortcut(**field);
            }
        }
    }

    // After a capture: each recorded combination is registered again. One
    // that the system now refuses (another program took it meanwhile) is
    // logged and dropped from the record, which then says what is registered.
    void take_again(const AppHandlePtr& app, RegisteredHotkeys& registered,
                    const char* when = " (after the shortcut capture)") {
        const std::pair<std::optional<std::string>*, Which> fields[] = {
            {&registered.toggle, Which::Toggle},
            {&registered.push_to_talk, Which::PushToTalk},
            {&registered.fixup, Which::Fixup},
        };
        for (const auto& [field, which] : fields) {
            if (!*field) {
                continue;
            }
            // Passes through the same path as a first registration, so a refusal here is also
            // remembered for unavailable_shortcuts.
            if (Status again = register_one(app, which, **field); !again) {
                err_line(again.message() + when);
                field->reset();
            }
        }
    }

    // Reads the locked flag in the application state and not capturing_, which belongs to the main
    // thread, so handlers can call this from another thread.
    bool capture_active() {
        auto flag = state_.hotkey_capture_active.lock();
        if (!flag) {
            internal_error(flag.message());
        }
        return **flag;
    }

    // The handlers hold the application and this object weakly: both own
    // the service that holds the handlers.
    platform::ShortcutHandler handler(const AppHandlePtr& app, Which which) {
        std::weak_ptr<AppHandle> weak_app = app;
        std::weak_ptr<Hotkeys> weak_self = weak_from_this();
        return [weak_app, weak_self, which](ShortcutState event) {
            auto self = weak_self.lock();
            auto app_handle = weak_app.lock();
            // Both owners must still exist, and the strong pointers keep them alive for the length
            // of the call. A key that fires during a capture is ignored, even if it was delivered
            // before the service let go of it.
            if (!self || !app_handle || self->capture_active()) {
                return;
            }
            self->on_shortcut(app_handle, which, event);
        };
    }

    // Toggle and fix-up act on the press alone, so releasing the key does not trigger them a
    // second time. Push-to-talk uses both ends: the press starts a recording and the release stops
    // it.
    void on_shortcut(const AppHandlePtr& app, Which which, ShortcutState event) {
        AppState& state = state_;
        switch (which) {
        case Which::Toggle:
            if (event == ShortcutState::Pressed) {
                spawn("toggle-hotkey", [app, &state] {
                    auto outcome = do_toggle_recording(app, state);
                    if (outcome) {
                        out_line("Toggle result: " + *outcome);
                    } else {
                        err_line("Toggle error: " + outcome.message());
                    }
                });
            }
            break;
        case Which::PushToTalk:
            if (event == ShortcutState::Pressed) {
                spawn("ptt-press", [app, &state] { push_to_talk_pressed(app, state); });
            } else {
                spawn("ptt-release", [app, &state] {
                    stop_held_recording(app, state, "Transcription: ", "Transcription error: ");
                });
            }
            break;
        case Which::Fixup:
            if (event == ShortcutState::Pressed) {
                // This task calls a member function, so it holds the object itself; the other
                // tasks use free or static functions and need only the application and the state.
                auto self = shared_from_this();
                spawn("fixup-hotkey", [self, app] { self->fixup_pressed(app); });
            }
            break;
        }
    }

    // The hold-to-record start, with the same state check as the Caps Lock press. The state is
    // read in the task, so it reflects the moment the task runs and not the moment of the key
    // press.
    static void push_to_talk_pressed(const AppHandlePtr& app, AppState& state) {
        const RecordingState current = recorder_state(state);
        out_line("PTT pressed, current state: " + std::string(recording_state_name(current)));
        if (current != RecordingState::Ready) {
            if (current == RecordingState::Transcribing) {
                report_start_failure(app.get(), kStillTranscribing);
            }
            return;
        }
        const Settings settings = held_key_settings(state);
        if (Status started = state.recorder.start_recording(app, settings, model_storage_dir(settings, state));
            started) {
            out_line("Recording started");
        } else {
            err_line("Start recording error: " + started.message());
            report_start_failure(app.get(), started.message());
        }
    }

    // Runs the fix-up on the frontmost application, stores the result, brings the window forward
    // and then emits the event. A failure in the first step ends here, leaving an earlier pending
    // request in place.
    void fixup_pressed(const AppHandlePtr& app) {
        auto started = start_fixup_on_desktop(state_);
        if (!started) {
            err_line("Fixup error: " + started.message());
            return;
        }
        {
            // Stored before the event is sent, so a page that is not yet subscribed can still
            // fetch it through take_pending_fixup. A newer request replaces one that was not
            // fetched.
            auto slot = state_.pending_fixup.lock();
            if (!slot) {
                internal_error(slot.message());
            }
            **slot = *started;
        }
        // Window calls are queued for the main thread. Without that service, or without a fixup
        // window, this part is skipped and the event is still sent.
        if (services_.run_on_main && services_.windows != nullptr) {
            services_.run_on_main([windows = services_.windows] {
                if (windows->has_window("fixup")) {
                    (void)windows->show("fixup");
                    (void)windows->focus("fixup");
                }
            });
        }
        if (Status sent = app->emit("fixup://event", to_json_value(*started)); !sent) {
            err_line("Failed to emit fixup event: " + sent.message());
        }
    }

    AppState& state_;
    HotkeyServices services_;
    // Must stay declared after services_: members are initialised in declaration order, and the
    // constructor builds the hook from two services_ fields.
    CapsLockHook hook_;
    // Main thread only, as every caller of these is.
    bool capturing_ = false;
    bool hook_wanted_ = false;
    // The service's last refusal of each (action, accelerator) it refuses.
    std::mutex refusals_mu_;
    // Keyed by action and accelerator together, so the same combination refused for two actions
    // has two entries. An entry for a combination that is no longer configured may remain, but the
    // lookup does not ask for it.
    std::map<std::pair<std::string, std::string>, std::string> refusals_;
};

// A reason's own sentence without its closing full stop, its first letter
// lowered when it goes after a colon ("The key …" reads "the key …").
std::string trimmed_reason(std::string reason, bool lowered) {
    // Removes any run of full stops and spaces, so "In use. " becomes "In use" and the caller can
    // add its own punctuation.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) {
        reason.pop_back();
    }
    // The second letter must be lower case, so "The key" becomes "the key" while "X server" and
    // "CTRL" keep their capitals.
    if (lowered && reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) != 0 &&
        std::islower(static_cast<unsigned char>(reason[1])) != 0) {
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return reason;
}

// The system's reason for a refused shortcut as one sentence, without its
// full stop, that names the shortcut by its label wherever the reason names
// its accelerator text: "Ctrl+Alt+J is already taken by another
// application"; a reason that does not name it follows the label ("F5 is
// not available: the X server refused it").
std::string refusal_sentence(const RefusedShortcut& refused, const std::string& label) {
    std::string reason = refused.reason;
    // The empty check matters: an empty search text matches at every position, and the loop below
    // would insert the label without end.
    if (!refused.accelerator.empty() && reason.find(refused.accelerator) != std::string::npos) {
        // The search resumes after the inserted label. With accelerator and label both "F5",
        // resuming at the same position would find the new text again and loop forever.
        for (std::size_t at = reason.find(refused.accelerator); at != std::string::npos;
             at = reason.find(refused.accelerator, at + label.size())) {
            reason.replace(at, refused.accelerator.size(), label);
        }
        return trimmed_reason(std::move(reason), false);
    }
    return label + " is not available: " + trimmed_reason(std::move(reason), true);
}

std::string label_of(const RefusedShortcut& refused, const KeyLabels& labels) {
    return refused.accelerator.empty() ? std::string("(none)") : shortcut_label(refused.accelerator, labels);
}

}  // namespace

// Builds the longer notice. For action "fix-up", label "F5" and reason "Cannot grab F5.", the
// first sentence is "Cannot grab F5"; it does not open with the label, so it becomes "F5 is not
// available: cannot grab F5", and the notice begins "Fix-up shortcut F5 is not available".
std::string refused_shortcut_notice(const RefusedShortcut& refused, const KeyLabels& labels) {
    const std::string label = label_of(refused, labels);
    std::string sentence = refusal_sentence(refused, label);
    // The save's sentence after the action's name; one that does not open
    // with the shortcut is said of it.
    if (!sentence.starts_with(label + " ")) {
        sentence = label + " is not available: " + trimmed_reason(std::move(sentence), true);
    }
    // Works on a copy, since the action name inside refused is const and is capitalised for this
    // sentence only.
    std::string action = refused.action;
    if (!action.empty()) {
        action[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(action[0])));
    }
    return action + " shortcut " + sentence +
           ". The other shortcuts work; choose another one for this action in the Recording section.";
}

// The short form: the action is not named and the sentence need not open with the label, so the
// reason above reads "Cannot grab F5. Choose another combination."
std::string refused_shortcut_message(const RefusedShortcut& refused, const KeyLabels& labels) {
    return refusal_sentence(refused, label_of(refused, labels)) + ". Choose another combination.";
}

// The returned object keeps a reference to state, which must outlive it.
std::shared_ptr<HotkeyControl> make_hotkeys(AppState& state, HotkeyServices services) {
    return std::make_shared<Hotkeys>(state, std::move(services));
}

}  // namespace quorvel::shell
