/*
 * Moves both access paths to the held snapshot onto one executor, so a version check and its
 * replacement cannot interleave with a read.
 */
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"

#include "Platform/Concurrency/RunOn.h"

namespace harrowmet {

Task<void> InProcessSnapshotDistributor::publish(PolicySnapshot snapshot) {
    co_await runOn(executor_, [this, &snapshot] {
        // With version 5 held, 5 or 4 arriving late is dropped and 6 replaces it.
        if (current_ && current_->version() >= snapshot.version()) return;
        current_ = std::move(snapshot);
    });
}

Task<std::optional<PolicySnapshot>> InProcessSnapshotDistributor::latest() {
    co_return co_await runOn(executor_, [this] { return current_; });
}

}  // namespace harrowmet
