// The GTK shell's inner parts, shared by its files: a window with its web
// view, and the shell's own state. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/gtk/gtk_shell.hpp"

namespace quorvel::platform::gtk {

// One page message waiting for its answer (see page_channel.cpp).
struct PendingReply;

struct GtkShell::View {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    bool alive = true;
    bool is_main = false;
    // What the app's top frame puts in front of each message it posts.
    std::string token;
    // Clicks pass through the window (an empty input shape).
    bool ignore_cursor = false;
    // The last button press on the web view: what a window drag starts from.
    bool have_press = false;
    guint press_button = 1;
    guint32 press_time = GDK_CURRENT_TIME;
    double press_x_root = 0;
    double press_y_root = 0;
    // On screen: mapped and not minimised; `on_screen` is what was last told.
    bool mapped = false;
    bool iconified = false;
    bool on_screen = false;
    bool transparent = false;
    // A transparent window painted without the GPU: drawn from its page's
    // picture (see `on_view_draw`), the last one received, and the pixels
    // that picture paints (see `painted_region`).
    bool cpu_painted = false;
    cairo_surface_t* picture = nullptr;
    cairo_region_t* picture_region = nullptr;
    bool picture_asked = false;
    bool picture_again = false;
    // The window's shows counted, and the show the picture in flight was
    // asked in: one asked before the window was hidden is not drawn.
    unsigned shows = 0;
    unsigned picture_show = 0;
    // Whether the engine's store may hold an earlier look of the page: a
    // picture was received, or the window was shown before (see
    // `on_view_draw`).
    bool pictured = false;
    // Its shape where no compositor blends it (see `shape_window`): the one
    // asked for, the window's size, and the region given to the X server
    // (none: no shape).
    WindowShape shape = WindowShape::whole;
    int width = 0;
    int height = 0;
    cairo_region_t* shape_region = nullptr;
    // Automation runs: the window's own buttons, and their place last told.
    GtkWidget* window_buttons = nullptr;
    bool buttons_report_queued = false;
    std::string buttons_reported;
};

struct GtkShell::Impl {
    GtkShell* self = nullptr;
    const shell::ApplicationContext& context;
    std::shared_ptr<UrlOpener> opener;
    GtkShellOptions options;
    ShellHooks hooks;
    WebKitWebContext* web_context = nullptr;
    WebKitSettings* settings = nullptr;
    GdkPixbuf* icon = nullptr;
    // Never freed: signal handlers and queued work may still name a view
    // whose window was closed (only automation windows ever close).
    std::vector<View*> views;
    bool first_command_replied = false;
    // The screen whose compositor the transparent windows' shapes follow.
    GdkScreen* screen = nullptr;
    gulong composited_handler = 0;
    int automation_windows = 0;
    bool automation_main_handed_out = false;

    Impl(GtkShell* owner, const shell::ApplicationContext& ctx, std::shared_ptr<UrlOpener> url_opener,
         GtkShellOptions opts)
        : self(owner), context(ctx), opener(std::move(url_opener)), options(opts) {}
    ~Impl() {
        if (composited_handler != 0) {
            g_signal_handler_disconnect(screen, composited_handler);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool automation_on() const {
#ifdef QUORVEL_AUTOMATION
        return options.automation;
#else
        return false;
#endif
    }

    View* find(std::string_view label) {
        for (View* v : views) {
            if (v->alive && v->label == label) {
                return v;
            }
        }
        return nullptr;
    }

    // Every view after the first shares its web process.
    WebKitWebView* related_view() {
        for (View* v : views) {
            if (v->alive && v->is_main) {
                return v->web_view;
            }
        }
        for (View* v : views) {
            if (v->alive) {
                return v->web_view;
            }
        }
        return nullptr;
    }

    void setup_context();
    WebKitUserContentManager* content_manager_for(View* view);
    Result<View*> build(const WindowSpec& spec);
    void handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply);
    void answer(const std::shared_ptr<PendingReply>& pending, const Result<std::string>& result);
    void decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void view_gone(View* view);
};

using Impl = GtkShell::Impl;
using View = GtkShell::View;

}  // namespace quorvel::platform::gtk
