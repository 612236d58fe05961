#include "platform/linux/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/glib_text.hpp"
#include "platform/linux/gtk/gtk_keyboard.hpp"
#include "platform/linux/gtk/main_loop.hpp"
#include "platform/linux/gtk/window_focus.hpp"
#include "platform/linux/gtk/window_shape.hpp"
#include "shell/assets.hpp"

namespace quorvel::platform::gtk {

std::vector<std::string> prepare_web_engine(bool automation) {
    std::vector<std::string> set_here;
    auto set_unless_given = [&set_here](const char* name, const char* value) {
        if (g_getenv(name) == nullptr && g_setenv(name, value, FALSE)) {
            set_here.emplace_back(name);
        }
    };
    if (!automation) {
        set_unless_given("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        set_unless_given("GDK_GL", "disable");
    }
    set_unless_given("JSC_useJIT", "false");
    return set_here;
}

bool is_external_url(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

namespace {

constexpr const char* kSchemeName = "quorvel";
constexpr const char* kMessageHandler = "quorvel";
constexpr const char* kDispatchBody =
    "window.__QUORVEL_TRANSPORT__ && window.__QUORVEL_TRANSPORT__.dispatch(event, JSON.parse(payload))";

int to_pixels(double logical) {
    if (!std::isfinite(logical)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(logical, -1.0e6, 1.0e6)));
}

void picture_after_script(GtkShell::View* view);

// Fire-and-forget script calls: a page that is gone or a script that throws
// is no failure of the caller, so the outcome is only collected. The view
// given is drawn from a new picture of its page if it is drawn so.
void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    picture_after_script(static_cast<GtkShell::View*>(data));
}

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    picture_after_script(static_cast<GtkShell::View*>(data));
}

// A secret of the view: 128 random bits as hex; empty when the system has
// no random source (every message is then refused).
std::string random_token() {
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got <= 0) {
            return {};
        }
        have += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// WebKit does not say which frame posted a message, and every frame has the
// message handler. So the app's top frame gets, before the transport, a
// postMessage that puts the view's secret in front of each message; a frame
// of another origin has its own handler object and never sees the secret.
std::string signing_script(const std::string& token) {
    return "(() => {\n"
           "  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;\n"
           "  if (!h) return;\n"
           "  const post = h.postMessage.bind(h);\n"
           "  const secret = '" + token + "';\n"
           "  Object.defineProperty(h, 'postMessage', {\n"
           "    value: (message) => post(secret + '\\n' + String(message)),\n"
           "    writable: false, configurable: false, enumerable: false,\n"
           "  });\n"
           "})();\n";
}

// A message is an application command when it names one with "cmd".
bool is_command_message(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() && parsed.contains("cmd");
}

}  // namespace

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

