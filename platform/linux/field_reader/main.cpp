// quorvel-field-reader: reads the focused editable element of another
// application through the desktop's accessibility interface (AT-SPI), for
// the program that starts it.
//
// It answers questions on standard input, one JSON line each, on standard
// output (see platform/linux/field_reader_protocol.hpp), and ends when its
// standard input ends. The accessibility library blocks, is not
// thread-safe, aborts its process after a failed start and can meet fatal
// X errors: that is why it lives in a process of its own, which the program
// restarts when it dies.
//
// Without an accessibility bus every question is answered with nothing.
// Our own header first: Xlib defines a macro named Status.
#include "platform/linux/field_reader_protocol.hpp"

#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorvel::platform::FocusedElement;
using namespace quorvel::platform::field_reader;

// Each call to another application gives up after this long; a newly seen
// application gets no extra grace (the library's default would wait 15 s
// for a stopped one).
constexpr int kCallTimeoutMs = 300;
// A failed call that took at least this long was a time-out: the
// application is not answering.
constexpr auto kHungAfter = std::chrono::milliseconds(kCallTimeoutMs * 4 / 5);

// A stale window or a vanished one must not end the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

std::string take_string(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Stops a read at its first failed call.
struct ReadFailure {
    std::string message;
    bool hung = false;
};

class Read {
public:
    // Checks a call's outcome: a GError, or a condition that only a call
    // that got no answer produces (an empty state set).
    void check(GError* error, const char* what, bool failed_without_error = false) {
        if (!error && !failed_without_error) {
            mark_ = std::chrono::steady_clock::now();
            return;
        }
        const bool hung = std::chrono::steady_clock::now() - mark_ >= kHungAfter;
        std::string message = std::string(what) + ": " + (error ? error->message : "no answer");
        if (error) g_error_free(error);
        throw ReadFailure{std::move(message), hung};
    }
    void start() { mark_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
};

Ref<AtspiStateSet> states_of(AtspiAccessible* object, Read& read, const char* what) {
    read.start();
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    // The library reports no error here: a set without any state is one
    // that never came.
    GArray* list = states ? atspi_state_set_get_states(states.get()) : nullptr;
    const bool empty = !list || list->len == 0;
    if (list) g_array_free(list, TRUE);
    read.check(nullptr, what, empty);
    return states;
}

std::string label_of(AtspiAccessible* element, Read& read) {
    GError* error = nullptr;
    read.start();
    GArray* relations = atspi_accessible_get_relation_set(element, &error);
    read.check(error, "the element's relations");
    std::string label;
    for (guint i = 0; relations && i < relations->len; ++i) {
        AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
            const gint targets = atspi_relation_get_n_targets(relation);
            for (gint t = 0; t < targets; ++t) {
                Ref<AtspiAccessible> target(atspi_relation_get_target(relation, t));
                if (!target) continue;
                GError* name_error = nullptr;
                std::string name = take_string(atspi_accessible_get_name(target.get(), &name_error));
                if (name_error) {
                    g_error_free(name_error);
                    continue;
                }
                if (name.empty()) continue;
                if (!label.empty()) label += ' ';
                label += name;
            }
        }
        g_object_unref(relation);
    }
    if (relations) g_array_free(relations, TRUE);
    return label;
}

// Whether the application's own process answers a D-Bus ping within the
// call time-out (the bus answers some questions for it, the ping only the
// application itself).
bool answers_ping(AtspiAccessible* app) {
    AtspiApplication* connection = reinterpret_cast<AtspiObject*>(app)->app;
    if (!connection || !connection->bus) return false;
    DBusMessage* ping = dbus_message_new_method_call(connection->bus_name, "/org/a11y/atspi/accessible/root",
                                                     "org.freedesktop.DBus.Peer", "Ping");
    if (!ping) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection->bus, ping, kCallTimeoutMs, &error);
    dbus_message_unref(ping);
    const bool answered = reply != nullptr;
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    return answered;
}

std::string attribute(GHashTable* attributes, const char* key) {
    if (!attributes) return {};
    const auto* value = static_cast<const gchar*>(g_hash_table_lookup(attributes, key));
    return value ? value : "";
}

