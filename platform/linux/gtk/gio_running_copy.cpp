#include "platform/linux/gtk/gio_running_copy.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <utility>

namespace quorvel::platform::gtk {

struct GioRunningCopy::State {
    std::string id;
    GApplication* app = nullptr;
    std::function<void()> show;
};

namespace {

void on_activate(GApplication*, gpointer data) {
    auto* state = static_cast<GioRunningCopy::State*>(data);
    if (state->show) {
        state->show();
    }
}

}  // namespace

GioRunningCopy::GioRunningCopy(std::string application_id) : state_(std::make_unique<State>()) {
    state_->id = std::move(application_id);
}

GioRunningCopy::~GioRunningCopy() {
    if (state_->app != nullptr) {
        g_signal_handlers_disconnect_by_data(state_->app, state_.get());
        g_object_unref(state_->app);
    }
}

Result<bool> GioRunningCopy::claim() {
    if (state_->app != nullptr) {
        return make_error("the running copy was claimed already");
    }
    if (!g_application_id_is_valid(state_->id.c_str())) {
        return make_error("\"" + state_->id + "\" is no application identifier");
    }
    state_->app = g_application_new(state_->id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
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

}  // namespace quorvel::platform::gtk
