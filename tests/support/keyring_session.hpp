// The session's Secret Service seen from outside the program, for the tests
// that lock the keyring: locking and unlocking a collection, and a watch on
// the session bus that sees every unlock prompt the service is asked to show
// and every secret that leaves it.
//
// Header-only and on GIO alone, so that the test programs and the helper
// program tests/tools/keyring_control share it.
//
// Unlocking without a prompt uses GNOME Keyring's own interface: only the
// test script's throw-away keyring, whose password is empty, is unlocked so.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test::keyring {

inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
inline constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

namespace detail {

inline std::string take_message(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// A connection of its own to the session bus; null with `error` set when
// there is none.
inline GDBusConnection* open_session_bus(std::string& error) {
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (address == nullptr) {
        error = take_message(failure, "no session bus");
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free(address);
    if (bus == nullptr) {
        error = take_message(failure, "cannot connect to the session bus");
    }
    return bus;
}

}  // namespace detail

// Locks and unlocks collections of the session's Secret Service.
class Control {
public:
    Control() : bus_(detail::open_session_bus(error_)) {}
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    ~Control() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }

    // Empty while the connection is usable; else why not, or why the last
    // call failed.
    const std::string& error() const { return error_; }

    // The object path of the collection the alias "default" names; empty
    // when there is none.
    std::string default_collection() {
        GVariant* reply = call(kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                               G_VARIANT_TYPE("(o)"));
        if (reply == nullptr) {
            return {};
        }
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string collection = std::strcmp(path, "/") == 0 ? std::string() : std::string(path);
        g_variant_unref(reply);
        return collection;
    }

    // Locks `collection` (GNOME Keyring asks nothing for that).
    bool lock(const std::string& collection) {
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&objects, "o", collection.c_str());
        GVariant* reply = call(kSecretsPath, kServiceInterface, "Lock", g_variant_new("(ao)", &objects),
                               G_VARIANT_TYPE("(aoo)"));
        if (reply == nullptr) {
            return false;
        }
        g_variant_unref(reply);
        return locked(collection);
    }

