/*
 * Runs the X11 shortcut service on the GLib main loop and creates the Caps Lock tap. A watch on
 * the service's descriptor dispatches events as they arrive, and a one-time idle callback
 * dispatches again after a registration changes. Both factories return an object even when the X11
 * side cannot be opened; its operations then fail with the stored reason, so callers need no null
 * check.
 */
#include "platform/linux/gtk/gtk_hotkeys.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>

#include <utility>

#include "platform/linux/x11_capslock_tap.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"

namespace quorvel::platform::gtk {
namespace {

std::string display_name() {
    GdkDisplay* display = gdk_display_get_default();
    const char* name = display != nullptr ? gdk_display_get_name(display) : nullptr;
    return name != nullptr ? name : "";
}

class MainLoopShortcuts final : public GlobalShortcuts {
public:
    explicit MainLoopShortcuts(std::unique_ptr<X11GlobalShortcuts> x11) : x11_(std::move(x11)) {
        // The loop keeps a bare `this`, which is why the object can be neither copied nor moved.
        watch_ = g_unix_fd_add(x11_->fd(), G_IO_IN, &MainLoopShortcuts::readable, this);
    }
    // Both sources are removed before `x11_` is destroyed; otherwise the loop would call into a
    // dead object.
    ~MainLoopShortcuts() override {
        if (watch_ != 0) {
            g_source_remove(watch_);
        }
        if (idle_ != 0) {
            g_source_remove(idle_);
        }
    }
    MainLoopShortcuts(const MainLoopShortcuts&) = delete;
    MainLoopShortcuts& operator=(const MainLoopShortcuts&) = delete;

    Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) override {
        Status done = x11_->register_shortcut(accelerator, std::move(handler));
        // Queued even when the registration failed, since the attempt may still have read events.
        dispatch_soon();
        return done;
    }
    Status unregister_shortcut(std::string_view accelerator) override {
        Status done = x11_->unregister_shortcut(accelerator);
        dispatch_soon();
        return done;
    }

private:
    static gboolean readable(gint, GIOCondition, gpointer self) {
        static_cast<MainLoopShortcuts*>(self)->x11_->dispatch();
        return G_SOURCE_CONTINUE;
    }
    static gboolean queued(gpointer data) {
        auto* self = static_cast<MainLoopShortcuts*>(data);
        // Cleared before dispatching, so a shortcut handler that registers or unregisters
        // something can queue another pass. The source itself ends with the return value.
        self->idle_ = 0;
        self->x11_->dispatch();
        return G_SOURCE_REMOVE;
    }
    // A registration may have read events without handling them; the
    // descriptor will not report those again.
    void dispatch_soon() {
        // One pending pass serves several registrations made in a row.
        if (idle_ == 0) {
            idle_ = g_idle_add(&MainLoopShortcuts::queued, this);
        }
    }

    std::unique_ptr<X11GlobalShortcuts> x11_;
    guint watch_ = 0;
    guint idle_ = 0;
};

class UnavailableShortcuts final : public GlobalShortcuts {
public:
    explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
    Status register_shortcut(std::string_view, ShortcutHandler) override { return make_error(reason_); }
    Status unregister_shortcut(std::string_view) override { return make_error(reason_); }

private:
    std::string reason_;
};

class UnavailableTap final : public CapsLockTap {
public:
    explicit UnavailableTap(std::string reason) : reason_(std::move(reason)) {}
    Status run(const CapsLockTapCallbacks&) override { return make_error(reason_); }
    // Nothing to stop: `run` returns its error at once.
    void stop() override {}

private:
    std::string reason_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> open_global_shortcuts() {
    auto opened = X11GlobalShortcuts::open(display_name());
    if (!opened) {
        return std::make_shared<UnavailableShortcuts>("Global shortcuts are not available: " + opened.message());
    }
    return std::make_shared<MainLoopShortcuts>(std::move(opened.value()));
}

std::shared_ptr<CapsLockTap> make_caps_lock_tap() {
    auto created = X11CapsLockTap::create(display_name());
    if (!created) {
        return std::make_shared<UnavailableTap>(created.message());
    }
    return std::shared_ptr<CapsLockTap>(std::move(created.value()));
}

}  // namespace quorvel::platform::gtk
