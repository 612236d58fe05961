#include "auth/remembered_credentials.hpp"

namespace quorvel::auth {

namespace {

// The answer to a write that the store refused earlier with the same secret.
Error refused_again(const std::string& message) {
    return make_error(message + " (not asked again until the next start)");
}

}  // namespace

RememberedCredentials::RememberedCredentials(std::shared_ptr<platform::CredentialStore> store)
    : store_(std::move(store)) {}

// The memory's lock is never held across the store's call: a call waits for
// no other's answer. What is remembered is still the store's latest answer,
// because an answer that another call on the item overlapped forgets the
// item instead.
std::optional<RememberedCredentials::Ticket> RememberedCredentials::take_off(const Key& key) {
    auto memory = memory_.lock();
    if (!memory) {
        return std::nullopt;
    }
    Calls& calls = (*memory)->calls[key];
    Ticket ticket{++calls.started, calls.under_way == 0};
    ++calls.under_way;
    return ticket;
}

bool RememberedCredentials::landed_alone(Memory& memory, const Key& key, const Ticket& ticket) {
    Calls& calls = memory.calls[key];
    --calls.under_way;
    const bool alone = ticket.alone && calls.started == ticket.number;
    if (calls.under_way == 0) {
        memory.calls.erase(key);
    }
    if (!alone) {
        memory.known.erase(key);
    }
    return alone;
}

Result<std::optional<std::string>> RememberedCredentials::read(std::string_view service, std::string_view account) {
    const Key key(service, account);
    const std::optional<Ticket> ticket = take_off(key);
    auto answer = store_->read(service, account);
    auto memory = memory_.lock();
    if (ticket && memory && landed_alone(**memory, key, *ticket) && answer) {
        (*memory)->known[key] = answer.value();
    }
    return answer;
}

Result<bool> RememberedCredentials::contains(std::string_view service, std::string_view account) {
    return store_->contains(service, account);
}

Status RememberedCredentials::write(std::string_view service, std::string_view account, std::string_view secret) {
    const Key key(service, account);
    bool remembered = false;
    {
        auto memory = memory_.lock();
        if (!memory) {
            return memory.error();
        }
        const Memory& m = **memory;
        if (const auto it = m.known.find(key); it != m.known.end() && it->second == secret) {
            remembered = true;
        } else if (const auto no = m.refused.find(key); no != m.refused.end() && no->second.secret == secret) {
            return refused_again(no->second.message);
        }
    }
    if (remembered) {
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
    const std::optional<Ticket> ticket = take_off(key);
    Status written = store_->write(service, account, secret);
    auto memory = memory_.lock();
    if (ticket && memory) {
        Memory& m = **memory;
        const bool alone = landed_alone(m, key, *ticket);
        if (written) {
            if (alone) {
                m.known[key] = std::string(secret);
            }
            m.refused.erase(key);
        } else {
            // The item may or may not have changed: it is asked again next
            // time, but this secret is not offered again.
            m.known.erase(key);
            m.refused[key] = Refusal{std::string(secret), written.message()};
        }
    }
    return written;
}

Status RememberedCredentials::remove(std::string_view service, std::string_view account) {
    const Key key(service, account);
    {
        auto memory = memory_.lock();
        if (!memory) {
            return memory.error();
        }
        const Memory& m = **memory;
        if (const auto it = m.known.find(key); it != m.known.end() && !it->second) {
            return ok_status();
        }
    }
    const std::optional<Ticket> ticket = take_off(key);
    Status removed = store_->remove(service, account);
    auto memory = memory_.lock();
    if (ticket && memory) {
        Memory& m = **memory;
        const bool alone = landed_alone(m, key, *ticket);
        if (removed) {
            if (alone) {
                m.known[key] = std::nullopt;
            }
            m.refused.erase(key);
        } else {
            m.known.erase(key);
        }
    }
    return removed;
}

}  // namespace quorvel::auth
