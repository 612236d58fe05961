#include "shell/setup.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include "analytics.hpp"
#include "app_state.hpp"
#include "runtime.hpp"
#include "shell/end_limits.hpp"
#include "shell/startup.hpp"
#include "transcribe/mod.hpp"

namespace quorvel::shell {
namespace {

constexpr double kOverlaySize = 48;
constexpr double kCaptionsWidth = 720;
constexpr double kCaptionsHeight = 110;

void out_line(const std::string& line) {
    std::fputs(("[quorvel] " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void err_line(const std::string& line) { std::fputs(("[quorvel] " + line + "\n").c_str(), stderr); }

// A copy of the settings; the lock is released at once.
Result<Settings> copy_settings(AppState& state) {
    auto held = state.settings.lock();
    if (!held) {
        return held.error();
    }
    return Settings(**held);
}

// Cut toward zero into a signed 32-bit number: out-of-range values take the
// nearest limit, a value that is not a number becomes 0.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(std::trunc(v));
}

std::string describe_limit(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        const auto s = d.count() / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    return std::to_string(d.count()) + " ms";
}

void create_overlays(platform::WindowSystem& windows) {
    auto listed = windows.displays();
    const std::vector<platform::Display> displays = listed ? listed.value() : std::vector<platform::Display>{};
    if (displays.empty()) {
        if (Status st = windows.create_window(overlay_window_spec("overlay", 680, 830)); st) {
            out_line("Overlay window created");
        } else {
            err_line("Failed to create overlay: " + st.message());
        }
        return;
    }
    for (const OverlayPlacement& p : overlay_placements(displays)) {
        if (Status st = windows.create_window(overlay_window_spec(p.label, p.x, p.y)); st) {
            out_line("Overlay window created: " + p.label);
        } else {
            err_line("Failed to create " + p.label + ": " + st.message());
        }
    }
}

void create_captions(platform::WindowSystem& windows) {
    auto primary = windows.primary_display();
    const auto [x, y] = captions_position(primary ? primary.value() : std::nullopt);
    if (Status st = windows.create_window(captions_window_spec(x, y)); st) {
        (void)windows.set_ignore_cursor_events("captions", true);
        out_line("Captions window created (hidden)");
    } else {
        err_line("Failed to create captions window: " + st.message());
    }
}

// Opens the microphone on a task thread and waits for its answer, at most
// `limit`; after that the opening goes on by itself and start-up carries on.
void prewarm_microphone(AppState& state, const std::string& mic, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<Status>>();
    std::future<Status> done = answer->get_future();
    Recorder* recorder = &state.recorder;  // lives as long as the application state
    Status started = runtime::spawn("microphone pre-warm", [recorder, mic, answer]() {
        Status outcome;
        try {
            outcome = recorder->prewarm_audio(mic);
        } catch (const std::exception& e) {
            outcome = make_error(std::string("the microphone could not be opened: ") + e.what());
        } catch (...) {
            outcome = make_error("the microphone could not be opened");
        }
        answer->set_value(std::move(outcome));
    });
    Status result;
    if (!started) {
        result = started;
    } else if (done.wait_for(limit) != std::future_status::ready) {
        result = make_error("the microphone did not open within " + describe_limit(limit));
    } else {
        try {
            result = done.get();
        } catch (const std::exception& e) {
            result = make_error(std::string("the microphone could not be opened: ") + e.what());
        }
    }
    if (!result) {
        err_line("Audio prewarm failed (will fall back to lazy open): " + result.message());
    }
}

}  // namespace

platform::WindowSpec overlay_window_spec(std::string label, double x, double y) {
    platform::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = "src/overlay.html";
    spec.title = "";
    spec.width = kOverlaySize;
    spec.height = kOverlaySize;
    spec.x = x;
    spec.y = y;
    spec.resizable = false;
    spec.visible = true;
    spec.decorations = false;
    spec.transparent = true;
    spec.shape = platform::WindowShape::disc;
    spec.always_on_top = true;
    spec.focused = false;
    spec.focusable = false;
    spec.shadow = false;
    return spec;
}

platform::WindowSpec fixup_window_spec() {
    platform::WindowSpec spec;
    spec.label = "fixup";
    spec.page = "src/fixup.html";
    spec.title = "Teach quorvel a correction";
    spec.width = 640;
    spec.height = 480;
    spec.resizable = true;
    spec.visible = false;
    spec.decorations = true;
    spec.transparent = false;
    spec.always_on_top = true;
    return spec;
}

platform::WindowSpec captions_window_spec(std::int32_t x, std::int32_t y) {
    platform::WindowSpec spec;
    spec.label = "captions";
    spec.page = "src/captions.html";
    spec.title = "";
    spec.width = kCaptionsWidth;
    spec.height = kCaptionsHeight;
    spec.x = x;
    spec.y = y;
    spec.resizable = false;
    spec.visible = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.shape = platform::WindowShape::painted;
    spec.always_on_top = true;
    spec.focused = false;
    spec.shadow = false;
    return spec;
}

std::vector<OverlayPlacement> overlay_placements(const std::vector<platform::Display>& displays) {
    std::vector<OverlayPlacement> out;
    out.reserve(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const platform::Display& d = displays[i];
        const double s = d.scale;
        OverlayPlacement p;
        p.label = i == 0 ? std::string("overlay") : "overlay-" + std::to_string(i + 1);
        p.x = d.x / s + (d.width / s - kOverlaySize) * 0.5;
        p.y = d.y / s + d.height / s - 112;
        out.push_back(std::move(p));
    }
    return out;
}

std::pair<std::int32_t, std::int32_t> captions_position(const std::optional<platform::Display>& primary) {
    if (!primary) {
        return {300, 700};
    }
    const double s = primary->scale;
    return {to_i32((primary->width / s - kCaptionsWidth) * 0.5), to_i32(primary->height / s - 220)};
}

namespace {

// Tells the user one message through the desktop's notification service;
// one that no service showed is left for the main page.
void tell_once(ShellServices& services, const std::string& notice) {
    std::weak_ptr<AppHandle> weak = services.app;
    AppState& state = services.state;
    services.tell_user(notice, [&state, weak, notice](bool shown) {
        if (auto app = weak.lock(); !shown && app) {
            leave_for_main_page(state, *app, notice);
        }
    });
}

}  // namespace

Status run_setup(ShellServices& services, bool startup_flag) {
    AppState& state = services.state;
    platform::WindowSystem& windows = services.windows;

    // 0. The messages kept for the user since start-up (a settings file that
    // could not be read, for one), before any step that may end start-up.
    // The main page is not listening yet and may never be on screen, so they
    // go to the desktop's notification service; without one, the main page
    // shows them when it can.
    if (services.tell_user) {
        for (const std::string& notice : take_pending_notices(state)) {
            tell_once(services, notice);
        }
    }

    // 1. The main window: hidden after a login start when asked, else maximised.
    if (windows.has_window("main")) {
        bool hide = false;
        if (startup_flag) {
            auto settings = copy_settings(state);
            if (!settings) {
                return settings.error();
            }
            hide = settings->start_hidden_on_login;
        }
        if (hide) {
            if (Status st = windows.hide("main"); !st) {
                err_line("Failed to hide startup main window: " + st.message());
            }
        } else {
            (void)windows.maximize("main");
        }
    }

    // 2. The tray menu: the one step whose failure ends start-up.
    if (Status st = services.tray.build_menu({{"show", "Show quorvel"}, {"quit", "Quit quorvel"}}); !st) {
        return st;
    }

    // 3. The tray icon.
    platform::TraySpec tray;
    tray.id = "quorvel-tray";
    tray.tooltip = "quorvel \xE2\x80\x94 Don't whisper. SHOUT.";
    tray.with_icon = services.has_window_icon;
    tray.menu_on_left_click = false;
    Status icon = services.tray.create_icon(
        tray, [&services](std::string_view item) { handle_tray_menu(services, item); },
        [&services](platform::TrayIconEvent event) { handle_tray_icon(services, event); });
    if (icon) {
        out_line("Tray icon created");
    } else {
        err_line("Failed to create tray icon: " + icon.message());
    }

    // 4-6. The overlay, fix-up and captions windows.
    create_overlays(windows);
    if (Status st = windows.create_window(fixup_window_spec()); st) {
        out_line("Fix-up window created (hidden)");
    } else {
        err_line("Failed to create fix-up window: " + st.message());
    }
    create_captions(windows);

    // 7. Launch at login is not arranged on this platform.
    {
        auto settings = copy_settings(state);
        if (!settings) {
            return settings.error();
        }
        if (settings->login_startup) {
            err_line("Failed to enable login startup: Login startup is only supported on Windows right now");
        }
    }

    // 8. The global hotkeys, each on its own: one that another program
    // holds takes no other down, and the user is told which one it is.
    auto wanted = copy_settings(state);
    if (!wanted) {
        return wanted.error();
    }
    if (const std::vector<RefusedShortcut> refused = services.hotkeys->register_each(services.app, state, *wanted);
        refused.empty()) {
        out_line("Global shortcuts registered successfully");
    } else {
        const KeyLabels labels = services.key_labels ? services.key_labels() : KeyLabels{};
        for (const RefusedShortcut& shortcut : refused) {
            const std::string notice = refused_shortcut_notice(shortcut, labels);
            err_line("ERROR: " + notice);
            if (services.tell_user) {
                tell_once(services, notice);
            }
        }
    }

    // 9. The microphone pre-warm.
    {
        auto settings = copy_settings(state);
        if (!settings) {
            return settings.error();
        }
        if (settings->prewarm_microphone) {
            prewarm_microphone(state, settings->microphone, services.prewarm_limit);
        }
    }

    // 10. The launch event, signed in only.
    {
        auto settings = copy_settings(state);
        if (!settings) {
            return settings.error();
        }
        const std::string& sub = settings->google_sub;
        if (!sub.empty()) {
            try {
                analytics::track("app_launched", sub, {{"signed_in", !sub.empty()}});
            } catch (const std::exception& e) {
                err_line(std::string("Failed to send app_launched: ") + e.what());
            }
        }
    }

    // 11. The internal listeners, before the hook that emits their events.
    register_listeners(services);

    // 12. The Caps Lock hook.
    {
        auto settings = copy_settings(state);
        if (!settings) {
            return settings.error();
        }
        if (settings->push_to_talk_hotkey == "CapsLock") {
            services.hotkeys->start_capslock_hook(services.app);
        }
    }

    // 13. The transcription back end.
    log_compiled_backend();

    // 14. Files of a retired local model.
    {
        const std::filesystem::path leftover = state.data_dir / "grammar-corrector";
        std::error_code ec;
        if (std::filesystem::exists(leftover, ec)) {
            out_line("grammar-corrector model files at " + leftover.string() +
                     " are no longer used and can be deleted");
        }
    }

    // 15. The model pre-warm thread; nothing waits for it.
    {
        auto settings = copy_settings(state);
        if (!settings) {
            return settings.error();
        }
        auto engine = state.recorder.local_transcriber();
        if (!engine) {
            return engine.error();
        }
        if (Status st = start_model_prewarm(model_storage_dir(*settings, state.data_dir) / "", engine.value()); !st) {
            return st;
        }
    }
    return ok_status();
}

bool handle_close_request(platform::WindowSystem& windows, std::string_view label) {
    if (label != "main" && label != "fixup") {
        return false;
    }
    const std::string name(label);
    if (Status st = windows.hide(label); st) {
        out_line(name + " window hidden");
    } else {
        err_line("Failed to hide " + name + " window: " + st.message());
    }
    return true;
}

void handle_tray_menu(ShellServices& services, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(services.windows);
    } else if (item_id == "quit") {
        out_line("Quit requested from tray");
        quit_application(services.state, services.windows, "quit chosen in the tray menu");
    }
}

void handle_tray_icon(ShellServices& services, platform::TrayIconEvent event) {
    if (event == platform::TrayIconEvent::LeftClickReleased || event == platform::TrayIconEvent::LeftDoubleClick) {
        show_main_window(services.windows);
    }
}

void show_main_window(platform::WindowSystem& windows) {
    if (!windows.has_window("main")) {
        return;
    }
    if (Status st = windows.show("main"); !st) {
        err_line("Failed to show main window: " + st.message());
    }
    if (Status st = windows.focus("main"); !st) {
        err_line("Failed to focus main window: " + st.message());
    }
}

void leave_for_main_page(AppState& state, AppHandle& app, std::string notice) {
    add_page_notice(state, std::move(notice));
    (void)app.emit("notices://pending", nullptr);
}

namespace {

std::mutex g_end_steps_mutex;
std::vector<std::function<void()>> g_end_steps;  // guarded by g_end_steps_mutex

void run_orderly_end_steps() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard<std::mutex> g(g_end_steps_mutex);
        steps = g_end_steps;
    }
    for (const auto& step : steps) {
        step();
    }
}

}  // namespace

