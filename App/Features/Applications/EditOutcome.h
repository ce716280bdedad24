#pragma once

#include <optional>

#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Support/UserFacingError.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// Whether the store reported a new failure since `before` was read. The store never throws from an
/// edit: a failed write shows only as a fresh `lastError` (each error has an identity of its own).
inline bool reportedFailureSince(const PolicyStore& store, const std::optional<UserFacingError>& before) {
    const auto& after = store.lastError();
    return after.has_value() && (!before.has_value() || !(*after == *before));
}

/// Runs one edit and answers whether it took effect (no new store failure while it ran).
inline Task<bool> editSucceeded(PolicyStore& store, Task<void> edit) {
    const std::optional<UserFacingError> before = store.lastError();
    co_await std::move(edit);
    co_return !reportedFailureSince(store, before);
}

}  // namespace harrowmet
