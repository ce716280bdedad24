#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Storage/Models/AppRecord.h"
#include "Storage/Models/StorageClock.h"
#include "Storage/Repositories/PolicyRepository.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

/// The policy catalog over the seven policy tables of the shared connection. A section row exists
/// exactly when the section is `own`; application rows hang on the application's `apps` row.
///
/// The static functions run on the connection's queue inside the caller's transaction. Table names
/// are joined into the statements; they are always one of the fixed names below, never input.
class SQLitePolicyRepository final : public PolicyRepository {
public:
    SQLitePolicyRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now);

    Task<PolicyCatalog> loadCatalog() override;
    Task<void> saveGlobalPolicy(GlobalPolicy policy) override;
    Task<void> saveAppPolicy(AppPolicy policy) override;
    Task<void> deleteAppPolicy(AppIdentity for_) override;
    Task<void> saveForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) override;
    Task<void> replaceCatalog(PolicyCatalog with) override;
    Task<void> migrateAppPolicy(AppIdentity from, AppIdentity to) override;

    /// `policy_json` of the table's row 1, or none when there is no such row. A BLOB that holds UTF-8
    /// is read as its text; any other value throws StorageError::decodingFailed naming table and row.
    static std::optional<std::string> singletonJSON(SQLiteConnection& connection, const char* table);
    /// `policy_json` of the application's row in the table, or none when there is none; read as
    /// singletonJSON reads.
    static std::optional<std::string> sectionJSON(SQLiteConnection& connection, const char* table, std::int64_t appID);
    static void upsertSingleton(SQLiteConnection& connection, const char* table, const std::string& json, Date at);
    static void upsertSection(SQLiteConnection& connection, const char* table, std::int64_t appID,
                              const std::string& json, Date at);

    /// The global policy, each missing section at its default.
    static GlobalPolicy loadGlobal(SQLiteConnection& connection);
    /// The record's policy, or none when it follows the global policy entirely.
    static std::optional<AppPolicy> loadAppPolicy(SQLiteConnection& connection, const AppRecord& record);
    static void writeGlobal(SQLiteConnection& connection, const GlobalPolicy& policy, Date at);
    static void writeAppPolicy(SQLiteConnection& connection, const AppPolicy& policy, Date at);
    static void writeForced(SQLiteConnection& connection, const ForcedPolicy& policy,
                            const std::optional<AppIdentity>& for_, Date at);

    /// What a missing global row stands for: allow by default with empty lists, full file access
    /// without rules, children follow their parent.
    static GlobalPolicy defaultGlobal();

private:
    std::shared_ptr<SQLiteDatabase> database_;
    StorageClock now_;
};

}  // namespace harrowmet
