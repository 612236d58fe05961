// The session's Secret Service for the tests that use the real keyring, and
// a store that keeps those tests' items apart from a developer's own.
//
// A test that needs the Secret Service skips when none is reachable, unless
// QUORVEL_REQUIRE_SECRET_SERVICE is set (the test script sets it once it has
// started a keyring daemon): then the missing service is a failure.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"

namespace quorvel::test {

inline bool secret_service_required() {
    const char* value = std::getenv("QUORVEL_REQUIRE_SECRET_SERVICE");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Why `store` cannot keep an item for (`service`, `account`) now; empty when
// it can. Probes with a throw-away item under those names and removes it.
inline std::string secret_service_unavailable(platform::CredentialStore& store, std::string_view service,
                                              std::string_view account) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        return "DBUS_SESSION_BUS_ADDRESS is not set";
    }
    // A session bus may start a keyring daemon on demand that has no usable
    // default collection: only a stored item proves the service.
    auto probe = store.write(service, account, "probe");
    if (probe.ok()) {
        probe = store.remove(service, account);
    }
    return probe.ok() ? std::string() : "the Secret Service cannot store an item: " + probe.message();
}

// Hands every call to `inner` with the service name `from` replaced by `to`,
// so code that keeps its items under the application's own service name can
// run against the real keyring without touching the user's items.
class RenamedServiceStore final : public platform::CredentialStore {
public:
    RenamedServiceStore(std::shared_ptr<platform::CredentialStore> inner, std::string from, std::string to)
        : inner_(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        return inner_->read(renamed(service), account);
    }
    Result<bool> contains(std::string_view service, std::string_view account) override {
        return inner_->contains(renamed(service), account);
    }
    Status write(std::string_view service, std::string_view account, std::string_view secret) override {
        return inner_->write(renamed(service), account, secret);
    }
    Status remove(std::string_view service, std::string_view account) override {
        return inner_->remove(renamed(service), account);
    }

private:
    std::string_view renamed(std::string_view service) const { return service == from_ ? to_ : service; }

    std::shared_ptr<platform::CredentialStore> inner_;
    std::string from_;
    std::string to_;
};

}  // namespace quorvel::test
