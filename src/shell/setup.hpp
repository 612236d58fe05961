// What the shell does once its event loop is ready (the setup step), and the
// handlers that live for the whole process: window close, tray menu and icon,
// showing the main window and the overlay's arming mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.hpp"
#include "platform/notifications.hpp"
#include "platform/tray.hpp"
#include "platform/windows.hpp"
#include "shell/hotkeys.hpp"
#include "util/result.hpp"

namespace quorvel {
struct AppState;
}

namespace quorvel::shell {

// What the setup step and the handlers use. Lives for the whole process.
struct ShellServices {
    AppState& state;
    AppHandlePtr app;
    platform::WindowSystem& windows;
    platform::Tray& tray;
    std::shared_ptr<HotkeyControl> hotkeys;
    // Registers an in-process listener of an event (payload ignored).
    std::function<void(std::string event, std::function<void()> handler)> listen;
    // The application has a default window icon (the tray shows it).
    bool has_window_icon = true;
    // Longest wait for the microphone pre-warm before start-up goes on.
    std::chrono::milliseconds prewarm_limit{10000};
    // Shows one message to the user through the desktop's notification
    // service, whether the main window is on screen or not (no page need be
    // listening); `answered` hears whether a service showed it. Empty: the
    // setup step leaves the pending notices alone.
    std::function<void(const std::string& message, platform::DesktopNotifications::Answer answered)> tell_user;
    // What the keys of the user's current layout type, for naming shortcuts
    // in messages. Empty: keys are named by their US characters.
    std::function<KeyLabels()> key_labels;
};

// The window specs of the windows the setup step creates.
platform::WindowSpec overlay_window_spec(std::string label, double x, double y);
platform::WindowSpec fixup_window_spec();
platform::WindowSpec captions_window_spec(std::int32_t x, std::int32_t y);

struct OverlayPlacement {
    std::string label;
    double x = 0;
    double y = 0;
};
// One overlay per display ("overlay", "overlay-2", ...), centred at the
// bottom; an empty list gives nothing (the caller then uses 680, 830).
std::vector<OverlayPlacement> overlay_placements(const std::vector<platform::Display>& displays);
// The captions window's position on the primary display; (300, 700) without one.
std::pair<std::int32_t, std::int32_t> captions_position(const std::optional<platform::Display>& primary);

// The setup step, on the main thread. Fails only when the tray menu cannot
// be built; every other step logs its failure and start-up goes on. Its first
// step hands the application state's pending notices, oldest first, to
// `tell_user`, so each is shown once; one that no notification service
// showed is left for the main page (leave_for_main_page). The shortcuts
// are registered each on its own; each one refused is told the same way.
Status run_setup(ShellServices& services, bool startup_flag);

// A close request of window `label`: the main and fix-up windows are hidden
// instead (answers true: the close is prevented); other windows answer false.
bool handle_close_request(platform::WindowSystem& windows, std::string_view label);
void handle_tray_menu(ShellServices& services, std::string_view item_id);
void handle_tray_icon(ShellServices& services, platform::TrayIconEvent event);
void show_main_window(platform::WindowSystem& windows);
// A notice for the main page (one no desktop notification showed): kept
// until the page takes it with take_page_notices, and "notices://pending"
// sent, so that a page already listening takes it at once; a page that
// loads later takes it when it starts.
void leave_for_main_page(AppState& state, AppHandle& app, std::string notice);

// The first half of every orderly end (the tray's quit, a signal, the
// session or the display going away): "[quorvel] Quitting: {reason}" on
// standard output, a dictation's paste under way given a moment to write
// its history row (Recorder::finish_pastes_for_end), then the store closed,
// so that its file alone holds
// everything (a failure goes to standard error). Answers true for the first
// caller only. A second way out found meanwhile, on any thread, does nothing
// and answers false once the first caller's close has finished.
bool prepare_to_quit(AppState& state, std::string_view reason);
// Adds a step that prepare_to_quit runs last, for its first caller: what the
// program changed on the desktop is put back (the key sender's spare key
// codes). Steps run in the order added, on the thread of that caller; they
// must not throw, and each bounds its waits (the X server may have stopped
// answering).
void at_orderly_end(std::function<void()> step);
// prepare_to_quit, then the process ends with status 0 through `windows`.
void quit_application(AppState& state, platform::WindowSystem& windows, std::string_view reason);
// Adds or removes "is-arming" on the element "mic" of every overlay page.
void set_overlay_arming(AppHandle& app, bool on);
// The five internal listeners.
void register_listeners(ShellServices& services);

}  // namespace quorvel::shell
