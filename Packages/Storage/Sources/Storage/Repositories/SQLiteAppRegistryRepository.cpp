/*
 * Keeps one row per application identity in the apps table and turns rows into records. Every
 * lookup matches all three identifiers, comparing the optional ones with IS so that an absent
 * identifier matches only NULL. An upsert searches first, then inserts or updates, and reads the
 * result back. The static helpers work on a connection handed to them and open no transaction, so
 * a caller that combines them must supply one.
 */
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"

#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Text.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {

// The order matches the placeholders of each identity condition: bundle, team, signing. An absent
// identifier is bound as NULL.
SQLiteConnection::Parameters identityValues(const AppIdentity& identity) {
    return {identity.bundleIdentifier(), identity.teamIdentifier(), identity.signingIdentifier()};
}

[[noreturn]] void unreadableRow(const std::string& column) {
    throw StorageError::decodingFailed(
        "apps", std::make_exception_ptr(DecodeError(DecodeErrorKind::valueNotFound,
                                                    "No usable value in column \"" + column + "\".", {column})));
}

Date dateColumn(const SQLiteRow& row, const std::string& column) {
    // A real, or an integer taken as that many seconds.
    const auto seconds = row[column].doubleValue();
    if (!seconds) unreadableRow(column);
    return Date::fromSecondsSince1970(*seconds);
}

StorageError missingAfterUpsert() { return StorageError::query(SQLiteError(0, "app row missing after upsert")); }

}  // namespace

SQLiteAppRegistryRepository::SQLiteAppRegistryRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now)
    : database_(std::move(database)), now_(std::move(now)) {}

std::optional<std::int64_t> SQLiteAppRegistryRepository::rowID(SQLiteConnection& connection,
                                                                const AppIdentity& identity) {
    auto first = connection.queryFirst("SELECT id FROM apps WHERE bundle_id = ? AND team_id IS ? AND signing_id IS ?",
                                       identityValues(identity),
                                       [](const SQLiteRow& row) { return row[std::size_t{0}].int64(); });
    // The outer optional says whether a row was found, the inner one whether its id read as an
    // integer. Both failures come out as no id.
    return first ? *first : std::nullopt;
}

std::optional<AppRecord> SQLiteAppRegistryRepository::fetch(SQLiteConnection& connection, const AppIdentity& identity) {
    return connection.queryFirst("SELECT * FROM apps WHERE bundle_id = ? AND team_id IS ? AND signing_id IS ?",
                                 identityValues(identity), recordFrom);
}

// The search and the write are separate statements, so they belong in one transaction: otherwise
// another writer could add the same identity in between. The first-seen date is written only by
// the insert.
void SQLiteAppRegistryRepository::upsertRow(SQLiteConnection& connection, const AppIdentity& identity,
                                            const std::optional<std::string>& displayName,
                                            const std::optional<std::string>& path, Date at) {
    const auto id = rowID(connection, identity);
    if (!id) {
        connection.run(
            "INSERT INTO apps (bundle_id, team_id, signing_id, display_name, path, first_seen_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {identity.bundleIdentifier(), identity.teamIdentifier(), identity.signingIdentifier(), displayName, path, at,
             at});
        return;
    }
    // COALESCE takes the first value that is not NULL: with "Mail" stored, an absent name keeps
    // "Mail", while an empty string replaces it.
    connection.run(
        "UPDATE apps SET display_name = COALESCE(?, display_name), path = COALESCE(?, path), last_seen_at = ? "
        "WHERE id = ?",
        {displayName, path, at, *id});
}

// Gives other tables' rows an id to refer to. It passes no name or path, so stored ones survive,
// but the last-seen date of a known application still moves to the given time.
std::int64_t SQLiteAppRegistryRepository::ensureRow(SQLiteConnection& connection, const AppIdentity& identity, Date at) {
    upsertRow(connection, identity, std::nullopt, std::nullopt, at);
    const auto id = rowID(connection, identity);
    if (!id) throw missingAfterUpsert();
    return *id;
}

// The id, the bundle identifier and both dates are required, and a row lacking one throws. The
// team, signing identifier, name and path may be absent.
AppRecord SQLiteAppRegistryRepository::recordFrom(const SQLiteRow& row) {
    const auto id = row["id"].int64();
    if (!id) unreadableRow("id");
    auto bundle = row["bundle_id"].string();
    if (!bundle) unreadableRow("bundle_id");
    const Date firstSeen = dateColumn(row, "first_seen_at");
    const Date lastSeen = dateColumn(row, "last_seen_at");
    return AppRecord(*id, AppIdentity(std::move(*bundle), row["team_id"].string(), row["signing_id"].string()),
                     row["display_name"].string(), row["path"].string(), firstSeen, lastSeen);
}

// An absent identifier passes, since there is no text to be malformed.
bool SQLiteAppRegistryRepository::hasTextIdentifiers(const AppIdentity& identity) {
    const auto isText = [](const std::optional<std::string>& value) { return !value || text::isValidUtf8(*value); };
    return text::isValidUtf8(identity.bundleIdentifier()) && isText(identity.teamIdentifier()) &&
           isText(identity.signingIdentifier());
}

Task<AppRecord> SQLiteAppRegistryRepository::upsert(AppIdentity identity, std::optional<std::string> displayName,
                                                    std::optional<std::string> path) {
    // The clock is read before the transaction is awaited, so time spent waiting for the database
    // does not shift the stored date.
    const Date at = now_();
    co_return co_await database_->transaction([&](SQLiteConnection& c) {
        upsertRow(c, identity, displayName, path, at);
        // Reading back inside the same transaction returns the merged row, including a name or
        // path that the caller left out, before another write can change it.
        auto stored = fetch(c, identity);
        if (!stored) throw missingAfterUpsert();
        return std::move(*stored);
    });
}

Task<std::optional<AppRecord>> SQLiteAppRegistryRepository::record(AppIdentity identity) {
    co_return co_await database_->transaction([&](SQLiteConnection& c) { return fetch(c, identity); });
}

Task<std::vector<AppRecord>> SQLiteAppRegistryRepository::allRecords() {
    // A single row that recordFrom cannot read makes the whole call throw. Rows whose identifiers
    // are not valid UTF-8 are filtered out afterwards, though record still returns them when asked
    // by identity.
    std::vector<AppRecord> records = co_await database_->query(
        "SELECT * FROM apps ORDER BY display_name COLLATE NOCASE, bundle_id", {}, recordFrom);
    // Loading the policy catalog names each such record once.
    std::erase_if(records, [](const AppRecord& record) { return !hasTextIdentifiers(record.identity()); });
    co_return records;
}

Task<void> SQLiteAppRegistryRepository::deleteApp(AppIdentity identity) {
    // The schema's cascades remove the application's policy and lock rows in the same statement.
    co_await database_->run("DELETE FROM apps WHERE bundle_id = ? AND team_id IS ? AND signing_id IS ?",
                            identityValues(identity));
}

}  // namespace harrowmet