// One page message waiting for its answer. The reply and the script
// context are released on the main thread, after the answer.
struct PendingReply {
    std::atomic<bool> answered{false};
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    bool command = false;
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

namespace {

using Impl = GtkShell::Impl;
using View = GtkShell::View;

// ---- the app's own URL scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path != nullptr ? raw_path : "";
    std::optional<shell::ServedAsset> served;
    try {
        served = shell::serve(impl->context.assets, path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] Serving %s failed: %s\n", path.c_str(), e.what());
    }
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->bytes.size();
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// ---- transparent windows without a compositor ----
//
// Without a compositing manager the X server blends nothing: a transparent
// window's clear parts show black, the overlay button as a black square and
// the captions card as a black bar. There such a window takes the shape of
// what it shows (the disc inscribed in it, or what its page paints), and
// where a compositor runs it has no shape. Both follow a compositor that
// starts or stops, also while the window is hidden: shown again, it never
// has a shape of before. A window shaped to its page's picture takes each
// shape as that picture is drawn (see `on_view_draw`), never before or
// after it: the X server would show black wherever the shape holds more
// than the picture paints. The input shape is left as the window has it (see
// `apply_input_shape`); X takes no input outside this shape either.

cairo_region_t* disc_region(int width, int height) {
    cairo_region_t* region = cairo_region_create();
    const double radius = std::min(width, height) / 2.0;
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    for (int y = 0; y < height; ++y) {
        const double dy = y + 0.5 - cy;
        if (std::abs(dy) >= radius) {
            continue;
        }
        const double half = std::sqrt(radius * radius - dy * dy);
        const int left = static_cast<int>(std::lround(cx - half));
        const int right = static_cast<int>(std::lround(cx + half));
        if (right > left) {
            const cairo_rectangle_int_t row{left, y, right - left, 1};
            cairo_region_union_rectangle(region, &row);
        }
    }
    return region;
}

// The window's pixels where the picture (an image surface) is at least half
// opaque; none without a picture.
cairo_region_t* painted_region(cairo_surface_t* picture) {
    cairo_region_t* region = cairo_region_create();
    if (picture == nullptr) {
        return region;
    }
    double scale_x = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(picture, &scale_x, &scale_y);
    const int columns = cairo_image_surface_get_width(picture);
    const int rows = cairo_image_surface_get_height(picture);
    const int width = static_cast<int>(columns / scale_x);
    const int height = static_cast<int>(rows / scale_y);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    for (int y = 0; y < height; ++y) {
        const int row = std::min(rows - 1, static_cast<int>(y * scale_y));
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        int start = -1;
        for (int x = 0; x <= width; ++x) {
            const bool shown =
                x < width && (pixels[std::min(columns - 1, static_cast<int>(x * scale_x))] >> 24) >= 128;
            if (shown && start < 0) {
                start = x;
            } else if (!shown && start >= 0) {
                const cairo_rectangle_int_t run{start, y, x - start, 1};
                cairo_region_union_rectangle(region, &run);
                start = -1;
            }
        }
    }
    return region;
}

void shape_window(View* view) {
    if (!view->alive || !view->transparent || view->shape == WindowShape::whole) {
        return;
    }
    if (view->shape == WindowShape::painted && !view->cpu_painted) {
        // Drawn by the engine itself (automation runs), whose picture is
        // not at hand here: the window stays whole.
        return;
    }
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(view->window));
    cairo_region_t* region = nullptr;
    if (view->shape == WindowShape::disc) {
        region = composited ? nullptr : disc_region(view->width, view->height);
    } else if (view->picture == nullptr) {
        // Nothing to draw (hidden, or shown before its first picture is
        // in): the window is empty, with a compositor too, which would
        // otherwise show the window's contents before anything is drawn in
        // them (black).
        region = cairo_region_create();
    } else {
        region = composited ? nullptr : cairo_region_copy(view->picture_region);
    }
    const bool same = region == nullptr ? view->shape_region == nullptr
                                        : view->shape_region != nullptr && cairo_region_equal(region, view->shape_region);
    if (same) {
        if (region != nullptr) {
            cairo_region_destroy(region);
        }
        return;
    }
    // Not through GTK: GDK keeps a shape from the X server while the window
    // is hidden or when it is empty (see `set_bounding_shape`). Before the
    // window is realized, `on_realize` sets it.
    set_bounding_shape(view->window, region);
    if (view->shape_region != nullptr) {
        cairo_region_destroy(view->shape_region);
    }
    view->shape_region = region;
}

// The window's shape on the X server once it has an X window.
void on_realize(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    set_bounding_shape(view->window, view->shape_region);
}

// The picture a transparent view is drawn from (null: none), and its shape.
void set_picture(View* view, cairo_surface_t* picture) {
    if (view->picture != nullptr) {
        cairo_surface_destroy(view->picture);
    }
    if (view->picture_region != nullptr) {
        cairo_region_destroy(view->picture_region);
    }
    view->picture = picture;
    view->picture_region = picture != nullptr && view->shape == WindowShape::painted ? painted_region(picture) : nullptr;
}

// Before a window drawn from its page's picture is hidden, and once it is:
// shown again, it shows nothing until its page's picture of then is in. Its
// shape is emptied while it is still shown, so that no frame of the window
// manager is left with a shape of its own when it goes.
void forget_picture(View* view) {
    if (view->picture != nullptr) {
        set_picture(view, nullptr);
        shape_window(view);
    }
}

void on_composited_changed(GdkScreen*, gpointer data) {
    for (View* view : static_cast<Impl*>(data)->views) {
        shape_window(view);
    }
}

// ---- what the transparent windows show ----
//
// Painted without the GPU, the engine keeps a transparent view's picture in
// a store of this process and lays each update over what the store held:
// whatever a page drew half-transparent (a glow, a shadow, the edge of a
// line) and then took away or moved stays in that store, and a change drawn
// again and again (an animation) builds up into a solid blob. Painting that
// store can also hold the main loop for up to half a second after the
// window is shown, waiting for the web process. The web process's own
// picture of the page is always right. So a transparent view is drawn from
// that picture instead of the store: each time the view is to be drawn
// (the engine has an update, or the window was shown or exposed), the
// picture last received is painted and the page's picture is asked for
// again. One that differs from the picture shown is drawn at once; the
// next ask then brings the same picture back, and that ends it. Nothing is
// asked for while the page does not change. Until its first picture
// arrives the engine draws the view (its store holds no earlier look yet);
// shown again later, it shows nothing until a picture of then is in. The
// pages themselves show looks without transitions or animated translucency
// on this path (each frame would be one more picture): their root element
// has the class "cpu-painted" (see `content_manager_for`).

void ask_for_picture(View* view);

// Two pictures (image surfaces) with the same pixels.
bool same_picture(cairo_surface_t* a, cairo_surface_t* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    const int width = cairo_image_surface_get_width(a);
    const int height = cairo_image_surface_get_height(a);
    if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) {
        return false;
    }
    const int stride_a = cairo_image_surface_get_stride(a);
    const int stride_b = cairo_image_surface_get_stride(b);
    const unsigned char* row_a = cairo_image_surface_get_data(a);
    const unsigned char* row_b = cairo_image_surface_get_data(b);
    for (int y = 0; y < height; ++y, row_a += stride_a, row_b += stride_b) {
        if (std::memcmp(row_a, row_b, static_cast<std::size_t>(width) * 4) != 0) {
            return false;
        }
    }
    return true;
}

