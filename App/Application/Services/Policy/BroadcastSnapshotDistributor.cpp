#include "Application/Services/Policy/BroadcastSnapshotDistributor.h"

#include <exception>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

Task<void> BroadcastSnapshotDistributor::publish(PolicySnapshot snapshot) {
    // A copy of the list keeps every sink alive for the whole round, whatever happens to this object.
    const std::vector<std::shared_ptr<SnapshotDistributor>> sinks = sinks_;
    for (const auto& sink : sinks) {
        // A sink that throws must not keep the later ones from their snapshot.
        try {
            co_await sink->publish(snapshot);
        } catch (const TaskCancelled&) {
            throw;
        } catch (const std::exception& error) {
            Log::policy().error("Publishing a snapshot to a distributor failed", error);
        }
    }
}

Task<std::optional<PolicySnapshot>> BroadcastSnapshotDistributor::latest() {
    if (sinks_.empty()) co_return std::nullopt;
    const std::shared_ptr<SnapshotDistributor> first = sinks_.front();
    co_return co_await first->latest();
}

}  // namespace harrowmet
