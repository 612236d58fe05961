#include "shell/hotkeys.hpp"

#include <cstdio>
#include <string>

#include "app_state.hpp"
#include "recorder/recorder.hpp"
#include "runtime.hpp"

namespace quorvel::shell {
namespace {

void report_auto_stop(const Result<std::string>& outcome) {
    if (outcome) {
        std::printf("[quorvel] VAD auto-stop: %s\n", outcome->c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "[quorvel] VAD auto-stop error: %s\n", outcome.message().c_str());
    }
}

class UnwiredHotkeys final : public HotkeyControl {
public:
    explicit UnwiredHotkeys(AppState& state) : state_(state) {}

    Status register_hotkeys(const AppHandlePtr&, AppState&) override { return ok_status(); }
    void start_capslock_hook(const AppHandlePtr&) override {}
    void stop_capslock_hook() override {}

    void start_auto_stop_task(const AppHandlePtr& app) override {
        AppState* state = &state_;
        Status started = runtime::spawn("auto-stop", [app, state]() {
            auto current = state->recorder.get_state();
            if (!current) {
                report_auto_stop(current.error());
                return;
            }
            if (*current != RecordingState::Recording) {
                return;
            }
            report_auto_stop(do_auto_stop_recording(app, *state));
        });
        if (!started) {
            report_auto_stop(started.error());
        }
    }

    void start_capslock_press_task(const AppHandlePtr&) override {}
    void start_capslock_release_task(const AppHandlePtr&) override {}

private:
    AppState& state_;
};

}  // namespace

std::shared_ptr<HotkeyControl> make_unwired_hotkeys(AppState& state) {
    return std::make_shared<UnwiredHotkeys>(state);
}

}  // namespace quorvel::shell
