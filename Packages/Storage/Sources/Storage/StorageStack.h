#pragma once

#include <ctime>
#include <filesystem>
#include <memory>

#include "Platform/Concurrency/Task.h"
#include "Storage/Models/StorageClock.h"
#include "Storage/Repositories/ActivityRepository.h"
#include "Storage/Repositories/AppRegistryRepository.h"
#include "Storage/Repositories/PolicyRepository.h"
#include "Storage/Repositories/SettingsRepository.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

/// The opened store: the one connection, migrated to the current schema, and the repositories over it.
/// Opened once at start-up; copies share the connection and the repositories.
struct StorageStack {
    std::shared_ptr<SQLiteDatabase> database;
    std::shared_ptr<AppRegistryRepository> apps;
    std::shared_ptr<PolicyRepository> policies;
    std::shared_ptr<SettingsRepository> settings;
    std::shared_ptr<ActivityRepository> activity;

    /// Opens the database file, creating its folder (owner-only, 0700) when missing. Throws the file
    /// system's error when the folder cannot be made, StorageError::databaseUnavailable or
    /// migrationFailed, or the SQLiteError of reading the schema version. Logs on Log::storage().
    /// A file that exists but is empty, unreadable or not a database is never opened (SQLite would take
    /// it for a new database, and the defaults seeded into it would replace every rule the user had):
    /// it is left as it is, copied aside when it can be read (`damagedCopyPath`), and the opening
    /// fails with StorageError::databaseUnavailable naming both files. No file at all is a first start.
    static Task<StorageStack> open(std::filesystem::path at, StorageClock now = Date::now);
    /// Where a damaged file is copied: "<file>.damaged-YYYYMMDD-HHMMSS" in local time, with "-2", "-3"...
    /// added when that name is taken.
    static std::filesystem::path damagedCopyPath(const std::filesystem::path& file, std::time_t at, int attempt);
    /// A new private in-memory database, migrated; no space-reclaim steps.
    static Task<StorageStack> inMemory(StorageClock now = Date::now);

    /// The file of the application's database: "Harrowmet/harrowmet.sqlite" under the user's data folder
    /// ($XDG_DATA_HOME, else ~/.local/share).
    static std::filesystem::path defaultLocation();

    /// Creates the folder and any missing parents with mode 0700; an existing folder is left as it is.
    static void createFolder(const std::filesystem::path& folder);

private:
    static Task<StorageStack> open(SQLiteDatabase::Location location, StorageClock now);
};

/// Switches an older file to incremental auto-vacuum with one VACUUM; never throws (a failure is logged
/// on Log::storage() and retried at the next opening). Runs on the connection's queue.
void enableSpaceReclaim(SQLiteConnection& connection);

}  // namespace harrowmet
