#include "platform/linux/gtk/gio_running_copy.hpp"

// Before GDK's X11 header: Xlib's Status macro would rename its functions' type.
#include "util/private_files.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "shell/one_copy.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace quorvel::platform::gtk {

namespace {

// The platform data key of a startup-notification id, as GTK sends it.
constexpr const char* kStartupIdKey = "desktop-startup-id";
// Where the running copy keeps the id of the activation being handled.
constexpr const char* kPendingStartupId = "quorvel-pending-startup-id";

// The X server's time now: the time stamp of a property change on a window
// of our own. Nothing when the display cannot be opened.
std::optional<unsigned long> x_server_time(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        return std::nullopt;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const Atom property = XInternAtom(display, "_QUORVEL_TIME", False);
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(display, window, PropertyChangeMask, &event);
    const unsigned long time = event.xproperty.time;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return time;
}

}  // namespace

struct GioRunningCopy::State {
    std::string id;
    std::string display;
    GApplication* app = nullptr;
    std::function<void()> show;
    // The data folder's lock file, held open (and locked) while this copy
    // runs; -1 before claim_data_folder().
    int lock_fd = -1;
    // The display the data folder's holder recorded, when
    // claim_data_folder() found the folder in use; empty otherwise or when
    // unknown.
    std::string holder_display;
    // The lock file that claim_data_folder() found held, open read-write
    // or read-only (it takes no lock); -1 otherwise, and once tell_user()
    // is done with it.
    int held_lock_fd = -1;
};

namespace {

// A GApplication that sends the activation's startup id and, in the running
// copy, keeps the one it receives for the activate handler.
struct CopyApp {
    GApplication parent;
    GioRunningCopy::State* state;
};
struct CopyAppClass {
    GApplicationClass parent_class;
};

GApplicationClass* g_parent_class = nullptr;

// The later start, before its request goes out.
void add_platform_data(GApplication* app, GVariantBuilder* builder) {
    g_parent_class->add_platform_data(app, builder);
    const GioRunningCopy::State* state = reinterpret_cast<CopyApp*>(app)->state;
    std::string startup_id;
    const char* given = g_getenv("DESKTOP_STARTUP_ID");
    if (given != nullptr && given[0] != '\0' && g_utf8_validate(given, -1, nullptr)) {
        startup_id = given;
    } else if (state != nullptr && !state->display.empty()) {
        if (const auto now = x_server_time(state->display)) {
            startup_id = "quorvel-" + std::to_string(getpid()) + "_TIME" + std::to_string(*now);
        }
    }
    if (!startup_id.empty()) {
        g_variant_builder_add(builder, "{sv}", kStartupIdKey, g_variant_new_string(startup_id.c_str()));
    }
}

// The running copy, before each activation's handler runs.
void before_emit(GApplication* app, GVariant* platform_data) {
    g_parent_class->before_emit(app, platform_data);
    const gchar* startup_id = nullptr;
    if (platform_data != nullptr && g_variant_lookup(platform_data, kStartupIdKey, "&s", &startup_id) &&
        startup_id[0] != '\0') {
        g_object_set_data_full(G_OBJECT(app), kPendingStartupId, g_strdup(startup_id), g_free);
    } else {
        g_object_set_data(G_OBJECT(app), kPendingStartupId, nullptr);
    }
}

void copy_app_class_init(gpointer klass, gpointer) {
    g_parent_class = static_cast<GApplicationClass*>(g_type_class_peek_parent(klass));
    auto* app_class = static_cast<GApplicationClass*>(klass);
    app_class->add_platform_data = add_platform_data;
    app_class->before_emit = before_emit;
}

GType copy_app_type() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_APPLICATION, "QuorvelRunningCopy", sizeof(CopyAppClass), copy_app_class_init, sizeof(CopyApp),
        nullptr, static_cast<GTypeFlags>(0));
    return type;
}

void on_activate(GApplication* app, gpointer data) {
    auto* state = static_cast<GioRunningCopy::State*>(data);
    // The activation's time becomes the display's user time, which showing
    // and focusing the window hand to the window manager.
    std::string startup_id;
    if (const auto* pending = static_cast<const char*>(g_object_get_data(G_OBJECT(app), kPendingStartupId))) {
        startup_id = pending;
        g_object_set_data(G_OBJECT(app), kPendingStartupId, nullptr);
    }
    GdkDisplay* display = gdk_display_get_default();
    const bool on_x11 = display != nullptr && GDK_IS_X11_DISPLAY(display);
    if (on_x11 && !startup_id.empty()) {
        gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
    }
    if (state->show) {
        state->show();
    }
    if (on_x11 && !startup_id.empty()) {
        // The launcher's busy cursor for that start ends.
        gdk_notify_startup_complete_with_id(startup_id.c_str());
    }
}

}  // namespace

