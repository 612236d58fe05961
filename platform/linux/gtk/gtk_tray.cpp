#include "platform/linux/gtk/gtk_tray.hpp"

#include "platform/linux/gtk/xembed_icon_maps.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

namespace quorvel::platform::gtk {

struct AyatanaTray::Impl {
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    GtkWidget* menu = nullptr;
    struct Item {
        Impl* impl = nullptr;
        std::string id;
        GtkWidget* widget = nullptr;
    };
    std::vector<std::unique_ptr<Item>> items;
    AppIndicator* indicator = nullptr;
    std::string icon_dir;
    std::function<void(std::string_view)> on_menu;
    std::function<void(TrayIconEvent)> on_icon;
};

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<AyatanaTray::Impl::Item*>(data);
    if (item->impl->on_menu) {
        item->impl->on_menu(item->id);
    }
}

// The icon folder of this process, removed on every way out: at exit (the
// tray's quit item and fatal errors end the process through std::exit, which
// runs no destructor of main's objects), by remove_tray_icon_folder on the
// orderly ends that skip the exit handlers, and on SIGTERM and SIGINT, whose
// handler removes it and then lets the signal end the process as before.
// The paths are kept as plain arrays and the state in a lock-free atomic:
// the signal handler may only make async-signal-safe calls.
struct IconFolder {
    char dir[PATH_MAX] = {};
    char file[PATH_MAX] = {};
};
IconFolder g_icon_folder;
enum IconFolderState : int { kNoFolder, kFolderHeld, kFolderRemoving, kFolderRemoved };
std::atomic<int> g_icon_folder_state{kNoFolder};
static_assert(std::atomic<int>::is_always_lock_free);

// Removes the folder once, whichever thread or handler comes first.
void remove_icon_folder() {
    int held = kFolderHeld;
    if (g_icon_folder_state.compare_exchange_strong(held, kFolderRemoving)) {
        unlink(g_icon_folder.file);
        rmdir(g_icon_folder.dir);
        g_icon_folder_state.store(kFolderRemoved);
    }
}

void remove_icon_folder_at_exit() { remove_icon_folder(); }

void remove_icon_folder_on_signal(int signal_number) {
    const int saved_errno = errno;
    remove_icon_folder();
    // The signal stays blocked until this handler returns; then, with the
    // default action back, it ends the process as it would have.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
    errno = saved_errno;
}

// Main thread, once the folder and its file exist.
void hold_icon_folder(const std::string& dir, const std::string& file) {
    if (dir.size() >= sizeof g_icon_folder.dir || file.size() >= sizeof g_icon_folder.file) {
        return;
    }
    std::memcpy(g_icon_folder.dir, dir.c_str(), dir.size() + 1);
    std::memcpy(g_icon_folder.file, file.c_str(), file.size() + 1);
    g_icon_folder_state.store(kFolderHeld);
    static const bool installed = [] {
        std::atexit(remove_icon_folder_at_exit);
        for (const int signal_number : {SIGTERM, SIGINT}) {
            // Only over the default action: an ignored signal stays ignored
            // and a handler someone else installed stays in charge.
            struct sigaction current{};
            if (sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction removing{};
            removing.sa_handler = remove_icon_folder_on_signal;
            sigemptyset(&removing.sa_mask);
            removing.sa_flags = SA_RESTART;
            sigaction(signal_number, &removing, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The indicator as the library makes it, with a middle click of its own on
// the icon of the XEmbed fallback (a GtkStatusIcon, used when no
// StatusNotifier host runs). The library's handler of that click measures
// the status icon as if it were a widget, which it is not: GTK writes
// "gtk_widget_get_allocation: assertion 'GTK_IS_WIDGET (widget)' failed" and
// the size it then compares the click with is whatever the stack held, so
// the click showed the window in some runs and hardly ever in others.
GtkStatusIcon* (*g_library_fallback)(AppIndicator*) = nullptr;

// A middle click released over the fallback icon chooses the secondary
// activation target, as a StatusNotifier host's middle click does.
gboolean on_fallback_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_RELEASE || event->button != GDK_BUTTON_MIDDLE || event->window == nullptr) {
        return FALSE;
    }
    // A press dragged off the icon before its release is no click.
    if (event->x < 0 || event->y < 0 || event->x >= gdk_window_get_width(event->window) ||
        event->y >= gdk_window_get_height(event->window)) {
        return FALSE;
    }
    GtkWidget* target = app_indicator_get_secondary_activate_target(static_cast<AppIndicator*>(data));
    if (target == nullptr || !gtk_widget_get_visible(target) || !gtk_widget_get_sensitive(target)) {
        return FALSE;
    }
    gtk_widget_activate(target);
    return TRUE;
}

GtkStatusIcon* fallback_icon(AppIndicator* indicator) {
    GtkStatusIcon* icon = g_library_fallback(indicator);
    if (icon != nullptr) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const guint release = g_signal_lookup("button-release-event", GTK_TYPE_STATUS_ICON);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // The library's own handler is the one it connected with the indicator as its data.
        constexpr auto kMatch = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
        g_signal_handlers_disconnect_matched(icon, kMatch, release, 0, nullptr, nullptr, indicator);
        g_signal_connect(icon, "button-release-event", G_CALLBACK(on_fallback_button_release), indicator);
    }
    return icon;
}

void tray_indicator_class_init(gpointer klass, gpointer) {
    auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
    g_library_fallback = indicator_class->fallback;
    indicator_class->fallback = fallback_icon;
}

GType tray_indicator_type() {
    static const GType type = [] {
        GTypeQuery parent{};
        g_type_query(APP_INDICATOR_TYPE, &parent);
        return g_type_register_static_simple(APP_INDICATOR_TYPE, "QuorvelTrayIndicator", parent.class_size,
                                             tray_indicator_class_init, parent.instance_size, nullptr,
                                             static_cast<GTypeFlags>(0));
    }();
    return type;
}

// A directory only this user can read, for the icon file the indicator
// service loads by name.
Result<std::string> private_icon_dir() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
    std::string templ = base + "/quorvel-tray-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        return make_error("cannot create a folder for the tray icon in " + base + ": " + std::strerror(errno));
    }
    return templ;
}

}  // namespace

