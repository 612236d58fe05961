// A value behind a mutex that becomes unusable once a holder failed.
//
// When an exception unwinds through a held lock, the value may be half
// updated; every later lock() then answers an internal error instead of
// handing out the value.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "util/result.hpp"

namespace quorvel {

inline constexpr const char* kPoisonedLockMessage =
    "internal error: a lock was left behind by a failed holder";

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_ = true;
            }
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free. Fails when an earlier holder failed.
    Result<Lock> lock() {
        Lock held(this);
        if (poisoned_) {
            return make_error(kPoisonedLockMessage);
        }
        return Result<Lock>(std::move(held));
    }

    bool poisoned() {
        std::lock_guard<std::mutex> g(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace quorvel
