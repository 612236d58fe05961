#include "platform/linux/gtk/app_scheme.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "shell/assets.hpp"

namespace quorvel::platform::gtk {

bool is_external_url(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

namespace {

constexpr const char* kSchemeName = "quorvel";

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

}  // namespace

namespace app_scheme {

void register_app_scheme(WebKitWebContext* context, Impl* impl) {
    webkit_web_context_register_uri_scheme(context, kSchemeName, serve_request, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kSchemeName);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kSchemeName);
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

}  // namespace app_scheme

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

}  // namespace quorvel::platform::gtk
