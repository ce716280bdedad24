/*
 * Deletes surplus activity rows per bucket and then overall in one task, adding up the deleted
 * rows for a log line; cancellation goes on to the caller, other errors are logged and end the
 * run.
 */
#include "Application/Services/Activity/ActivityRetention.h"

#include <exception>
#include <string>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

Task<void> ActivityRetention::prune(std::shared_ptr<ActivityRepository> repository) {
    std::int64_t deleted = 0;
    try {
        const std::int64_t perBucket = co_await repository->pruneKeepingNewestPerBucket(keepingNewestPerBucket);
        deleted = saturatingAdd(deleted, perBucket);
        const std::int64_t overall = co_await repository->pruneKeepingNewest(keepingNewest);
        deleted = saturatingAdd(deleted, overall);
    } catch (const TaskCancelled&) {
        throw;  // the owner went away: nothing to report
    } catch (const std::exception& error) {
        Log::activity().error("Pruning activity failed", error);
        // Rows already deleted by a first step that succeeded are not reported when the second
        // fails.
        co_return;
    } catch (...) {
        Log::activity().error("Pruning activity failed", std::current_exception());
        co_return;
    }
    if (deleted > 0) Log::activity().info("Pruned " + std::to_string(deleted) + " activity rows");
}

}  // namespace harrowmet
