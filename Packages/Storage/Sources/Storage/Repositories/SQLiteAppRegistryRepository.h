#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Storage/Models/StorageClock.h"
#include "Storage/Repositories/AppRegistryRepository.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

/// The application registry over the `apps` table of the shared connection.
///
/// The static row functions run on the connection's queue inside whatever transaction the caller has
/// opened (the policy repository uses them inside its own); none opens a transaction itself.
class SQLiteAppRegistryRepository final : public AppRegistryRepository {
public:
    SQLiteAppRegistryRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now);

    Task<AppRecord> upsert(AppIdentity identity, std::optional<std::string> displayName,
                           std::optional<std::string> path) override;
    Task<std::optional<AppRecord>> record(AppIdentity identity) override;
    Task<std::vector<AppRecord>> allRecords() override;
    Task<void> deleteApp(AppIdentity identity) override;

    /// The row id of the identity (team and signing identifiers matched with IS, so absent matches only
    /// NULL), or none.
    static std::optional<std::int64_t> rowID(SQLiteConnection& connection, const AppIdentity& identity);
    static std::optional<AppRecord> fetch(SQLiteConnection& connection, const AppIdentity& identity);
    /// Inserts the row with both dates `at`, or refreshes it: COALESCE keeps a stored name or path for
    /// an absent one, and last_seen_at becomes `at`.
    static void upsertRow(SQLiteConnection& connection, const AppIdentity& identity,
                          const std::optional<std::string>& displayName, const std::optional<std::string>& path, Date at);
    /// The identity's row id, the row created (without name and path) when missing.
    static std::int64_t ensureRow(SQLiteConnection& connection, const AppIdentity& identity, Date at);
    /// One `apps` row as a record; StorageError::decodingFailed (entity "apps") for an unreadable row.
    static AppRecord recordFrom(const SQLiteRow& row);
    /// Whether every identifier of the identity is UTF-8 text. One that is not (typed into the database
    /// by hand) could never be sent to the services, so readers of the whole table leave its record out.
    static bool hasTextIdentifiers(const AppIdentity& identity);

private:
    std::shared_ptr<SQLiteDatabase> database_;
    StorageClock now_;
};

}  // namespace harrowmet
