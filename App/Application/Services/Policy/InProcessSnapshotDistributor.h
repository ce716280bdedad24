#pragma once

#include <optional>

#include "Application/Services/Policy/SnapshotDistributor.h"
#include "Platform/Concurrency/Executor.h"

namespace harrowmet {

/// Keeps the newest snapshot inside the application. Its operations run one at a time on its own
/// executor (a serial queue in the application); callers await their turn.
class InProcessSnapshotDistributor final : public SnapshotDistributor {
public:
    explicit InProcessSnapshotDistributor(Executor& executor) : executor_(executor) {}

    /// Keeps the snapshot unless the one held has the same or a higher version.
    Task<void> publish(PolicySnapshot snapshot) override;
    Task<std::optional<PolicySnapshot>> latest() override;

private:
    Executor& executor_;
    std::optional<PolicySnapshot> current_;  // touched only on executor_
};

}  // namespace harrowmet
