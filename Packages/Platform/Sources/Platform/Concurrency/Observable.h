#pragma once

#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"

#include <functional>
#include <utility>

namespace harrowmet {

/// A value whose observers hear of every change, and only of changes: storing a value equal to the
/// current one (by operator==) notifies nobody. Belongs to one executor, like Signal.
template <class T>
class Observable {
public:
    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return value_; }

    /// Stores `newValue`; when it differs from the current value, calls each observer with it. Returns
    /// whether it differed. Observers are not called on connection: read value() for the current one.
    bool set(T newValue) {
        if (newValue == value_) return false;
        value_ = std::move(newValue);
        const T current = value_;  // observers may set again; each notification keeps its own value
        changed_.emit(current);
        return true;
    }

    Subscription observe(std::function<void(const T&)> observer) { return changed_.connect(std::move(observer)); }

private:
    T value_;
    Signal<T> changed_;
};

}  // namespace harrowmet