void at_orderly_end(std::function<void()> step) {
    std::lock_guard<std::mutex> g(g_end_steps_mutex);
    g_end_steps.push_back(std::move(step));
}

bool prepare_to_quit(AppState& state, std::string_view reason) {
    // Found on a dictation's thread (its X connection lost in the middle of
    // the paste): that dictation waits for the end, so the end's wait for
    // the dictations' rows leaves it out, whichever caller comes first.
    state.recorder.step_aside_for_end();
    if (state.quitting.exchange(true)) {
        // Another way out (often on another thread: the display and a
        // signal go at once at a logout) is closing the store. Its caller
        // ends the process; this one returns only once the close is done,
        // so that nothing it does next can cut the close short.
        state.quit_prepared.wait(false);
        return false;
    }
    out_line("Quitting: " + std::string(reason));
    // A dictation whose paste waits for a busy application to read its
    // keystroke stops waiting, and writes its history row before the store
    // closes.
    if (!state.recorder.finish_pastes_for_end(end_limits::kPasteRow)) {
        err_line("A dictation was still on its way to the history when the store closed");
    }
    if (state.db) {
        // Threads still running (a dictation, the watcher) get the store's
        // "closed" error from here on instead of a half-closed connection.
        if (Status closed = state.db->close(); !closed) {
            err_line("The store could not be closed: " + closed.message());
        }
    }
    state.quit_prepared = true;
    state.quit_prepared.notify_all();
    // After the store is closed and later callers are let go: a step that
    // loses the display on this thread must not wait for itself. A later
    // caller gives this one a few seconds to end the process.
    run_orderly_end_steps();
    // Then the tokens a sign-out (or a sign-in) just handed to the keyring
    // on a task of their own are given a moment to get there: the process
    // ends without waiting for its tasks. A keyring that keeps them waiting
    // (an unlock dialog) does not hold the end up.
    if (!state.tokens.wait_for_tasks(end_limits::kTokens)) {
        err_line("The sign-in tokens were still on their way to the keyring");
    }
    return true;
}

