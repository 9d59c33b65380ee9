// A value that is only reached under its own lock.
//
//   Guarded<std::deque<Item>> feed;
//   feed.lock()->push_back(item);             // one statement under the lock
//   { auto f = feed.lock(); f->pop_front(); } // or a scope
//
// With a std::shared_mutex, `read()` takes the lock shared. Locks are plain blocking
// locks without a poison state; hold them only for one update or copy.
#pragma once

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillmar {

// Access to a guarded value for as long as the object lives.
template <class T, class Lock>
class Locked {
public:
    Locked(T& value, typename Lock::mutex_type& mutex) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    Lock lock_;
    T* value_;
};

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Locked<T, std::unique_lock<Mutex>> lock() { return {value_, mutex_}; }

    Locked<const T, std::shared_lock<Mutex>> read() const
        requires std::same_as<Mutex, std::shared_mutex>
    {
        return {value_, mutex_};
    }

    // A copy taken under the lock.
    T copy() const {
        if constexpr (std::same_as<Mutex, std::shared_mutex>) {
            std::shared_lock lock(mutex_);
            return value_;
        } else {
            std::lock_guard lock(mutex_);
            return value_;
        }
    }

private:
    mutable Mutex mutex_;
    T value_{};
};

template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace quillmar
