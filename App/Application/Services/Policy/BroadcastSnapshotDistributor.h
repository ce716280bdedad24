#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Application/Services/Policy/SnapshotDistributor.h"

namespace harrowmet {

/// Hands one publication to several distributors in list order, each awaited before the next. Holds no
/// state of its own: publications may overlap, each visiting the sinks in order.
class BroadcastSnapshotDistributor final : public SnapshotDistributor {
public:
    explicit BroadcastSnapshotDistributor(std::vector<std::shared_ptr<SnapshotDistributor>> sinks)
        : sinks_(std::move(sinks)) {}

    const std::vector<std::shared_ptr<SnapshotDistributor>>& sinks() const { return sinks_; }

    Task<void> publish(PolicySnapshot snapshot) override;
    /// The first sink's latest snapshot (in the application the in-process distributor's); none
    /// without sinks.
    Task<std::optional<PolicySnapshot>> latest() override;

private:
    std::vector<std::shared_ptr<SnapshotDistributor>> sinks_;
};

}  // namespace harrowmet
