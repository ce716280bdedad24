#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Time/Date.h"
#include "Storage/Models/ActivityFilter.h"

namespace harrowmet {

/// The activity history: every decision the extensions report, with repeated plain file reads of
/// one ten-minute window folded into one row.
///
/// A bucket is the rows of one subject and kind that were allowed, or those that were not.
/// "Newest" in the per-bucket and keeping operations means the most recently inserted rows.
/// Reads fail with StorageError::decodingFailed (entity "activity_events") when a returned row
/// cannot be read; failing statements throw their SQLiteError.
class ActivityRepository {
public:
    virtual ~ActivityRepository() = default;

    /// Stores the events, oldest first, all or none.
    virtual Task<void> append(std::vector<ActivityEvent> events) = 0;
    /// At most `limit` matching events, newest time stamp first (a negative limit: all of them).
    virtual Task<std::vector<ActivityEvent>> recent(std::int64_t limit, ActivityFilter filter) = 0;
    /// Among the `perBucket` newest rows of every bucket (at least one), the `limit` with the newest
    /// time stamps, newest first.
    virtual Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t perBucket, std::int64_t limit) = 0;
    virtual Task<std::int64_t> count(ActivityFilter filter) = 0;

    /// The deleting operations return the number of rows deleted and give the freed pages back.
    virtual Task<std::int64_t> prune(Date olderThan) = 0;
    /// Keeps the n newest rows of every bucket (at least one).
    virtual Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t n) = 0;
    /// Keeps the n newest rows of the whole table (at least one).
    virtual Task<std::int64_t> pruneKeepingNewest(std::int64_t n) = 0;
    /// Removes the rows of the subject and of its dotted children ("a.b" takes "a.b" and "a.b.c", not
    /// "a.bc"), compared exactly.
    virtual Task<std::int64_t> remove(std::string subjectIdentifier) = 0;
};

}  // namespace harrowmet
