#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Storage/Models/StorageClock.h"
#include "Storage/Repositories/SettingsRepository.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

/// Settings over the `settings` table of the shared connection: one statement per call, no cache.
class SQLiteSettingsRepository final : public SettingsRepository {
public:
    SQLiteSettingsRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now);

    Task<std::optional<std::string>> storedJSON(std::string name) override;
    Task<void> storeJSON(std::string name, std::optional<std::string> json) override;

    /// The row functions, on the connection's queue.
    static std::optional<std::string> readJSON(SQLiteConnection& connection, const std::string& name);
    static void writeJSON(SQLiteConnection& connection, const std::string& name, const std::optional<std::string>& json,
                          Date at);

private:
    std::shared_ptr<SQLiteDatabase> database_;
    StorageClock now_;
};

}  // namespace harrowmet
