// The desktop shell on GTK 3 and WebKitGTK: windows hosting one web view
// each, the app's own URL scheme serving the embedded front end, the page
// bridge's transport, and event delivery to the pages.
//
// GTK and WebKit are touched on the main thread only. The PageSink methods
// may be called from any thread: they queue their work onto the main loop
// and return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_sink.hpp"
#include "platform/url_opener.hpp"
#include "platform/windows.hpp"
#include "shell/app_context.hpp"
#include "shell/commands.hpp"

namespace quorvel::platform::gtk {

// What the shell hands to the application; every hook runs on the main thread.
struct ShellHooks {
    // A message a page posted: the window's label, whether the document is
    // one of the app's own pages, the message text. `reply` may be called
    // from any thread, exactly once.
    std::function<void(const std::string& label, bool app_origin, std::string message, shell::CommandReply reply)>
        on_message;
    // The page of `label` starts loading a new document.
    std::function<void(const std::string& label)> on_page_load_started;
    // The window of `label` gained (true) or lost (false) the keyboard focus.
    std::function<void(const std::string& label, bool focused)> on_focus;
    // The window of `label` lost the keyboard focus to another program's
    // keyboard grab, with the keys held then as an accelerator (empty when
    // unknown). True: the window and its page keep the focus, and on_focus
    // is not told; false: an ordinary focus loss.
    std::function<bool(const std::string& label, const std::string& combination)> on_focus_grabbed;
    // A key was pressed in the window of `label`; `modifier` names a held
    // modifier that shortcut texts cannot express ("Super", "Hyper",
    // "AltGr"), or gives an empty text (called only when needed). True: the
    // key is taken here and its page never sees it.
    std::function<bool(const std::string& label, const std::function<std::string()>& modifier)>
        on_key_with_unexpressible_modifier;
    // The web process of the page of `label` ended (crashed or killed).
    std::function<void(const std::string& label)> on_web_process_gone;
    // The user asked to close the window of `label`; true keeps it open.
    std::function<bool(const std::string& label)> on_close_request;
    // The window of `label` came on screen (mapped and not minimised: true)
    // or left it (hidden, minimised or gone: false); told on each change.
    std::function<void(const std::string& label, bool on_screen)> on_visibility;
    // The window of `label` became the active window (true: it holds the
    // keyboard focus) or another window did (false); told on each change.
    // Keys held for a shortcut (a keyboard grab) change nothing.
    std::function<void(const std::string& label, bool active)> on_active;
    // The first reply to an application command of the main window's page
    // is handed to it.
    std::function<void()> on_first_command_reply;
};

struct GtkShellOptions {
    // Started for WebDriver automation (honoured only in automation builds).
    bool automation = false;
};

class GtkShell final : public WindowSystem, public PageSink {
public:
    // Main thread, after gtk_init. `context` and `opener` outlive the shell.
    GtkShell(const shell::ApplicationContext& context, std::shared_ptr<UrlOpener> opener, GtkShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Set before the first window is created.
    void set_hooks(ShellHooks hooks);

    // WindowSystem (main thread).
    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status maximize(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Status start_dragging(std::string_view label) override;
    Status toggle_maximize(std::string_view label) override;
    Result<std::vector<Display>> displays() override;
    Result<std::optional<Display>> primary_display() override;
    void exit(int code) override;

    // PageSink (any thread).
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) override;
    void eval_script(const std::string& label, const std::string& script) override;
    std::vector<std::string> labels() override;

    struct View;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::mutex labels_mu_;
    std::vector<std::string> labels_;  // guarded by labels_mu_

    friend struct Impl;
};

// Called first thing in main(), before any thread starts: the web engine's
// process-wide choices that it reads from the environment, each only when
// the user has not set it. The pages' scripts are small and mostly wait:
// they run without the JavaScript JIT, which holds megabytes of compiled
// code and compiler state in the web process. Outside automation the pages
// are painted without the GPU (see the settings of the views), so the
// engine's DMA-BUF renderer and GTK's OpenGL support, whose set-up costs
// start-up time, are left off. Returns the names of the variables it set
// (those the user had not set), which programs we open must not inherit.
std::vector<std::string> prepare_web_engine(bool automation);

// The prefix of every page of the app's own scheme.
inline constexpr std::string_view kAppPagePrefix = "quorvel://localhost/";

// An address the shell hands to the user's browser: "https://", "http://"
// or "mailto:" at its start, nothing else.
bool is_external_url(std::string_view url);

}  // namespace quorvel::platform::gtk