void remove_tray_icon_folder() {
    remove_icon_folder();
    // Another thread may be removing it right now: the folder is gone
    // only once it is through.
    while (g_icon_folder_state.load() == kFolderRemoving) {
        std::this_thread::yield();
    }
}

AyatanaTray::AyatanaTray(std::span<const std::uint8_t> icon_rgba, int icon_size) : impl_(std::make_unique<Impl>()) {
    impl_->icon_rgba = icon_rgba;
    impl_->icon_size = icon_size;
}

AyatanaTray::~AyatanaTray() {
    if (!impl_->icon_dir.empty()) {
        remove_icon_folder();
        const std::string file = impl_->icon_dir + "/quorvel-tray.png";
        g_remove(file.c_str());
        g_rmdir(impl_->icon_dir.c_str());
    }
}

Status AyatanaTray::build_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) {
        return make_error("cannot create the tray menu");
    }
    g_object_ref_sink(menu);
    std::vector<std::unique_ptr<Impl::Item>> built;
    for (const TrayMenuItem& item : items) {
        // Plain labels: no mnemonics, no markup, no accelerators.
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (widget == nullptr) {
            g_object_unref(menu);
            return make_error("cannot create the tray menu item \"" + item.id + "\"");
        }
        auto entry = std::make_unique<Impl::Item>();
        entry->impl = impl_.get();
        entry->id = item.id;
        entry->widget = widget;
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), entry.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        built.push_back(std::move(entry));
    }
    gtk_widget_show_all(menu);
    if (impl_->menu != nullptr) {
        g_object_unref(impl_->menu);
    }
    impl_->menu = menu;
    // Items of an earlier menu stay alive: their widgets may still hold them.
    for (auto& entry : built) {
        impl_->items.push_back(std::move(entry));
    }
    return ok_status();
}

Status AyatanaTray::create_icon(const TraySpec& spec, std::function<void(std::string_view item_id)> on_menu,
                                std::function<void(TrayIconEvent)> on_icon) {
    if (impl_->indicator != nullptr) {
        return make_error("the tray icon exists already");
    }
    std::string icon_name;
    std::string icon_dir;
    const std::size_t expected = static_cast<std::size_t>(impl_->icon_size) * impl_->icon_size * 4;
    if (spec.with_icon && impl_->icon_size > 0 && impl_->icon_rgba.size() == expected) {
        auto dir = private_icon_dir();
        if (!dir.ok()) {
            return dir.error();
        }
        icon_dir = dir.value();
        GBytes* bytes = g_bytes_new_static(impl_->icon_rgba.data(), impl_->icon_rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, impl_->icon_size,
                                                      impl_->icon_size, impl_->icon_size * 4);
        g_bytes_unref(bytes);
        const std::string file = icon_dir + "/quorvel-tray.png";
        GError* error = nullptr;
        const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string message = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) {
                g_error_free(error);
            }
            g_rmdir(icon_dir.c_str());
            return make_error("cannot write the tray icon: " + message);
        }
        icon_name = file;
    }
    // Without a StatusNotifier host the library shows the icon through an
    // XEmbed plug, which GDK mishandles when the host maps it.
    balance_xembed_icon_maps();
    // The icon is named by its file's absolute path, not through an icon
    // theme path: the library's fallback to the XEmbed tray (used when no
    // StatusNotifier host runs) reads past the end of the theme's search
    // path whenever a theme path is set.
    // As app_indicator_new makes it, of the type with the fallback's middle click.
    auto* indicator = static_cast<AppIndicator*>(g_object_new(tray_indicator_type(), "id", spec.id.c_str(),
                                                              "category", "ApplicationStatus", "icon-name",
                                                              icon_name.c_str(), nullptr));
    if (indicator == nullptr) {
        if (!icon_dir.empty()) {
            const std::string file = icon_dir + "/quorvel-tray.png";
            g_remove(file.c_str());
            g_rmdir(icon_dir.c_str());
        }
        return make_error("cannot create the tray indicator");
    }
    impl_->icon_dir = icon_dir;
    if (!icon_dir.empty()) {
        hold_icon_folder(icon_dir, icon_name);
    }
    impl_->indicator = indicator;
    impl_->on_menu = std::move(on_menu);
    impl_->on_icon = std::move(on_icon);
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    if (impl_->menu != nullptr) {
        app_indicator_set_menu(indicator, GTK_MENU(impl_->menu));
        // The indicator reports no click of its own: a middle click chooses
        // "show", the first thing a click on the icon is meant to do.
        for (const auto& item : impl_->items) {
            if (item->id == "show" && gtk_widget_get_parent(item->widget) == impl_->menu) {
                app_indicator_set_secondary_activate_target(indicator, item->widget);
            }
        }
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok_status();
}

}  // namespace quorvel::platform::gtk