std::string running_copy_id(std::string_view application_id, std::string_view display,
                            std::string_view host_name) {
    std::string id(application_id);
    const std::string normal = shell::normal_display_name(display, host_name);
    display = normal;
    // "host:number.screen": the screen is left out.
    const std::size_t colon = display.rfind(':');
    if (colon != std::string_view::npos) {
        const std::size_t dot = display.find('.', colon);
        if (dot != std::string_view::npos) {
            display = display.substr(0, dot);
        }
    }
    if (display.empty()) {
        return id;
    }
    // An element of a bus name: letters, digits and '_', not starting with
    // a digit.
    id += ".display";
    for (const char c : display) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        id.push_back(plain ? c : '_');
    }
    return id;
}

GioRunningCopy::GioRunningCopy(std::string application_id, std::string display)
    : state_(std::make_unique<State>()) {
    state_->id = std::move(application_id);
    state_->display = std::move(display);
}

namespace {

void drop_app(GioRunningCopy::State& state) {
    if (state.app != nullptr) {
        reinterpret_cast<CopyApp*>(state.app)->state = nullptr;
        g_signal_handlers_disconnect_by_data(state.app, &state);
        g_object_unref(state.app);
        state.app = nullptr;
    }
}

// The dialog of tell_user() while the holder of the data folder is watched
// on the bus.
struct HolderWatch {
    GtkWidget* dialog = nullptr;
    bool seen = false;
};

// The dialog of tell_user() while the data folder's lock is watched: the
// lock file open read-only, and the main loop's timer that looks at it.
struct LockWatch {
    GtkWidget* dialog = nullptr;
    int fd = -1;
    guint timer = 0;
};

// How often the lock is looked at while the dialog shows: the dialog goes
// at most this long after the holder ended.
constexpr guint kLockLookSeconds = 1;

// How often, and how far apart, a start tries the lock again before it
// counts the folder as held (see claim_data_folder()).
constexpr int kLockRetries = 3;
constexpr std::chrono::microseconds kLockRetryPause{5000};

// Whether no process holds the lock on `fd`'s file. While the holder runs
// the shared lock is refused at once and nothing is taken; once it is
// free, it is taken and let go again straight away.
bool lock_is_free(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // Held (EWOULDBLOCK), or no answer this time: looked at again later.
        return false;
    }
    flock(fd, LOCK_UN);
    return true;
}

gboolean on_lock_look(gpointer data) {
    auto* watch = static_cast<LockWatch*>(data);
    if (!lock_is_free(watch->fd)) {
        return G_SOURCE_CONTINUE;
    }
    watch->timer = 0;
    gtk_dialog_response(GTK_DIALOG(watch->dialog), GTK_RESPONSE_CLOSE);
    return G_SOURCE_REMOVE;
}

void on_holder_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<HolderWatch*>(data)->seen = true;
}

// A name that was never seen is no sign: the holder may be on no bus or
// another one.
void on_holder_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* watch = static_cast<HolderWatch*>(data);
    if (watch->seen && watch->dialog != nullptr) {
        gtk_dialog_response(GTK_DIALOG(watch->dialog), GTK_RESPONSE_CLOSE);
    }
}

}  // namespace

GioRunningCopy::~GioRunningCopy() {
    if (state_->held_lock_fd >= 0) {
        close(state_->held_lock_fd);
    }
    if (state_->lock_fd >= 0) {
        close(state_->lock_fd);
    }
    drop_app(*state_);
}

Result<bool> GioRunningCopy::claim() {
    if (state_->app != nullptr) {
        return make_error("the running copy was claimed already");
    }
    const std::string id = running_copy_id(state_->id, state_->display, g_get_host_name());
    if (!g_application_id_is_valid(id.c_str())) {
        return make_error("\"" + id + "\" is no application identifier");
    }
    state_->app = G_APPLICATION(g_object_new(copy_app_type(), "application-id", id.c_str(), "flags",
                                             G_APPLICATION_DEFAULT_FLAGS, nullptr));
    reinterpret_cast<CopyApp*>(state_->app)->state = state_.get();
    g_signal_connect(state_->app, "activate", G_CALLBACK(on_activate), state_.get());
    GError* error = nullptr;
    if (!g_application_register(state_->app, nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
        return make_error("cannot register on the session bus: " + message);
    }
    return !g_application_get_is_remote(state_->app);
}

Status GioRunningCopy::ask_to_show() {
    if (state_->app == nullptr || !g_application_get_is_remote(state_->app)) {
        return make_error("no other copy runs");
    }
    g_application_activate(state_->app);
    // The call is queued on the bus connection without waiting for an
    // answer; it must be sent before this process ends.
    GDBusConnection* bus = g_application_get_dbus_connection(state_->app);
    if (bus == nullptr) {
        return make_error("no session bus connection");
    }
    GError* error = nullptr;
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
        return make_error("cannot send the request: " + message);
    }
    return ok_status();
}

void GioRunningCopy::on_show_request(std::function<void()> show) { state_->show = std::move(show); }