void on_picture(GObject* source, GAsyncResult* result, gpointer data) {
    auto* view = static_cast<View*>(data);
    GError* error = nullptr;
    cairo_surface_t* taken = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    view->picture_asked = false;
    if (!view->alive || !view->mapped) {
        // Hidden meanwhile: shown again, it waits for a picture of then.
        view->picture_again = false;
        if (taken != nullptr) {
            cairo_surface_destroy(taken);
        }
        return;
    }
    if (view->picture_show != view->shows) {
        // Asked before the window was hidden and shown again: the page's
        // look of then.
        if (taken != nullptr) {
            cairo_surface_destroy(taken);
        }
        view->picture_again = false;
        ask_for_picture(view);
        return;
    }
    if (taken != nullptr) {
        // A copy of our own in memory, to compare with the one shown.
        double scale_x = 1;
        double scale_y = 1;
        cairo_surface_get_device_scale(taken, &scale_x, &scale_y);
        cairo_surface_t* copy = nullptr;
        if (cairo_surface_get_type(taken) == CAIRO_SURFACE_TYPE_IMAGE &&
            cairo_image_surface_get_format(taken) == CAIRO_FORMAT_ARGB32) {
            copy = cairo_surface_reference(taken);
        } else {
            double x1 = 0;
            double y1 = 0;
            double x2 = 0;
            double y2 = 0;
            cairo_t* probe = cairo_create(taken);
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround((x2 - x1) * scale_x)),
                                              static_cast<int>(std::lround((y2 - y1) * scale_y)));
            cairo_surface_set_device_scale(copy, scale_x, scale_y);
            cairo_t* cr = cairo_create(copy);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, taken, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
        cairo_surface_destroy(taken);
        cairo_surface_flush(copy);
        // The engine leaves the picture's scale at 1 on a scaled display:
        // its pixels are the window's device pixels.
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view->web_view));
        if (scale > 1 && scale_x == 1 && scale_y == 1) {
            cairo_surface_set_device_scale(copy, scale, scale);
        }
        if (same_picture(view->picture, copy)) {
            cairo_surface_destroy(copy);
        } else {
            // Shaped to it when it is drawn.
            set_picture(view, copy);
            view->pictured = true;
            gtk_widget_queue_draw(GTK_WIDGET(view->web_view));
        }
    }
    if (view->picture_again) {
        view->picture_again = false;
        ask_for_picture(view);
    }
}

void ask_for_picture(View* view) {
    if (view->picture_asked) {
        view->picture_again = true;
        return;
    }
    view->picture_asked = true;
    view->picture_show = view->shows;
    webkit_web_view_get_snapshot(view->web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_picture, view);
}

// After a script or an event sent to the page: its look may have changed
// where the window shows nothing (without a compositor, shaped to what the
// page painted before, it may show nothing at all, and then is never asked
// to draw), so a new picture is asked for.
void picture_after_script(View* view) {
    if (view != nullptr && view->alive && view->cpu_painted && view->mapped) {
        ask_for_picture(view);
    }
}

