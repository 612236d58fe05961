/*
 * Creates the program's windows, each a GTK window around a WebKit view, and controls them by
 * label. The constructor prepares the shared web context, settings and icon; `build` then
 * assembles a window, connects its signals, records it, loads its page and shows it if asked. The
 * other window methods look the label up and return an error when it is unknown. Page events and
 * scripts are posted to the main loop and look the label up there, so a window that has gone by
 * then is skipped. `prepare_web_engine` works through environment variables and must run before
 * the libraries read them.
 */
#include "platform/linux/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/linux/gtk/app_scheme.hpp"
#include "platform/linux/gtk/glib_text.hpp"
#include "platform/linux/gtk/gtk_keyboard.hpp"
#include "platform/linux/gtk/main_loop.hpp"
#include "platform/linux/gtk/page_channel.hpp"
#include "platform/linux/gtk/shell_view.hpp"
#include "platform/linux/gtk/transparent_views.hpp"
#include "platform/linux/gtk/view_signals.hpp"
#include "platform/linux/gtk/window_buttons.hpp"
#include "platform/linux/gtk/window_focus.hpp"
#include "shell/assets.hpp"

namespace quorvel::platform::gtk {

// Sets engine switches as environment variables and returns the names it really set. That list is
// in the form `GioUrlOpener` takes, so that programs opened later do not inherit them.
std::vector<std::string> prepare_web_engine(bool automation) {
    std::vector<std::string> set_here;
    auto set_unless_given = [&set_here](const char* name, const char* value) {
        // A value the user gave wins: if GDK_GL is already in the environment, it stays as it is
        // and is not listed.
        if (g_getenv(name) == nullptr && g_setenv(name, value, FALSE)) {
            set_here.emplace_back(name);
        }
    };
    // Automation needs the accelerated drawing path, so these two switches are left alone there.
    if (!automation) {
        set_unless_given("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        set_unless_given("GDK_GL", "disable");
    }
    set_unless_given("JSC_useJIT", "false");
    return set_here;
}

namespace {

// Rounds to whole pixels: 799.5 becomes 800. Infinity and NaN become 0, and the clamp comes before
// the rounding, so that a value like 1e12 ends as 1000000 and does not overflow the int.
int to_pixels(double logical) {
    if (!std::isfinite(logical)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(logical, -1.0e6, 1.0e6)));
}

WebKitSettings* new_view_settings(bool accelerated) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (!accelerated) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
#ifdef QUORVEL_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    // Test builds: the pages' console on standard output, when asked for.
    if (g_getenv("QUORVEL_PAGE_CONSOLE") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    return settings;
}

}  // namespace

// ---- Impl ----

void GtkShell::Impl::setup_context() {
    // The default context is shared by the windows. The scheme is registered on it here, before
    // `build` can load a first page.
    web_context = webkit_web_context_get_default();
    app_scheme::register_app_scheme(web_context, this);

    // A few small local pages: no page cache, no memory cache to keep warm.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    screen = gdk_screen_get_default();
    if (screen != nullptr) {
        composited_handler = g_signal_connect(screen, "composited-changed",
                                              G_CALLBACK(transparent_views::on_composited_changed), this);
    }

    // The pages are small and mostly still: painting them without the GPU
    // keeps the graphics stack (and, without a GPU, a software GL with its
    // compiler) out of every process. The transparent windows are drawn
    // from their pages' pictures (`on_view_draw`). The driver's screenshots
    // need the accelerated path, so a window under automation keeps it.
    settings = new_view_settings(automation_on());
#ifdef QUORVEL_AUTOMATION
    if (automation_on()) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(window_buttons::on_automation_started), this);
    }
#endif

    // Four bytes for each pixel of a square icon; at a size of 32 that would be 4096 bytes. Data
    // of another length is ignored and the windows get no icon, since the pixbuf would otherwise
    // read past the end or show garbage.
    if (context.icon_rgba.size() == static_cast<std::size_t>(shell::kIconSize * shell::kIconSize * 4)) {
        // The bytes are not copied, so `context.icon_rgba` must stay in place and unchanged as
        // long as the icon is used.
        GBytes* bytes = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
        icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shell::kIconSize, shell::kIconSize,
                                         shell::kIconSize * 4);
        // The pixbuf holds a reference of its own.
        g_bytes_unref(bytes);
    }
}

