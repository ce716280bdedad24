#include "Storage/Migrations/Migrator.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Storage/SQLite/SQLiteDatabase.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

void Migrator::migrate(SQLiteConnection& connection, const std::vector<Migration>& migrations) {
    std::vector<Migration> ordered = migrations;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Migration& a, const Migration& b) { return a.version < b.version; });

    // Migrations above `baseline` are applied. It is the version found at the start, unless another
    // connection (a second copy of the application opening the same file) changes the version in the
    // meantime: each transaction reads the version again under the write lock, and a version other
    // than the one this run last saw means the other copy migrated, so the baseline moves up to it.
    // Migrations of equal version thus all run, while none runs twice.
    std::int32_t baseline = connection.userVersion();
    std::int32_t lastSeen = baseline;
    for (const Migration& migration : ordered) {
        if (migration.version <= baseline) continue;
        try {
            // The schema change and its version are stored together or not at all.
            connection.transaction([&](SQLiteConnection& db) {
                const std::int32_t found = db.userVersion();
                if (found != lastSeen) baseline = lastSeen = found;
                if (migration.version <= baseline) return;
                db.execute(migration.sql);
                db.execute("PRAGMA user_version = " + std::to_string(migration.version) + ";");
                lastSeen = migration.version;
            });
        } catch (...) {
            throw StorageError::migrationFailed(migration.version, std::current_exception());
        }
    }
}

Task<void> Migrator::migrate(SQLiteDatabase& database, std::vector<Migration> migrations) {
    co_await database.perform([&migrations](SQLiteConnection& c) { migrate(c, migrations); });
}

}  // namespace harrowmet
