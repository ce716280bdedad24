#pragma once

#include <optional>

#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// Where the policy store hands every snapshot it compiles. Publishing reports no failure: delivery
/// problems are the distributor's own business.
class SnapshotDistributor {
public:
    virtual ~SnapshotDistributor() = default;

    virtual Task<void> publish(PolicySnapshot snapshot) = 0;
    /// The most recently accepted snapshot, if any.
    virtual Task<std::optional<PolicySnapshot>> latest() = 0;
};

}  // namespace harrowmet
