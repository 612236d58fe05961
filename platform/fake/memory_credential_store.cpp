/*
 * Serves secrets from a map inside a lock-guarded State. read, contains, write and remove first go
 * through begin_call(), which counts the call and runs the test's hook, and then take the lock
 * afresh to answer from the switches and the map. Because the lock is free in between, a hook may
 * change the store, and that change decides the answer. If the lock cannot be had, these four
 * return its error, the getters give zero or an empty map, and the setters do nothing.
 */
#include "platform/fake/memory_credential_store.hpp"

namespace quorvel::platform {

void MemoryCredentialStore::begin_call(std::size_t State::*counter) {
    std::function<void()> during;
    {
        auto state = state_.lock();
        if (!state) {
            return;
        }
        ++(*state)->calls;
        // `counter` picks the State field raised beside `calls`; remove() passes nullptr and so
        // shows up in the total only.
        if (counter != nullptr) {
            ++((**state).*counter);
        }
        // Copied out so that it can run once the lock is released. A hook that calls read() or the
        // like is run again inside that call, so it needs its own way to stop.
        during = (*state)->during;
    }
    if (during) {
        during();
    }
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                               std::string_view account) {
    begin_call(&State::reads);
    auto state = state_.lock();
    if (!state) {
        return state.error();
    }
    if ((*state)->unavailable) {
        return make_error(kUnavailableMessage);
    }
    const auto& items = (*state)->items;
    const auto it = items.find(Key(service, account));
    if (it == items.end()) {
        // A missing item is a success holding nullopt, so callers can tell it from a failed read.
        return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second);
}

Result<bool> MemoryCredentialStore::contains(std::string_view service, std::string_view account) {
    begin_call(&State::presence_checks);
    auto state = state_.lock();
    if (!state) {
        return state.error();
    }
    if ((*state)->unavailable) {
        return make_error(kUnavailableMessage);
    }
    return (*state)->items.contains(Key(service, account));
}

Status MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                    std::string_view secret) {
    begin_call(&State::writes);
    auto state = state_.lock();
    if (!state) {
        return state.error();
    }
    if ((*state)->unavailable) {
        return make_error(kUnavailableMessage);
    }
    // Checked after the unavailable switch, so kUnavailableMessage wins when both are set.
    if ((*state)->write_refusal) {
        return make_error(*(*state)->write_refusal);
    }
    (*state)->items[Key(service, account)] = std::string(secret);
    return ok_status();
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    begin_call(nullptr);
    auto state = state_.lock();
    if (!state) {
        return state.error();
    }
    if ((*state)->unavailable) {
        return make_error(kUnavailableMessage);
    }
    (*state)->items.erase(Key(service, account));
    // Removing an absent item succeeds too, as erase() then does nothing.
    return ok_status();
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
    auto state = state_.lock();
    if (state) {
        (*state)->unavailable = unavailable;
    }
}

void MemoryCredentialStore::refuse_writes(std::optional<std::string> message) {
    auto state = state_.lock();
    if (state) {
        (*state)->write_refusal = std::move(message);
    }
}

std::size_t MemoryCredentialStore::calls() {
    auto state = state_.lock();
    return state ? (*state)->calls : 0;
}

std::size_t MemoryCredentialStore::reads() {
    auto state = state_.lock();
    return state ? (*state)->reads : 0;
}

std::size_t MemoryCredentialStore::presence_checks() {
    auto state = state_.lock();
    return state ? (*state)->presence_checks : 0;
}

std::size_t MemoryCredentialStore::writes() {
    auto state = state_.lock();
    return state ? (*state)->writes : 0;
}

MemoryCredentialStore::Items MemoryCredentialStore::items() {
    auto state = state_.lock();
    if (!state) {
        return {};
    }
    return (*state)->items;
}

// Skips begin_call(), so it is not counted, runs no hook and is not stopped by refuse_writes().
void MemoryCredentialStore::put(std::string service, std::string account, std::string secret) {
    auto state = state_.lock();
    if (state) {
        (*state)->items[Key(std::move(service), std::move(account))] = std::move(secret);
    }
}

void MemoryCredentialStore::run_during_calls(std::function<void()> during) {
    auto state = state_.lock();
    if (state) {
        (*state)->during = std::move(during);
    }
}

}  // namespace quorvel::platform