Result<View*> GtkShell::Impl::build(const WindowSpec& spec) {
    // The window methods find their target by label alone, so a label must not be taken twice.
    if (find(spec.label) != nullptr) {
        return make_error("a window with the label \"" + spec.label + "\" already exists");
    }
    // Signal handlers receive this bare pointer, so the view has to stay valid for as long as its
    // window or web view can emit a signal.
    auto* view = new View;
    view->impl = this;
    view->label = spec.label;
    view->is_main = spec.label == "main";
    view->transparent = spec.transparent;
    // Decides below whether the draw handler is connected; under automation the accelerated path
    // paints the page instead.
    view->cpu_painted = spec.transparent && !automation_on();

    WebKitUserContentManager* manager = content_manager_for(view);
    // Related web views can share a web process, which saves one per window. When there is none to
    // relate to, the view is given the context explicitly.
    WebKitWebView* related = related_view();
    WebKitSettings* view_settings = settings;
    const gboolean automated = automation_on() ? TRUE : FALSE;
    GtkWidget* widget = nullptr;
    if (related != nullptr) {
        // A related view takes its context and its automation mode from the
        // view it is related to.
        widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                         manager, "settings", view_settings, nullptr));
    } else {
        widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         manager, "settings", view_settings, "is-controlled-by-automation", automated,
                                         nullptr));
    }
    g_object_unref(manager);  // the view holds it now
    view->web_view = WEBKIT_WEB_VIEW(widget);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view->window = window;
    GtkWindow* win = GTK_WINDOW(window);
    // Before the web view is in the window: the web view follows the
    // window's focus and keys through handlers of its own on the window,
    // and these decide first whether it hears of them.
    g_signal_connect(window, "focus-out-event", G_CALLBACK(view_signals::on_focus_out), view);
    g_signal_connect(window, "key-press-event", G_CALLBACK(view_signals::on_key_press), view);
    gtk_window_set_title(win, spec.title.c_str());
    if (icon != nullptr) {
        gtk_window_set_icon(win, icon);
    }
    // At least one pixel: 0.3 rounds to 0 and becomes 1. A negative size would mean "not set" to
    // GTK.
    const int width = std::max(1, to_pixels(spec.width));
    const int height = std::max(1, to_pixels(spec.height));
    gtk_window_set_default_size(win, width, height);
    if (!spec.resizable) {
        // A fixed window is as large as its content asks for.
        gtk_widget_set_size_request(widget, width, height);
    } else if (spec.min_width || spec.min_height) {
        // The request on the web view acts as the window's minimum. -1 leaves a direction free, so
        // a minimum width can be given without a minimum height.
        gtk_widget_set_size_request(widget, spec.min_width ? std::max(1, to_pixels(*spec.min_width)) : -1,
                                    spec.min_height ? std::max(1, to_pixels(*spec.min_height)) : -1);
    }
    gtk_window_set_resizable(win, spec.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(win, spec.always_on_top ? TRUE : FALSE);
    if (!spec.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
    }
    // Keeps the window from taking the focus when it appears. This also covers a window that may
    // have the focus later but should not start with it.
    if (!spec.focused || !spec.focusable) {
        gtk_window_set_focus_on_map(win, FALSE);
    }
    if (spec.transparent) {
        // A visual with an alpha channel has to be chosen before the window is realized. Without
        // one on this screen the window keeps its default visual.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr) {
            gtk_widget_set_visual(window, rgba);
        }
        gtk_widget_set_app_paintable(window, TRUE);
        // All four channels are 0; WebKit would otherwise paint an opaque background behind the
        // page.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view->web_view, &clear);
        // Stored before the next call, because `shape_window` is handed nothing but the view.
        view->shape = spec.shape;
        view->width = width;
        view->height = height;
        transparent_views::shape_window(view);
        // Connected after the default handler, so the window's GDK window exists by the time this
        // one runs.
        g_signal_connect_after(window, "realize", G_CALLBACK(transparent_views::on_realize), view);
    }

    if (spec.hidden_title && spec.decorations) {
        // An empty title bar: the frame stays (borders, resizing) and the
        // page fills the window up to its top edge, under the buttons.
        GtkWidget* no_bar = gtk_event_box_new();
        gtk_window_set_titlebar(win, no_bar);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), widget);
        // The overlay child lies above the page, so the buttons stay visible and clickable over
        // it.
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay),
                                window_buttons::floating_window_buttons(window, view, automation_on()));
        gtk_container_add(GTK_CONTAINER(window), overlay);
        gtk_widget_show(overlay);
    } else {
        gtk_container_add(GTK_CONTAINER(window), widget);
    }
    gtk_widget_show(widget);

    // One coordinate is enough; the missing one becomes 0.
    if (spec.x || spec.y) {
        gtk_window_move(win, to_pixels(spec.x.value_or(0)), to_pixels(spec.y.value_or(0)));
    }
    if (spec.maximized) {
        gtk_window_maximize(win);
    }

    g_signal_connect(widget, "load-changed", G_CALLBACK(view_signals::on_load_changed), view);
    g_signal_connect(widget, "decide-policy", G_CALLBACK(app_scheme::on_decide_policy), view);
    g_signal_connect(widget, "create", G_CALLBACK(app_scheme::on_create), view);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(view_signals::on_button_press), view);
    if (view->cpu_painted) {
        g_signal_connect(widget, "draw", G_CALLBACK(transparent_views::on_view_draw), view);
    }
    g_signal_connect(widget, "web-process-terminated", G_CALLBACK(view_signals::on_web_process_terminated), view);