// Draws a transparent view in place of the engine.
gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->pictured) {
        // Shown for the first time: the engine's store holds no earlier look
        // of this view, so the engine draws it right until the first picture
        // is in (a window shown only for a moment would otherwise stay blank
        // then). A window shaped to its picture stays empty until then.
        ask_for_picture(view);
        return FALSE;
    }
    // The shape of this picture goes to the X server with the picture
    // itself: both are in the requests of this frame.
    shape_window(view);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (view->picture != nullptr) {
        cairo_set_source_surface(cr, view->picture, 0, 0);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    ask_for_picture(view);
    return TRUE;
}

// ---- signals of a view and its window ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* view = static_cast<View*>(data);
    try {
        view->impl->handle_message(view, value, reply);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] Page message of %s failed: %s\n", view->label.c_str(), e.what());
        webkit_script_message_reply_return_error_message(reply, e.what());
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED && view->impl->hooks.on_page_load_started) {
        view->impl->hooks.on_page_load_started(view->label);
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        picture_after_script(view);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* view = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    view->impl->decide_navigation(decision, type);
    return TRUE;
}

// No page ever opens a web view of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        view->have_press = true;
        view->press_button = event->button;
        view->press_time = event->time;
        view->press_x_root = event->x_root;
        view->press_y_root = event->y_root;
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->impl->hooks.on_focus) {
        view->impl->hooks.on_focus(view->label, true);
    }
    return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->impl->hooks.on_key_with_unexpressible_modifier || event->is_modifier != 0) {
        return FALSE;
    }
    const unsigned state = event->state;
    return view->impl->hooks.on_key_with_unexpressible_modifier(
               view->label, [state] { return unexpressible_modifier(state); })
               ? TRUE
               : FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* view = static_cast<View*>(data);
    // Another program's keyboard grab takes the focus only while its keys
    // are held; when the application keeps it, neither the window nor the
    // web view hears of that loss.
    if (auto combination = take_focus_grab();
        combination && view->impl->hooks.on_focus_grabbed && view->impl->hooks.on_focus_grabbed(view->label, *combination)) {
        return TRUE;
    }
    if (view->impl->hooks.on_focus) {
        view->impl->hooks.on_focus(view->label, false);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->impl->hooks.on_close_request && view->impl->hooks.on_close_request(view->label)) {
        return TRUE;
    }
    return FALSE;
}

void apply_input_shape(View* view) {
    if (view->ignore_cursor) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(view->window, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(view->window, nullptr);
    }
}

// A reparenting window manager copies the input shape to its frame only when
// it hears of a change after managing the window (openbox does so): a shape
// set before the window was mapped is set again once it is.
// Tells the hook when the window comes on screen or leaves it.
void report_visibility(View* view) {
    const bool now = view->alive && view->mapped && !view->iconified;
    if (now == view->on_screen) {
        return;
    }
    view->on_screen = now;
    if (view->impl->hooks.on_visibility) {
        view->impl->hooks.on_visibility(view->label, now);
    }
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->ignore_cursor) {
        gtk_widget_input_shape_combine_region(view->window, nullptr);
        apply_input_shape(view);
    }
    view->mapped = true;
    ++view->shows;
    report_visibility(view);
    if (view->cpu_painted) {
        // Shaped to what its page paints, the window may not be drawn
        // before its first picture is in.
        ask_for_picture(view);
    }
    return FALSE;
}

gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->mapped = false;
    // Hidden before its first picture came, the window was drawn by the
    // engine: its store holds that look now.
    view->pictured = true;
    forget_picture(view);
    report_visibility(view);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    report_visibility(view);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->mapped = false;
    report_visibility(view);
    view->impl->view_gone(view);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    std::fprintf(stderr, "[quorvel] The web process of the %s window %s\n", view->label.c_str(), why);
    if (view->impl->hooks.on_web_process_gone) {
        view->impl->hooks.on_web_process_gone(view->label);
    }
}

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

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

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
void maximize_clicked(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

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
    web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, kSchemeName, serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kSchemeName);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kSchemeName);

    // A few small local pages: no page cache, no memory cache to keep warm.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    screen = gdk_screen_get_default();
    if (screen != nullptr) {
        composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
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
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    if (context.icon_rgba.size() == static_cast<std::size_t>(shell::kIconSize * shell::kIconSize * 4)) {
        GBytes* bytes = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
        icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shell::kIconSize, shell::kIconSize,
                                         shell::kIconSize * 4);
        g_bytes_unref(bytes);
    }
}