void quit_application(AppState& state, platform::WindowSystem& windows, std::string_view reason) {
    if (prepare_to_quit(state, reason)) {
        windows.exit(0);
    }
}

void set_overlay_arming(AppHandle& app, bool on) {
    const std::string script = std::string("var m=document.getElementById('mic');if(m)m.classList.") +
                               (on ? "add" : "remove") + "('is-arming');";
    for (const std::string& label : app.webview_labels()) {
        if (label.size() >= 7 && label.starts_with("overlay")) {
            (void)app.eval_script(label, script);
        }
    }
}

void register_listeners(ShellServices& services) {
    // The listeners are kept by the application handle itself: hold it weakly.
    std::weak_ptr<AppHandle> weak = services.app;
    std::shared_ptr<HotkeyControl> hotkeys = services.hotkeys;

    services.listen("recording://auto-stop", [weak, hotkeys]() {
        if (auto app = weak.lock()) {
            hotkeys->start_auto_stop_task(app);
        }
    });
    services.listen("capslock://arming", [weak]() {
        if (auto app = weak.lock()) {
            set_overlay_arming(*app, true);
        }
    });
    services.listen("capslock://disarm", [weak]() {
        if (auto app = weak.lock()) {
            set_overlay_arming(*app, false);
        }
    });
    services.listen("capslock://press", [weak, hotkeys]() {
        if (auto app = weak.lock()) {
            set_overlay_arming(*app, false);
            hotkeys->start_capslock_press_task(app);
        }
    });
    services.listen("capslock://release", [weak, hotkeys]() {
        if (auto app = weak.lock()) {
            hotkeys->start_capslock_release_task(app);
        }
    });
}

}  // namespace quorvel::shell
