#include "platform/linux/gtk/page_channel.hpp"

#include <jsc/jsc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/glib_text.hpp"
#include "platform/linux/gtk/main_loop.hpp"
#include "platform/linux/gtk/transparent_views.hpp"
#include "shell/assets.hpp"

namespace quorvel::platform::gtk {

// One page message waiting for its answer. The reply and the script
// context are released on the main thread, after the answer.
struct PendingReply {
    std::atomic<bool> answered{false};
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    bool command = false;
};

namespace {

constexpr const char* kMessageHandler = "quorvel";
constexpr const char* kDispatchBody =
    "window.__QUORVEL_TRANSPORT__ && window.__QUORVEL_TRANSPORT__.dispatch(event, JSON.parse(payload))";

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
    transparent_views::picture_after_script(static_cast<GtkShell::View*>(data));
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
    transparent_views::picture_after_script(static_cast<GtkShell::View*>(data));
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

}  // namespace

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

namespace page_channel {

void send_event(View* view, const std::string& event, const std::string& payload_json) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view->web_view, kDispatchBody, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, on_call_finished, view);
}

void run_script(View* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval_finished, view);
}

}  // namespace page_channel

}  // namespace quorvel::platform::gtk
