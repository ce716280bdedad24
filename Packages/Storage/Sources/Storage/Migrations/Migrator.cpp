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

    const std::int32_t current = connection.userVersion();
    for (const Migration& migration : ordered) {
        if (migration.version <= current) continue;
        try {
            // The schema change and its version are stored together or not at all.
            connection.transaction([&](SQLiteConnection& db) {
                db.execute(migration.sql);
                db.execute("PRAGMA user_version = " + std::to_string(migration.version) + ";");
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