    // Unlocks `collection` with `password` through GNOME Keyring's own
    // interface, without a prompt.
    bool unlock(const std::string& collection, const std::string& password) {
        GVariant* opened = call(kSecretsPath, kServiceInterface, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
        if (opened == nullptr) {
            return false;
        }
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        const std::string session_path = session;
        g_variant_unref(output);
        g_variant_unref(opened);

        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
        GVariant* reply =
            call(kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                 g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        const std::string unlock_error = error_;
        if (GVariant* closed = call(session_path, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr)) {
            g_variant_unref(closed);
        }
        error_ = unlock_error;
        return reply != nullptr && !locked(collection);
    }

    // Whether `collection` is locked now (true when that cannot be told).
    bool locked(const std::string& collection) {
        GVariant* reply =
            call(collection, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
        if (reply == nullptr) {
            return true;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool is_locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return is_locked;
    }

private:
    // Null on failure, with error() saying why. `params` is consumed.
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params,
                   const GVariantType* reply_type) {
        if (bus_ == nullptr) {
            if (params != nullptr) {
                g_variant_unref(g_variant_ref_sink(params));
            }
            return nullptr;
        }
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kSecretsName, path.c_str(), interface, method, params,
                                                      reply_type, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &failure);
        if (reply == nullptr) {
            g_dbus_error_strip_remote_error(failure);
            error_ = std::string(method) + ": " + detail::take_message(failure, "failed");
        } else {
            error_.clear();
        }
        return reply;
    }

    std::string error_;
    GDBusConnection* bus_ = nullptr;
};

// Dismisses the prompt at `path`, which this process opened (libsecret's
// calls go through the process's shared session-bus connection, and the
// keyring takes a prompt's answer only from the connection that opened it):
// the call that waits for it is told the user said no. Sends the call without
// waiting for it to go out, so it may be called from a PromptWatch's
// `on_prompt`.
inline void dismiss_own_prompt(const std::string& path) {
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared != nullptr) {
        g_dbus_connection_call(shared, kSecretsName, path.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_object_unref(shared);
    }
}

// What the Secret Service was asked, as seen on the session bus.
struct Seen {
    // Prompt.Prompt calls: a prompt shown to the user (an unlock dialog).
    int prompts = 0;
    // Service.Unlock calls: something asked to unlock.
    int unlock_requests = 0;
    // Service.GetSecrets and Item.GetSecret calls: secrets sent out.
    int secret_reads = 0;
    // The object paths of the prompts, in order.
    std::vector<std::string> prompt_paths;
};

// Watches the session bus as a monitor (the bus lets a user's own client
// do that) for the calls above. `on_prompt` runs on a GDBus thread for each
// prompt (its path), as soon as it is seen: a test dismisses it there, so
// that nothing waits for a user.
class PromptWatch {
public:
    explicit PromptWatch(std::function<void(const std::string&)> on_prompt = nullptr)
        : on_prompt_(std::move(on_prompt)), monitor_(detail::open_session_bus(error_)) {
        if (monitor_ == nullptr) {
            return;
        }
        marker_ = detail::open_session_bus(error_);
        if (marker_ == nullptr) {
            return;
        }
        filter_ = g_dbus_connection_add_filter(monitor_, &PromptWatch::filter, this, nullptr);
        GVariantBuilder rules;
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        for (const char* rule : {
                 "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
                 "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                 "type='method_call',interface='org.freedesktop.Secret.Service',member='GetSecrets'",
                 "type='method_call',interface='org.freedesktop.Secret.Item',member='GetSecret'",
                 "type='signal',interface='com.quorvel.test.PromptWatch',member='Mark'",
             }) {
            g_variant_builder_add(&rules, "s", rule);
        }
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(asu)", &rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
            &failure);
        if (reply == nullptr) {
            error_ = "BecomeMonitor: " + detail::take_message(failure, "refused");
            return;
        }
        g_variant_unref(reply);
    }
    PromptWatch(const PromptWatch&) = delete;
    PromptWatch& operator=(const PromptWatch&) = delete;
    ~PromptWatch() {
        if (monitor_ != nullptr) {
            g_dbus_connection_remove_filter(monitor_, filter_);
            g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
            g_object_unref(monitor_);
        }
        if (marker_ != nullptr) {
            g_object_unref(marker_);
        }
    }

    // Empty once the watch runs; else why it does not.
    const std::string& error() const { return error_; }

    // Everything seen so far, including every call made before this one
    // returned: the watch waits (up to `limit`) until a mark sent now has
    // come through behind them. Sets error() when it has not.
    Seen seen(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> held(mu_);
        if (!error_.empty()) {
            return seen_;
        }
        const int mark = ++marks_sent_;
        held.unlock();
        g_dbus_connection_emit_signal(marker_, nullptr, "/", "com.quorvel.test.PromptWatch", "Mark",
                                      g_variant_new("(i)", mark), nullptr);
        g_dbus_connection_flush_sync(marker_, nullptr, nullptr);
        held.lock();
        if (!changed_.wait_for(held, limit, [&] { return marks_seen_ >= mark; })) {
            error_ = "the watch did not see its own mark";
        }
        return seen_;
    }

private:
    static GDBusMessage* filter(GDBusConnection* /*connection*/, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        if (!incoming) {
            return message;
        }
        static_cast<PromptWatch*>(data)->note(message);
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            // Watched calls are not for this connection: GDBus would answer
            // them, and the bus disconnects a monitor that sends anything.
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    void note(GDBusMessage* message) {
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (interface == nullptr || member == nullptr) {
            return;
        }
        const std::string call = std::string(interface) + "." + member;
        std::function<void(const std::string&)> on_prompt;
        std::string prompt;
        {
            std::lock_guard<std::mutex> held(mu_);
            if (call == "com.quorvel.test.PromptWatch.Mark") {
                GVariant* body = g_dbus_message_get_body(message);
                if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
                    int mark = 0;
                    g_variant_get(body, "(i)", &mark);
                    marks_seen_ = std::max(marks_seen_, mark);
                }
            } else if (call == "org.freedesktop.Secret.Prompt.Prompt") {
                ++seen_.prompts;
                prompt = path != nullptr ? path : "";
                seen_.prompt_paths.push_back(prompt);
                on_prompt = on_prompt_;
            } else if (call == "org.freedesktop.Secret.Service.Unlock") {
                ++seen_.unlock_requests;
            } else if (call == "org.freedesktop.Secret.Service.GetSecrets" ||
                       call == "org.freedesktop.Secret.Item.GetSecret") {
                ++seen_.secret_reads;
            }
        }
        changed_.notify_all();
        if (on_prompt) {
            on_prompt(prompt);
        }
    }

    std::function<void(const std::string&)> on_prompt_;
    std::string error_;
    GDBusConnection* monitor_ = nullptr;
    GDBusConnection* marker_ = nullptr;
    guint filter_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    Seen seen_;
    int marks_sent_ = 0;
    int marks_seen_ = 0;
};

}  // namespace quorvel::test::keyring
