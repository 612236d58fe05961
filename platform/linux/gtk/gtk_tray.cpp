#include "platform/linux/gtk/gtk_tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

AyatanaTray::AyatanaTray(std::span<const std::uint8_t> icon_rgba, int icon_size) : impl_(std::make_unique<Impl>()) {
    impl_->icon_rgba = icon_rgba;
    impl_->icon_size = icon_size;
}

AyatanaTray::~AyatanaTray() {
    if (!impl_->icon_dir.empty()) {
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
    // The icon is named by its file's absolute path, not through an icon
    // theme path: the library's fallback to the XEmbed tray (used when no
    // StatusNotifier host runs) reads past the end of the theme's search
    // path whenever a theme path is set.
    AppIndicator* indicator =
        app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
        if (!icon_dir.empty()) {
            const std::string file = icon_dir + "/quorvel-tray.png";
            g_remove(file.c_str());
            g_rmdir(icon_dir.c_str());
        }
        return make_error("cannot create the tray indicator");
    }
    impl_->icon_dir = icon_dir;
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
