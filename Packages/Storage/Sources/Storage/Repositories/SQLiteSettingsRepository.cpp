/*
 * Keeps each setting as JSON text in a row keyed by name, leaving the coding of values to the base
 * class. The coroutine methods hop onto the database and call the static row functions, where
 * absent text means no row in both directions.
 */
#include "Storage/Repositories/SQLiteSettingsRepository.h"

namespace harrowmet {

SQLiteSettingsRepository::SQLiteSettingsRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now)
    : database_(std::move(database)), now_(std::move(now)) {}

std::optional<std::string> SQLiteSettingsRepository::readJSON(SQLiteConnection& connection, const std::string& name) {
    auto row = connection.queryFirst("SELECT value_json FROM settings WHERE key = ?", {name},
                                     [](const SQLiteRow& r) { return r[std::size_t{0}].string(); });
    // `row` is an optional inside an optional: the outer one is empty when no row matched, the
    // inner one when the column gave no string. Both reach the caller as none.
    if (!row) return std::nullopt;
    return std::move(*row);
}

void SQLiteSettingsRepository::writeJSON(SQLiteConnection& connection, const std::string& name,
                                         const std::optional<std::string>& json, Date at) {
    // Deleting a key that has no row succeeds silently.
    if (!json) {
        connection.run("DELETE FROM settings WHERE key = ?", {name});
        return;
    }
    connection.run(
        "INSERT INTO settings (key, value_json, updated_at) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE SET "
        "value_json = excluded.value_json, updated_at = excluded.updated_at",
        {name, *json, at});
}

Task<std::optional<std::string>> SQLiteSettingsRepository::storedJSON(std::string name) {
    co_return co_await database_->perform([&](SQLiteConnection& c) { return readJSON(c, name); });
}

Task<void> SQLiteSettingsRepository::storeJSON(std::string name, std::optional<std::string> json) {
    // A deletion needs no date; a write reads the clock once, before the database is entered.
    const Date at = json ? now_() : Date{};
    co_await database_->perform([&](SQLiteConnection& c) { writeJSON(c, name, json, at); });
}

}  // namespace harrowmet
