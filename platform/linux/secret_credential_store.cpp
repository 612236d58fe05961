#include "platform/linux/secret_credential_store.hpp"

#include <libsecret/secret.h>

#include <exception>
#include <memory>
#include <utility>

#include "util/text.hpp"

namespace quorvel::platform {
namespace {

const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quorvel.app.Token";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // attributes[2] stays zeroed: the end of the list.
        return s;
    }();
    return &schema;
}

// The attribute values go to libsecret as C strings, which must be UTF-8
// (libsecret refuses anything else without setting an error) and cannot hold
// a NUL (it would silently address a different item).
Result<std::string> attribute_value(const char* name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        return make_error(std::string("credential store: the ") + name + " name contains a NUL character");
    }
    if (!text::is_valid_utf8(value)) {
        return make_error(std::string("credential store: the ") + name + " name is not valid UTF-8");
    }
    return std::string(value);
}

struct Attributes {
    std::string service;
    std::string account;
};

Result<Attributes> attributes(std::string_view service, std::string_view account) {
    auto s = attribute_value("service", service);
    if (!s) {
        return s.error();
    }
    auto a = attribute_value("account", account);
    if (!a) {
        return a.error();
    }
    return Attributes{std::move(*s), std::move(*a)};
}

// Owns a GError and turns it into our error sentence.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { g_clear_error(&error_); }

    GError** out() { return &error_; }
    bool set() const { return error_ != nullptr; }

    // The platform's message; a D-Bus error loses its "GDBus.Error:name: "
    // prefix, which only repeats the error's name.
    Error take(const char* fallback) {
        if (error_ == nullptr || error_->message == nullptr || error_->message[0] == '\0') {
            return make_error(fallback);
        }
        g_dbus_error_strip_remote_error(error_);
        return make_error(error_->message);
    }

private:
    GError* error_ = nullptr;
};

constexpr const char* kEndOfAttributes = nullptr;

using ValuePtr = std::unique_ptr<SecretValue, void (*)(gpointer)>;

ValuePtr own(SecretValue* value) { return ValuePtr(value, secret_value_unref); }

struct ObjectUnref {
    void operator()(GObject* object) const { g_object_unref(object); }
};
using ObjectPtr = std::unique_ptr<GObject, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, void (*)(GVariant*)>;

Error unexpected_failure(const std::exception& e) {
    return make_error(std::string("credential store: ") + e.what());
}

}  // namespace

Result<std::optional<std::string>> SecretCredentialStore::read(std::string_view service,
                                                               std::string_view account) {
    try {
        auto attrs = attributes(service, account);
        if (!attrs) {
            return attrs.error();
        }
        ErrorSlot error;
        ValuePtr value = own(secret_password_lookup_binary_sync(
            token_schema(), nullptr, error.out(), "service", attrs->service.c_str(), "account",
            attrs->account.c_str(), kEndOfAttributes));
        if (error.set()) {
            return error.take("the Secret Service could not read the credential");
        }
        if (value == nullptr) {
            return std::optional<std::string>();
        }
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        if (data == nullptr) {
            return std::optional<std::string>(std::string());
        }
        return std::optional<std::string>(std::string(data, length));
    } catch (const std::exception& e) {
        return unexpected_failure(e);
    }
}

// The Secret Service's own search: it answers the items of locked
// collections too, without unlocking them and without sending a secret.
// (libsecret's item search builds a proxy per item found, which costs
// round trips and loses memory in this GIO.)
Result<bool> SecretCredentialStore::contains(std::string_view service, std::string_view account) {
    try {
        auto attrs = attributes(service, account);
        if (!attrs) {
            return attrs.error();
        }
        ErrorSlot error;
        ObjectPtr secrets(G_OBJECT(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out())));
        if (secrets == nullptr) {
            return error.take("the Secret Service could not be reached");
        }
        // The attributes an item stored under the schema carries, its name
        // among them, as a lookup matches them.
        GVariantBuilder query;
        g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&query, "{ss}", "xdg:schema", token_schema()->name);
        g_variant_builder_add(&query, "{ss}", "service", attrs->service.c_str());
        g_variant_builder_add(&query, "{ss}", "account", attrs->account.c_str());
        VariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(secrets.get()), "SearchItems",
                                                g_variant_new("(a{ss})", &query), G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, error.out()),
                         g_variant_unref);
        if (reply == nullptr) {
            return error.take("the Secret Service could not search for the credential");
        }
        VariantPtr unlocked(g_variant_get_child_value(reply.get(), 0), g_variant_unref);
        VariantPtr locked(g_variant_get_child_value(reply.get(), 1), g_variant_unref);
        return g_variant_n_children(unlocked.get()) + g_variant_n_children(locked.get()) > 0;
    } catch (const std::exception& e) {
        return unexpected_failure(e);
    }
}

Status SecretCredentialStore::write(std::string_view service, std::string_view account,
                                    std::string_view secret) {
    try {
        auto attrs = attributes(service, account);
        if (!attrs) {
            return attrs.error();
        }
        const std::string label = "quorvel " + attrs->account;
        // secret_value_new copies the bytes into the library's secure memory.
        ValuePtr value = own(secret_value_new(secret.empty() ? "" : secret.data(),
                                              static_cast<gssize>(secret.size()), "text/plain"));
        ErrorSlot error;
        const gboolean stored = secret_password_store_binary_sync(
            token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
            error.out(), "service", attrs->service.c_str(), "account", attrs->account.c_str(),
            kEndOfAttributes);
        if (!stored || error.set()) {
            return error.take("the Secret Service could not store the credential");
        }
        return ok_status();
    } catch (const std::exception& e) {
        return unexpected_failure(e);
    }
}

Status SecretCredentialStore::remove(std::string_view service, std::string_view account) {
    try {
        auto attrs = attributes(service, account);
        if (!attrs) {
            return attrs.error();
        }
        ErrorSlot error;
        // FALSE without an error means there was no item: nothing to do.
        secret_password_clear_sync(token_schema(), nullptr, error.out(), "service",
                                   attrs->service.c_str(), "account", attrs->account.c_str(),
                                   kEndOfAttributes);
        if (error.set()) {
            return error.take("the Secret Service could not delete the credential");
        }
        return ok_status();
    } catch (const std::exception& e) {
        return unexpected_failure(e);
    }
}

}  // namespace quorvel::platform
