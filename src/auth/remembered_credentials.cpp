#include "auth/remembered_credentials.hpp"

namespace quorvel::auth {

RememberedCredentials::RememberedCredentials(std::shared_ptr<platform::CredentialStore> store)
    : store_(std::move(store)) {}

// The lock is held across the store's call, so that what is remembered is
// always the store's latest answer.
Result<std::optional<std::string>> RememberedCredentials::read(std::string_view service, std::string_view account) {
    auto known = known_.lock();
    if (!known) {
        return known.error();
    }
    auto answer = store_->read(service, account);
    if (answer) {
        (**known)[Key(service, account)] = answer.value();
    }
    return answer;
}

Result<bool> RememberedCredentials::contains(std::string_view service, std::string_view account) {
    return store_->contains(service, account);
}

Status RememberedCredentials::write(std::string_view service, std::string_view account, std::string_view secret) {
    auto known = known_.lock();
    if (!known) {
        return known.error();
    }
    const Key key(service, account);
    if (const auto it = (*known)->find(key); it != (*known)->end() && it->second == secret) {
        // Someone else may have removed the item since: the write is skipped
        // only while the store still has it. That is asked without reading
        // the secret, which would unlock a locked keyring and could put its
        // dialog in front of the user at every save. A search that fails
        // cannot confirm the item, so the write is tried.
        auto present = store_->contains(service, account);
        if (present && present.value()) {
            return ok_status();
        }
    }
    Status written = store_->write(service, account, secret);
    if (written) {
        (**known)[key] = std::string(secret);
    } else {
        // The item may or may not have changed: ask again next time.
        (*known)->erase(key);
    }
    return written;
}

Status RememberedCredentials::remove(std::string_view service, std::string_view account) {
    auto known = known_.lock();
    if (!known) {
        return known.error();
    }
    const Key key(service, account);
    if (const auto it = (*known)->find(key); it != (*known)->end() && !it->second) {
        return ok_status();
    }
    Status removed = store_->remove(service, account);
    if (removed) {
        (**known)[key] = std::nullopt;
    } else {
        (*known)->erase(key);
    }
    return removed;
}

}  // namespace quorvel::auth