WebKitUserContentManager* GtkShell::Impl::content_manager_for(View* view) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The transport and the global interface reach the app's own pages only.
    const gchar* allow[] = {"quorvel://*/*", nullptr};
    view->token = random_token();
    std::vector<std::string> scripts;
    scripts.push_back(signing_script(view->token));
    scripts.emplace_back(shell::transport_script());
    for (const std::string& script : context.global_scripts) {
        if (std::find(scripts.begin(), scripts.end(), script) == scripts.end()) {
            scripts.push_back(script);
        }
    }
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    if (view->cpu_painted) {
        // Painted without the GPU: the page shows its looks without
        // transitions or animated translucency (see `on_view_draw`).
        WebKitUserScript* script = webkit_user_script_new(
            "document.documentElement.classList.add('cpu-painted');", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    // Connected before registering: the handler answers every message.
    g_signal_connect(manager, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message), view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
    return manager;
}

Result<View*> GtkShell::Impl::build(const WindowSpec& spec) {
    if (find(spec.label) != nullptr) {
        return make_error("a window with the label \"" + spec.label + "\" already exists");
    }
    auto* view = new View;
    view->impl = this;
    view->label = spec.label;
    view->is_main = spec.label == "main";
    view->transparent = spec.transparent;
    view->cpu_painted = spec.transparent && !automation_on();

    WebKitUserContentManager* manager = content_manager_for(view);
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
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), view);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), view);
    gtk_window_set_title(win, spec.title.c_str());
    if (icon != nullptr) {
        gtk_window_set_icon(win, icon);
    }
    const int width = std::max(1, to_pixels(spec.width));
    const int height = std::max(1, to_pixels(spec.height));
    gtk_window_set_default_size(win, width, height);
    if (!spec.resizable) {
        // A fixed window is as large as its content asks for.
        gtk_widget_set_size_request(widget, width, height);
    } else if (spec.min_width || spec.min_height) {
        gtk_widget_set_size_request(widget, spec.min_width ? std::max(1, to_pixels(*spec.min_width)) : -1,
                                    spec.min_height ? std::max(1, to_pixels(*spec.min_height)) : -1);
    }
    gtk_window_set_resizable(win, spec.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(win, spec.always_on_top ? TRUE : FALSE);
    if (!spec.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
    }
    if (!spec.focused || !spec.focusable) {
        gtk_window_set_focus_on_map(win, FALSE);
    }
    if (spec.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr) {
            gtk_widget_set_visual(window, rgba);
        }
        gtk_widget_set_app_paintable(window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view->web_view, &clear);
        view->shape = spec.shape;
        view->width = width;
        view->height = height;
        shape_window(view);
        g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), view);
    }

    if (spec.hidden_title && spec.decorations) {
        // An empty title bar: the frame stays (borders, resizing) and the
        // page fills the window up to its top edge, under the buttons.
        GtkWidget* no_bar = gtk_event_box_new();
        gtk_window_set_titlebar(win, no_bar);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), widget);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), floating_window_buttons(window, view, automation_on()));
        gtk_container_add(GTK_CONTAINER(window), overlay);
        gtk_widget_show(overlay);
    } else {
        gtk_container_add(GTK_CONTAINER(window), widget);
    }
    gtk_widget_show(widget);

    if (spec.x || spec.y) {
        gtk_window_move(win, to_pixels(spec.x.value_or(0)), to_pixels(spec.y.value_or(0)));
    }
    if (spec.maximized) {
        gtk_window_maximize(win);
    }

    g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), view);
    g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), view);
    g_signal_connect(widget, "create", G_CALLBACK(on_create), view);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(on_button_press), view);
    if (view->cpu_painted) {
        g_signal_connect(widget, "draw", G_CALLBACK(on_view_draw), view);
    }
    g_signal_connect(widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view);
#ifdef QUORVEL_AUTOMATION
    if (automation_on()) {
        g_signal_connect(widget, "close", G_CALLBACK(on_view_close), view);
    }
#endif
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), view);
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap_event), view);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), view);
    watch_window_focus(window, [view](bool active) {
        if (view->alive && view->impl->hooks.on_active) {
            view->impl->hooks.on_active(view->label, active);
        }
    });

    views.push_back(view);
    {
        std::lock_guard<std::mutex> g(self->labels_mu_);
        self->labels_.push_back(spec.label);
    }

    const std::string uri = std::string(kAppPagePrefix) + spec.page;
    webkit_web_view_load_uri(view->web_view, uri.c_str());

    if (spec.visible) {
        if (spec.focused && spec.focusable) {
            gtk_window_present(win);
        } else {
            gtk_widget_show(window);
        }
    }
    return view;
}

