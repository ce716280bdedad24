#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Storage/Repositories/ActivityRepository.h"
#include "Storage/Repositories/FoldRowIndex.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

/// The activity history over `activity_events` of the shared connection. Copies share the fold
/// index; the stack makes one repository with an empty index.
class SQLiteActivityRepository final : public ActivityRepository {
public:
    explicit SQLiteActivityRepository(std::shared_ptr<SQLiteDatabase> database);

    Task<void> append(std::vector<ActivityEvent> events) override;
    Task<std::vector<ActivityEvent>> recent(std::int64_t limit, ActivityFilter filter) override;
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t perBucket, std::int64_t limit) override;
    Task<std::int64_t> count(ActivityFilter filter) override;
    Task<std::int64_t> prune(Date olderThan) override;
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t n) override;
    Task<std::int64_t> pruneKeepingNewest(std::int64_t n) override;
    Task<std::int64_t> remove(std::string subjectIdentifier) override;

    /// The sixteen column values of an event, in the order of the insert's column list.
    static SQLiteConnection::Parameters rowValues(const ActivityEvent& event);
    /// One row (columns read by name, extra columns ignored) as an event; StorageError::decodingFailed
    /// (entity "activity_events") when a required column is missing or unreadable.
    static ActivityEvent eventFrom(const SQLiteRow& row);

    /// The rows an event is appended as, on the connection's queue inside the caller's transaction.
    static void appendEvent(SQLiteConnection& connection, FoldRowIndex& foldRows, const ActivityEvent& event);
    /// The per-bucket read on the connection's queue.
    static std::vector<ActivityEvent> readRecentPerBucket(SQLiteConnection& connection, std::int64_t perBucket,
                                                          std::int64_t limit);

    const FoldRowIndex& foldRows() const { return *foldRows_; }

private:
    std::shared_ptr<SQLiteDatabase> database_;
    std::shared_ptr<FoldRowIndex> foldRows_;
};

}  // namespace harrowmet
