#include "Storage/StorageStack.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "HarrowmetSupport/Logging/Log.h"
#include "Storage/Migrations/Migrator.h"
#include "Storage/Migrations/Schema.h"
#include "Storage/Repositories/SQLiteActivityRepository.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"
#include "Storage/Repositories/SQLitePolicyRepository.h"
#include "Storage/Repositories/SQLiteSettingsRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {

constexpr const char* compactionFailed = "Compacting the database failed; will retry at next launch";

/// Runs on the connection's queue: the steps of opening that follow the connection itself.
void prepareSchema(SQLiteConnection& connection) {
    if (connection.location().filePath()) {
        // A file that never received a migration can still choose its auto-vacuum mode (the connection
        // already did so for a brand-new file). Failures here are harmless: compaction catches up.
        try {
            if (connection.userVersion() == 0) {
                try {
                    connection.execute("PRAGMA auto_vacuum = INCREMENTAL;");
                } catch (const SQLiteError&) {
                }
            }
        } catch (const SQLiteError&) {
        }
    }
    Migrator::migrate(connection, Schema::migrations());
    if (connection.location().filePath()) enableSpaceReclaim(connection);
}

}  // namespace

void enableSpaceReclaim(SQLiteConnection& connection) {
    try {
        if (connection.scalar("PRAGMA auto_vacuum;", {}) == SQLiteValue(2)) return;
    } catch (const SQLiteError& error) {
        Log::storage().error(compactionFailed, error);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        connection.execute("PRAGMA auto_vacuum = INCREMENTAL; VACUUM;");
    } catch (const SQLiteError& error) {
        Log::storage().error(compactionFailed, error);
        return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    Log::storage().notice("Database compacted for space reclaim in " + std::string(text) + " seconds");
}

void StorageStack::createFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) createFolder(parent);
    // Owner-only from the start: the database holds the user's rules and activity.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int code = errno;
        if (code == EEXIST && std::filesystem::is_directory(folder, error)) return;
        throw std::filesystem::filesystem_error("cannot create the database folder", folder,
                                                std::error_code(code, std::generic_category()));
    }
}

std::filesystem::path StorageStack::defaultLocation() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/") / ".local" / "share";
    }
    return base / "Harrowmet" / "harrowmet.sqlite";
}

Task<StorageStack> StorageStack::open(std::filesystem::path at, StorageClock now) {
    createFolder(at.parent_path());
    co_return co_await open(SQLiteDatabase::Location::file(std::move(at)), std::move(now));
}

Task<StorageStack> StorageStack::inMemory(StorageClock now) {
    co_return co_await open(SQLiteDatabase::Location::inMemory(), std::move(now));
}

Task<StorageStack> StorageStack::open(SQLiteDatabase::Location location, StorageClock now) {
    std::shared_ptr<SQLiteDatabase> database;
    std::exception_ptr openFailure;
    try {
        database = co_await SQLiteDatabase::open(std::move(location));
    } catch (const SQLiteError&) {
        openFailure = std::current_exception();
    }
    if (openFailure) {
        try {
            std::rethrow_exception(openFailure);
        } catch (const SQLiteError& e) {
            Log::storage().error("Failed to open database", e);
            throw StorageError::databaseUnavailable(e);
        }
    }
    // Nothing else uses the connection yet; the whole preparation is one job on its queue. A failure
    // drops the connection (closing it) with the coroutine frame.
    co_await database->perform([](SQLiteConnection& c) { prepareSchema(c); });
    Log::storage().info("Storage ready at schema version " + std::to_string(Schema::currentVersion()));

    StorageStack stack;
    stack.database = database;
    stack.apps = std::make_shared<SQLiteAppRegistryRepository>(database, now);
    stack.policies = std::make_shared<SQLitePolicyRepository>(database, now);
    stack.settings = std::make_shared<SQLiteSettingsRepository>(database, now);
    // The activity repository stamps nothing itself; its fold index starts empty.
    stack.activity = std::make_shared<SQLiteActivityRepository>(database);
    co_return stack;
}

}  // namespace harrowmet
