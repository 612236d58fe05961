#include "platform/linux/gtk/window_buttons.hpp"

#include <cstdio>
#include <string>

#include "shell/app_context.hpp"

namespace quorvel::platform::gtk::window_buttons {

#ifdef QUORVEL_AUTOMATION
// The driver closes a browsing context: its window goes; the main one ends
// the program.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* view = static_cast<View*>(data);
    const bool was_main = view->is_main;
    if (view->alive) {
        gtk_widget_destroy(view->window);
    }
    if (was_main) {
        view->impl->self->exit(0);
    }
}

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->automation_main_handed_out) {
        impl->automation_main_handed_out = true;
        for (View* v : impl->views) {
            if (v->alive && v->is_main) {
                return v->web_view;
            }
        }
    }
    WindowSpec spec = shell::main_window_spec();
    spec.label = "automation-" + std::to_string(++impl->automation_windows);
    spec.page = "index.html";
    auto built = impl->build(spec);
    if (!built.ok()) {
        std::fprintf(stderr, "[quorvel] Failed to create %s: %s\n", spec.label.c_str(), built.message().c_str());
        return nullptr;
    }
    return built.value()->web_view;
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

namespace {

// The window's own buttons, floating over the page's top-left corner when
// the title bar is hidden (the page draws its own bar under them). They fit
// inside the page's bar: kWindowButtonSize square, kWindowButtonTop below
// the window's top edge, so that the bar keeps its height.
constexpr int kPageTitleBarHeight = 26;
constexpr int kWindowButtonSize = 22;
constexpr int kWindowButtonTop = (kPageTitleBarHeight - kWindowButtonSize) / 2;

// The theme's title buttons are taller than the page's bar: a 16 px icon
// with a little padding, and nothing more.
GtkCssProvider* window_button_style() {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css,
                                        "button { min-width: 0; min-height: 0; padding: 2px; margin: 0; }", -1,
                                        nullptr);
        return css;
    }();
    return provider;
}

void add_window_button(GtkWidget* box, const char* icon, const char* tooltip, GCallback on_click, GtkWidget* window) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_size_request(button, kWindowButtonSize, kWindowButtonSize);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(window_button_style()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "titlebutton");
    gtk_style_context_add_class(style, "circular");
    gtk_style_context_add_class(style, "flat");
    g_signal_connect_swapped(button, "clicked", on_click, window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_widget_show(button);
}

void close_clicked(GtkWindow* window) { gtk_window_close(window); }
void minimize_clicked(GtkWindow* window) { gtk_window_iconify(window); }

}  // namespace

void maximize_clicked(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

namespace {

#ifdef QUORVEL_AUTOMATION
// Automation runs: where the buttons lie over the page, in the page's
// coordinates, on standard output whenever it changes, so that the checks
// can compare it with the page's own title bar. Reported from the main
// loop once the allocation is done and both widgets are realized.
gboolean report_window_buttons(gpointer data) {
    auto* view = static_cast<View*>(data);
    view->buttons_report_queued = false;
    GtkWidget* top = view->window;
    int bx = 0;
    int by = 0;
    int px = 0;
    int py = 0;
    if (view->window_buttons == nullptr ||
        !gtk_widget_translate_coordinates(view->window_buttons, top, 0, 0, &bx, &by) ||
        !gtk_widget_translate_coordinates(GTK_WIDGET(view->web_view), top, 0, 0, &px, &py)) {
        return G_SOURCE_REMOVE;
    }
    const std::string line = "[quorvel] window buttons of " + view->label + ": x=" + std::to_string(bx - px) +
                             " y=" + std::to_string(by - py) +
                             " width=" + std::to_string(gtk_widget_get_allocated_width(view->window_buttons)) +
                             " height=" + std::to_string(gtk_widget_get_allocated_height(view->window_buttons));
    if (line != view->buttons_reported) {
        view->buttons_reported = line;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return G_SOURCE_REMOVE;
}

void on_window_buttons_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->buttons_report_queued) {
        view->buttons_report_queued = true;
        g_idle_add(report_window_buttons, view);
    }
}
#endif

}  // namespace

GtkWidget* floating_window_buttons(GtkWidget* window, [[maybe_unused]] View* view, [[maybe_unused]] bool automation) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
#ifdef QUORVEL_AUTOMATION
    if (automation) {
        view->window_buttons = box;
        g_signal_connect_after(box, "size-allocate", G_CALLBACK(on_window_buttons_allocated), view);
        g_signal_connect_after(GTK_WIDGET(view->web_view), "size-allocate", G_CALLBACK(on_window_buttons_allocated),
                               view);
    }
#endif
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, 8);
    gtk_widget_set_margin_top(box, kWindowButtonTop);
    add_window_button(box, "window-close-symbolic", "Close", G_CALLBACK(close_clicked), window);
    add_window_button(box, "window-minimize-symbolic", "Minimize", G_CALLBACK(minimize_clicked), window);
    add_window_button(box, "window-maximize-symbolic", "Maximize", G_CALLBACK(maximize_clicked), window);
    gtk_widget_show(box);
    return box;
}

}  // namespace quorvel::platform::gtk::window_buttons