// The focused element of `window`, when it takes text.
std::optional<FocusedElement> focused_in(AtspiAccessible* window, bool with_text, Read& read) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (!collection) return std::nullopt;
    Ref<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
    atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    GError* error = nullptr;
    read.start();
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, &error);
    read.check(error, "the focused element");
    Ref<AtspiAccessible> element;
    for (guint i = 0; matches && i < matches->len; ++i) {
        auto* found = g_array_index(matches, AtspiAccessible*, i);
        if (!element) {
            element.reset(found);
        } else {
            g_object_unref(found);
        }
    }
    if (matches) g_array_free(matches, TRUE);
    if (!element) return std::nullopt;

    // A document or a button can hold the focus: only an editable element
    // counts.
    Ref<AtspiStateSet> states = states_of(element.get(), read, "the element's states");
    if (!atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) return std::nullopt;

    FocusedElement out;
    read.start();
    const AtspiRole role = atspi_accessible_get_role(element.get(), &error);
    read.check(error, "the element's role");
    read.start();
    out.role = take_string(atspi_accessible_get_role_name(element.get(), &error));
    read.check(error, "the element's role name");
    if (role == ATSPI_ROLE_PASSWORD_TEXT) {
        // A password field is never read any further.
        out.is_password = true;
        return out;
    }
    read.start();
    out.name = take_string(atspi_accessible_get_name(element.get(), &error));
    read.check(error, "the element's name");
    read.start();
    out.description = take_string(atspi_accessible_get_description(element.get(), &error));
    read.check(error, "the element's description");
    read.start();
    GHashTable* attributes = atspi_accessible_get_attributes(element.get(), &error);
    read.check(error, "the element's attributes");
    out.placeholder = attribute(attributes, "placeholder-text");
    if (out.placeholder.empty()) out.placeholder = attribute(attributes, "placeholder");
    out.input_type = attribute(attributes, "text-input-type");
    if (attributes) g_hash_table_unref(attributes);
    if (out.input_type == "password") {
        FocusedElement password;
        password.role = out.role;
        password.is_password = true;
        return password;
    }
    out.label = label_of(element.get(), read);

    if (with_text) {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
        if (text) {
            read.start();
            const gint count = atspi_text_get_character_count(text.get(), &error);
            read.check(error, "the element's text length");
            read.start();
            out.text = take_string(atspi_text_get_text(text.get(), 0, count, &error));
            read.check(error, "the element's text");
        }
    }
    return out;
}

// The focused editable element of the application running as `pid`.
Answer answer(const Question& question) {
    Answer out;
    Read read;
    std::vector<Ref<AtspiAccessible>> applications;
    {
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return out;
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop.get(), &error);
        if (error) {
            // No registry on the bus: nothing is accessible.
            g_error_free(error);
            return out;
        }
        for (gint i = 0; i < count; ++i) {
            Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (error) {
                g_error_free(error);
                error = nullptr;
                continue;
            }
            if (!app) continue;
            // The bus answers this one, not the application.
            const guint pid = atspi_accessible_get_process_id(app.get(), &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
                continue;
            }
            if (static_cast<std::int64_t>(pid) == question.pid) applications.push_back(std::move(app));
        }
    }
    try {
        for (const Ref<AtspiAccessible>& app : applications) {
            // Ask the application itself, never what an earlier read kept.
            atspi_accessible_clear_cache(app.get());
            // A stopped application would let the library wait several
            // time-outs in a row on the first call: one ping decides.
            read.start();
            read.check(nullptr, "the application", !answers_ping(app.get()));
            GError* error = nullptr;
            read.start();
            const gint windows = atspi_accessible_get_child_count(app.get(), &error);
            read.check(error, "the application's windows", windows < 0);
            for (gint i = 0; i < windows; ++i) {
                read.start();
                Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), i, &error));
                read.check(error, "a window of the application");
                if (!window) continue;
                Ref<AtspiStateSet> states = states_of(window.get(), read, "the window's states");
                if (!atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) continue;
                out.element = focused_in(window.get(), question.with_text, read);
                return out;
            }
        }
    } catch (const ReadFailure& failure) {
        out.element.reset();
        out.error = failure.message;
        out.hung = failure.hung;
    }
    return out;
}

}  // namespace

int main() {
    XSetErrorHandler(ignore_x_error);
    // A failed start leaves the library unusable (any further call aborts):
    // answer nothing from then on.
    const bool available = atspi_init() == 0;
    if (available) atspi_set_timeout(kCallTimeoutMs, 0);

    std::string line;
    while (std::getline(std::cin, line)) {
        Answer out;
        const auto question = read_question(line);
        if (!question.ok()) {
            out.error = question.message();
        } else if (available && question->pid > 0) {
            out = answer(*question);
        }
        std::cout << write_answer(out) << '\n' << std::flush;
    }
    if (available) atspi_exit();
    return 0;
}