#ifdef QUORVEL_AUTOMATION
    if (automation_on()) {
        g_signal_connect(widget, "close", G_CALLBACK(window_buttons::on_view_close), view);
    }
#endif
    g_signal_connect(window, "focus-in-event", G_CALLBACK(view_signals::on_focus_in), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(view_signals::on_delete), view);
    g_signal_connect(window, "destroy", G_CALLBACK(view_signals::on_destroy), view);
    g_signal_connect(window, "map-event", G_CALLBACK(view_signals::on_map_event), view);
    g_signal_connect(window, "unmap-event", G_CALLBACK(view_signals::on_unmap_event), view);
    g_signal_connect(window, "window-state-event", G_CALLBACK(view_signals::on_window_state), view);
    // Focus news can still come once `view_gone` has marked the view, hence the check of `alive`.
    // The hooks are looked up at each call, so hooks set after the window was built are used too.
    watch_window_focus(window, [view](bool active) {
        if (view->alive && view->impl->hooks.on_active) {
            view->impl->hooks.on_active(view->label, active);
        }
    });

    views.push_back(view);
    {
        // `labels_` is a copy of the names under a lock of its own, so `labels` need not touch
        // `views`. The scope releases the lock before the page starts to load.
        std::lock_guard<std::mutex> g(self->labels_mu_);
        self->labels_.push_back(spec.label);
    }

    // Loading starts after the handlers are connected, so they see the first page's policy
    // decision and load events as well.
    const std::string uri = std::string(kAppPagePrefix) + spec.page;
    webkit_web_view_load_uri(view->web_view, uri.c_str());

    if (spec.visible) {
        // Presenting asks for the focus, while showing merely maps the window. An invisible window
        // is complete at this point and loads its page; `show` can bring it up later.
        if (spec.focused && spec.focusable) {
            gtk_window_present(win);
        } else {
            gtk_widget_show(window);
        }
    }
    return view;
}

// Marks the view as gone and takes its label off the list. A second call does nothing, which keeps
// it from removing the label of a newer window with the same name. The view itself is not freed
// here.
void GtkShell::Impl::view_gone(View* view) {
    if (!view->alive) {
        return;
    }
    view->alive = false;
    std::lock_guard<std::mutex> g(self->labels_mu_);
    auto& labels = self->labels_;
    if (auto it = std::find(labels.begin(), labels.end(), view->label); it != labels.end()) {
        labels.erase(it);
    }
}

// ---- GtkShell ----

GtkShell::GtkShell(const shell::ApplicationContext& context, std::shared_ptr<UrlOpener> opener,
                   GtkShellOptions options)
    : impl_(std::make_unique<Impl>(this, context, std::move(opener), options)) {
    // `build` relies on the context, settings and icon made here.
    impl_->setup_context();
    // Installed before any window exists, so the first focus loss is already classified.
    watch_focus_grabs();
}

GtkShell::~GtkShell() = default;

void GtkShell::set_hooks(ShellHooks hooks) { impl_->hooks = std::move(hooks); }

Status GtkShell::create_window(const WindowSpec& spec) {
    auto built = impl_->build(spec);
    if (!built.ok()) {
        return built.error();
    }
    return ok_status();
}

