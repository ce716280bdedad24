#pragma once

#include <vector>

#include "Platform/Concurrency/Task.h"
#include "Storage/Migrations/Migration.h"

namespace harrowmet {

class SQLiteConnection;
class SQLiteDatabase;

/// Brings a database up to the newest migration it lacks, each migration in its own transaction.
struct Migrator {
    /// Applies, in ascending version order, every migration above the user version. The version is
    /// read at the start and again inside each migration's transaction, so a migration that another
    /// connection committed meanwhile is skipped, not applied twice. Throws the SQLiteError of reading
    /// the user version at the start, or StorageError::migrationFailed for the first migration that
    /// fails (earlier ones stay applied).
    static void migrate(SQLiteConnection& connection, const std::vector<Migration>& migrations);
    /// The same as one job on the database's queue.
    static Task<void> migrate(SQLiteDatabase& database, std::vector<Migration> migrations);
};

}  // namespace harrowmet
