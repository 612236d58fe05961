/*
 * Sends desktop notifications to the session bus's notification service without blocking the main
 * loop. A message goes from notify() through run_queued() to State::add(), waits in one queue, and
 * leaves in order once the bus is connected and the service has said whether it reads markup in
 * bodies. When either arrives, pump() picks the next step from the shared flags. A pending call
 * holds its own reference to State, so its callback stays valid after the GioNotifications object
 * is gone.
 */
#include "platform/linux/gtk/gio_notifications.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <utility>

namespace quorvel::platform::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The longest wait for the service's answer; the main loop never waits.
constexpr int kCallTimeoutMs = 5000;

void log_line(const std::string& line) { std::fprintf(stderr, "[quorvel] %s\n", line.c_str()); }

// Takes ownership of `error`: the text is copied out before the free, so a caller must not use the
// pointer afterwards. A null error gives "unknown failure".
std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

}  // namespace

// Touched on the main thread only.
struct GioNotifications::State : std::enable_shared_from_this<GioNotifications::State> {
    struct Message {
        std::string summary;
        std::string body;
        DesktopNotifications::Answer answered;

        // True means that the service accepted the call, not that the user saw anything.
        void answer(bool shown) const {
            if (answered) {
                answered(shown);
            }
        }
    };

    // Drops every waiting message; each sender hears that it was not shown.
    void drop_waiting() {
        // The queue is emptied before any sender hears: an answer may call notify() again, which
        // can reach add() at once and would otherwise change the deque during the loop.
        std::deque<Message> dropped = std::exchange(waiting, {});
        for (const Message& message : dropped) {
            message.answer(false);
        }
    }

    GDBusConnection* bus = nullptr;
    bool bus_failed = false;
    bool asking_capabilities = false;
    bool capabilities_known = false;
    bool body_markup = false;
    std::deque<Message> waiting;

    ~State() {
        if (bus != nullptr) {
            g_object_unref(bus);
        }
    }

    // A heap copy of the shared pointer for a GIO callback's user data.
    gpointer hold() { return new std::shared_ptr<State>(shared_from_this()); }
    // Call once for each hold(): it frees the heap copy, and the returned pointer keeps State
    // alive until the callback ends.
    static std::shared_ptr<State> take(gpointer data) {
        auto* held = static_cast<std::shared_ptr<State>*>(data);
        std::shared_ptr<State> state = std::move(*held);
        delete held;
        return state;
    }

    void connect() {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::bus_ready, hold());
    }

    static void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
        std::shared_ptr<State> self = take(data);
        GError* error = nullptr;
        self->bus = g_bus_get_finish(result, &error);
        if (self->bus == nullptr) {
            // Set before the waiting messages are answered, so that a message sent from one of
            // those answers is refused in add() rather than queued with nothing left to send it.
            self->bus_failed = true;
            self->drop_waiting();
            log_line("Desktop notifications are off: no session bus (" + error_text(error) + ")");
            return;
        }
        self->pump();
    }

    void add(Message message) {
        if (bus_failed) {
            message.answer(false);
            return;
        }
        waiting.push_back(std::move(message));
        pump();
    }

    // Sends what waits once the bus is there and the capabilities are known.
    void pump() {
        if (bus == nullptr || waiting.empty()) {
            return;
        }
        if (!capabilities_known) {
            // Messages that arrive while the question is out just join the queue: three added in
            // that time cause one GetCapabilities call, and its answer sends all three.
            if (!asking_capabilities) {
                asking_capabilities = true;
                g_dbus_connection_call(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                       G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                       &State::capabilities_answered, hold());
            }
            return;
        }
        while (!waiting.empty()) {
            send(waiting.front());
            waiting.pop_front();
        }
    }

    static void capabilities_answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::shared_ptr<State> self = take(data);
        // Cleared ahead of the failure path: a sender that notifies again from its answer there
        // starts a fresh question instead of waiting on one that has ended.
        self->asking_capabilities = false;
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer == nullptr) {
            // No service now: these are dropped; the next one asks again.
            const std::size_t dropped = self->waiting.size();
            self->drop_waiting();
            log_line("Desktop notification not shown (" + std::to_string(dropped) +
                     "): the notification service did not answer: " + error_text(error));
            return;
        }
        GVariantIter* names = nullptr;
        g_variant_get(answer, "(as)", &names);
        const gchar* name = nullptr;
        bool markup = false;
        // "&s" lends a pointer into `answer`, so the answer is released only after the loop.
        while (g_variant_iter_next(names, "&s", &name)) {
            markup = markup || g_strcmp0(name, "body-markup") == 0;
        }
        g_variant_iter_free(names);
        g_variant_unref(answer);
        self->body_markup = markup;
        self->capabilities_known = true;
        self->pump();
    }

    void send(const Message& message) {
        // The texts come as UTF-8 (the interface's rule), as D-Bus strings must be.
        const std::string& summary = message.summary;
        const std::string body = body_markup ? escape_notification_markup(message.body) : message.body;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        // g_variant_new() copies the strings and consumes both builders, and the call takes the
        // floating `args`, so nothing here needs freeing. Zero replaces no earlier notification,
        // and -1 leaves the expiry to the service.
        GVariant* args = g_variant_new("(susssasa{sv}i)", "quorvel", 0U, "audio-input-microphone",
                                       summary.c_str(), body.c_str(), &actions, &hints, -1);
        g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &State::notify_answered,
                               new Sent{shared_from_this(), message.answered});
    }

    // A sent message's sender, kept until the service answers.
    struct Sent {
        std::shared_ptr<State> state;
        DesktopNotifications::Answer answered;
    };

    static void notify_answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        std::shared_ptr<State> self = std::move(sent->state);
        const Message outcome{{}, {}, std::move(sent->answered)};
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer == nullptr) {
            // The service went away (or refused): ask for its capabilities again next time.
            self->capabilities_known = false;
            log_line("Desktop notification not shown: " + error_text(error));
            outcome.answer(false);
            return;
        }
        g_variant_unref(answer);
        outcome.answer(true);
    }
};

namespace {

// Carries its own reference to State, so a message queued just before the GioNotifications object
// is destroyed can still be handled.
struct Queued {
    std::shared_ptr<GioNotifications::State> state;
    GioNotifications::State::Message message;
};

gboolean run_queued(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    queued->state->add(std::move(queued->message));
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<Queued*>(data); }

}  // namespace

// connect() cannot run inside State's constructor: hold() uses shared_from_this(), which needs the
// shared pointer to exist already.
GioNotifications::GioNotifications() : state_(std::make_shared<State>()) { state_->connect(); }

GioNotifications::~GioNotifications() = default;

void GioNotifications::notify(const std::string& summary, const std::string& body, Answer answered) {
    auto* queued = new Queued{state_, State::Message{summary, body, std::move(answered)}};
    // Runs at once on the main thread, else queued onto the main loop.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, queued, free_queued);
}

std::string escape_notification_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so an ampersand written here is not escaped again: "a<b & c"
    // becomes "a&lt;b &amp; c", and text that already holds "&lt;" becomes "&amp;lt;". Going byte
    // by byte cannot split a UTF-8 character, since the bytes of a longer sequence never equal
    // these three.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace quorvel::platform::gtk