bool GtkShell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

namespace {
Error no_window(std::string_view label) { return make_error("no window with the label \"" + std::string(label) + "\""); }
}  // namespace

Status GtkShell::show(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    gtk_widget_show(view->window);
    return ok_status();
}

Status GtkShell::hide(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    transparent_views::forget_picture(view);
    gtk_widget_hide(view->window);
    return ok_status();
}

Status GtkShell::maximize(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    gtk_window_maximize(GTK_WINDOW(view->window));
    return ok_status();
}

Status GtkShell::focus(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    // Presenting also shows a hidden window and restores a minimized one.
    gtk_window_present(GTK_WINDOW(view->window));
    return ok_status();
}

Status GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    // GTK keeps the input shape and applies it again whenever the window is
    // realized, so this holds for a window not shown yet.
    view->ignore_cursor = ignore;
    view_signals::apply_input_shape(view);
    return ok_status();
}

Status GtkShell::start_dragging(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    // A window has no GDK window before it is realized, and a hidden one may still have it, so
    // both are checked.
    GdkWindow* gdk_window = gtk_widget_get_window(view->window);
    if (gdk_window == nullptr || !gtk_widget_get_visible(view->window)) {
        return make_error("the window \"" + std::string(label) + "\" is not shown");
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return make_error("no pointer to drag the window with");
    }
    // Without a recorded button press the move starts at the pointer's present position, as if by
    // the first button.
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint button = 1;
    guint32 time = GDK_CURRENT_TIME;
    if (view->have_press) {
        // From where the button went down: the window keeps its place under
        // the pointer even when the page starts the move a little later.
        button = view->press_button;
        time = view->press_time;
        x = static_cast<int>(std::lround(view->press_x_root));
        y = static_cast<int>(std::lround(view->press_y_root));
    }
    gtk_window_begin_move_drag(GTK_WINDOW(view->window), static_cast<gint>(button), x, y, time);
    return ok_status();
}

Status GtkShell::toggle_maximize(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    window_buttons::maximize_clicked(GTK_WINDOW(view->window));
    return ok_status();
}

namespace {
// Every value is multiplied by the scale: a monitor of 1920 by 1080 logical pixels at scale 2 is
// reported as 3840 by 2160, and its origin is scaled in the same way.
Display display_of(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK reports application (logical) pixels; the displays are physical.
    return Display{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale, scale};
}
}  // namespace

Result<std::vector<Display>> GtkShell::displays() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return make_error("no display is open");
    }
    std::vector<Display> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        // A monitor that GDK does not return is skipped, so the list can be shorter than the
        // count.
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr) {
            out.push_back(display_of(monitor));
        }
    }
    return out;
}

Result<std::optional<Display>> GtkShell::primary_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return make_error("no display is open");
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // The desktop may name no primary monitor; the first one then takes its place.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        // Having no monitor is a valid answer without a value; the error above is kept for having
        // no display connection.
        return std::optional<Display>{};
    }
    return std::optional<Display>(display_of(monitor));
}

// `std::exit` does not return and does not unwind the stack, so objects in the callers' frames are
// not destroyed. Registered exit handlers and static destructors do run.
void GtkShell::exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

void GtkShell::deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) {
    // The task owns copies of the texts, so the caller's strings may go away. It holds a bare
    // pointer to the implementation, so the shell must still exist when the loop runs it.
    post_to_main([impl = impl_.get(), label, event = valid_utf8(event), payload = valid_utf8(payload_json)] {
        View* view = impl->find(label);
        if (view == nullptr) {
            return;
        }
        page_channel::send_event(view, event, payload);
    });
}

void GtkShell::eval_script(const std::string& label, const std::string& script) {
    // Posted like an event, so the call returns before the script has run, and an unknown label is
    // dropped without an error.
    post_to_main([impl = impl_.get(), label, script = valid_utf8(script)] {
        View* view = impl->find(label);
        if (view == nullptr) {
            return;
        }
        page_channel::run_script(view, script);
    });
}

std::vector<std::string> GtkShell::labels() {
    // The copy is made while the lock is held; the caller gets a snapshot that later windows do
    // not change.
    std::lock_guard<std::mutex> g(labels_mu_);
    return labels_;
}

}  // namespace quorvel::platform::gtk