void GioRunningCopy::step_aside() {
    state_->show = nullptr;
    const bool primary = state_->app != nullptr && g_application_get_is_registered(state_->app) &&
                         !g_application_get_is_remote(state_->app);
    GDBusConnection* bus = primary ? g_application_get_dbus_connection(state_->app) : nullptr;
    if (bus != nullptr) {
        g_object_ref(bus);
    }
    // The application's last reference: its objects leave the bus and its
    // name is released, without waiting for the bus's answer.
    drop_app(*state_);
    if (bus == nullptr) {
        return;
    }
    // Released again, waiting this time: the bus answers in order, so the
    // name is free once this returns, before a later start can ask.
    const std::string id = running_copy_id(state_->id, state_->display, g_get_host_name());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    if (error != nullptr) {
        std::fprintf(stderr, "[quorvel] Cannot give up the running copy's name %s: %s\n", id.c_str(),
                     error->message);
        g_error_free(error);
    }
    g_object_unref(bus);
}

Result<std::optional<std::string>> GioRunningCopy::claim_data_folder(const std::filesystem::path& lock_file) {
    if (state_->lock_fd >= 0) {
        return make_error("the data folder was claimed already");
    }
    // The data folder is the user's alone, as the store and the settings
    // make it: the first start creates it here.
    if (Status made = make_private_folder(lock_file.parent_path()); !made) {
        return make_error("cannot create " + lock_file.parent_path().string() + ": " + made.message());
    }
    // Close-on-exec: a program started from here must not keep the lock
    // after this process ends.
    int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // A folder the user cannot write to: the lock still tells copies apart.
        fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        return make_error("cannot open " + lock_file.string() + ": " + std::strerror(errno));
    }
    // A refusal is tried again a few times, a few milliseconds apart: the
    // dialog of a refused start takes the lock shared for an instant, once
    // a second, to see whether the holder is gone, and a start that comes
    // in that instant must not be refused for it.
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    for (int retry = 0; locked != 0 && errno == EWOULDBLOCK && retry < kLockRetries; ++retry) {
        g_usleep(kLockRetryPause.count());
        locked = flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        const int failure = errno;
        if (failure != EWOULDBLOCK) {
            close(fd);
            return make_error("cannot lock " + lock_file.string() + ": " + std::strerror(failure));
        }
        // The holder's display: the file's first line.
        std::string holder;
        char buffer[256];
        const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            holder.assign(buffer, static_cast<std::size_t>(got));
            holder = holder.substr(0, holder.find('\n'));
            if (!g_utf8_validate(holder.c_str(), static_cast<gssize>(holder.size()), nullptr)) {
                holder.clear();
            }
        }
        state_->holder_display = holder;
        // Kept open: the dialog of tell_user() watches the lock through it.
        state_->held_lock_fd = fd;
        return std::optional<std::string>(std::move(holder));
    }
    state_->lock_fd = fd;
    if (writable) {
        // The user's alone, as every file of the folder.
        keep_file_private(lock_file);
        // Written over the last holder's line and cut after it, so that a
        // start that reads it meanwhile finds one whole line.
        const std::string record = shell::normal_display_name(state_->display, g_get_host_name()) + "\n";
        if (pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
            (void)ftruncate(fd, static_cast<off_t>(record.size()));
        }
    }
    return std::optional<std::string>();
}

void GioRunningCopy::tell_user(const std::string& headline, const std::string& detail) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return;
    }
    // Texts as plain text, never as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "quorvel");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The message is true while the holder runs: it goes when the data
    // folder's lock is free (the holder ended, however it ended), or when
    // the holder's name leaves the bus (the holder quit), whichever is
    // seen first. The holder's name may be on another session bus (one bus
    // per login): only the lock tells then.
    LockWatch lock_watch{dialog};
    lock_watch.fd = std::exchange(state_->held_lock_fd, -1);
    if (lock_watch.fd >= 0) {
        lock_watch.timer = g_timeout_add_seconds(kLockLookSeconds, on_lock_look, &lock_watch);
    }
    guint watch_id = 0;
    HolderWatch* watch = nullptr;
    if (!state_->holder_display.empty()) {
        const std::string holder = running_copy_id(state_->id, state_->holder_display, g_get_host_name());
        if (g_application_id_is_valid(holder.c_str())) {
            watch = new HolderWatch{dialog, false};
            watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, holder.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                        on_holder_appeared, on_holder_vanished, watch,
                                        [](gpointer data) { delete static_cast<HolderWatch*>(data); });
        }
    }
    gtk_window_present(GTK_WINDOW(dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
    if (watch != nullptr) {
        watch->dialog = nullptr;
        g_bus_unwatch_name(watch_id);
    }
    if (lock_watch.timer != 0) {
        g_source_remove(lock_watch.timer);
    }
    if (lock_watch.fd >= 0) {
        close(lock_watch.fd);
    }
    gtk_widget_destroy(dialog);
    // The window goes from the screen before this process ends.
    gdk_display_flush(gdk_display_get_default());
}

}  // namespace quorvel::platform::gtk
