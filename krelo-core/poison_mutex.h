// A mutex that owns its data and becomes poisoned when a holder leaves
// abnormally (unwinding, or an explicit `poison()` on an abort path), so
// later callers learn that the data may be half-changed instead of using it.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "protocol/result.h"

namespace krelo::core {

enum class LockError { Poisoned };

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Marks the data as left in an unknown state.
        void poison() const { owner_->poisoned_ = true; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        int exceptions_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}

    // Fails with LockError::Poisoned ("lock poisoned") once poisoned; the
    // mutex is then released again.
    protocol::Result<Guard> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return protocol::fail(LockError::Poisoned, "lock poisoned");
        }
        return Guard(this);
    }

    // Takes the lock whatever happened before and clears the poison: for
    // locks without data whose holders cannot leave anything half-done.
    Guard lock_taking_over() {
        mutex_.lock();
        poisoned_ = false;
        return Guard(this);
    }

    bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace krelo::core