void GtkShell::Impl::handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "a page message must be a JSON text");
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    // Only the app's own top frame knows the view's secret.
    const std::string prefix = view->token + "\n";
    const bool signed_message = !view->token.empty() && text.starts_with(prefix);
    if (signed_message) {
        text.erase(0, prefix.size());
    }
    const char* uri = webkit_web_view_get_uri(view->web_view);
    const bool app_origin =
        signed_message && uri != nullptr && std::string_view(uri).starts_with(kAppPagePrefix);

    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The first command of the main window's page: the page a user waits for.
    pending->command = !first_command_replied && hooks.on_first_command_reply && view->label == "main" &&
                       is_command_message(text);

    if (!hooks.on_message) {
        answer(pending, make_error("the shell bridge is not ready"));
        return;
    }
    shell::CommandReply on_reply = [this, pending](Result<std::string> result) {
        if (pending->answered.exchange(true)) {
            return;  // answered once already
        }
        post_to_main([this, pending, result = std::move(result)] { answer(pending, result); });
    };
    hooks.on_message(view->label, app_origin, std::move(text), std::move(on_reply));
}

void GtkShell::Impl::answer(const std::shared_ptr<PendingReply>& pending, const Result<std::string>& result) {
    if (result.ok()) {
        const std::string json = valid_utf8(result.value());
        JSCValue* value = jsc_value_new_from_json(pending->js, json.c_str());
        if (value != nullptr) {
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        } else {
            jsc_context_clear_exception(pending->js);
            webkit_script_message_reply_return_error_message(pending->reply, "the shell's reply is not JSON");
        }
    } else {
        const std::string message = valid_utf8(result.message());
        webkit_script_message_reply_return_error_message(pending->reply, message.c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    pending->reply = nullptr;
    pending->js = nullptr;
    if (pending->command && !first_command_replied) {
        first_command_replied = true;
        hooks.on_first_command_reply();
    }
}

void GtkShell::Impl::decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw_uri = webkit_uri_request_get_uri(request);
    const std::string uri = raw_uri != nullptr ? raw_uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && std::string_view(uri).starts_with(kAppPagePrefix)) {
        webkit_policy_decision_use(decision);
        return;
    }
    webkit_policy_decision_ignore(decision);
    // A link the user followed (or a new window asked for) goes to the
    // user's browser; nothing else leaves the app.
    const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (by_user && is_external_url(uri) && opener) {
        if (auto opened = opener->open(uri); !opened.ok()) {
            std::fprintf(stderr, "[quorvel] Failed to open %s: %s\n", uri.c_str(), opened.message().c_str());
        }
    }
}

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
    impl_->setup_context();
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
    forget_picture(view);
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
    apply_input_shape(view);
    return ok_status();
}

Status GtkShell::start_dragging(std::string_view label) {
    View* view = impl_->find(label);
    if (view == nullptr) {
        return no_window(label);
    }
    GdkWindow* gdk_window = gtk_widget_get_window(view->window);
    if (gdk_window == nullptr || !gtk_widget_get_visible(view->window)) {
        return make_error("the window \"" + std::string(label) + "\" is not shown");
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return make_error("no pointer to drag the window with");
    }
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
    maximize_clicked(GTK_WINDOW(view->window));
    return ok_status();
}

namespace {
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
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::optional<Display>{};
    }
    return std::optional<Display>(display_of(monitor));
}

void GtkShell::exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

void GtkShell::deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) {
    post_to_main([impl = impl_.get(), label, event = valid_utf8(event), payload = valid_utf8(payload_json)] {
        View* view = impl->find(label);
        if (view == nullptr) {
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(view->web_view, kDispatchBody, -1,
                                                       g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                       on_call_finished, view);
    });
}

void GtkShell::eval_script(const std::string& label, const std::string& script) {
    post_to_main([impl = impl_.get(), label, script = valid_utf8(script)] {
        View* view = impl->find(label);
        if (view == nullptr) {
            return;
        }
        webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, on_eval_finished, view);
    });
}

std::vector<std::string> GtkShell::labels() {
    std::lock_guard<std::mutex> g(labels_mu_);
    return labels_;
}

}  // namespace quorvel::platform::gtk
