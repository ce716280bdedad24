/*
 * Stores and loads the policy catalog as JSON text, one row per policy section or lock, in SQLite
 * tables. The public operations enter the database through one transaction each and pass its
 * connection to the static row functions, which join a fixed table name into their SQL and bind
 * the rest. A missing row carries meaning: the default for a global section, "follow global" for
 * an application section, no lock in the forced table. Writers therefore delete rows as well as
 * upsert them, and application rows need an `apps` id first, obtained through the registry's row
 * functions.
 */
#include "Storage/Repositories/SQLitePolicyRepository.h"

#include <stdexcept>

#include "FirewallCore/Support/Text.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Storage/Models/JSONCoding.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {

// Each name serves twice: it is joined into SQL text and it is the entity that coding errors
// report, so a failure points at its table.
constexpr const char* globalNetworkTable = "global_network_policies";
constexpr const char* globalFileTable = "global_file_policies";
constexpr const char* globalProcessTable = "global_process_policies";
constexpr const char* appNetworkTable = "app_network_policies";
constexpr const char* appFileTable = "app_file_policies";
constexpr const char* appProcessTable = "app_process_policies";
constexpr const char* forcedTable = "forced_policies";

// The two lists differ by the forced table. Deleting an application's policy walks the first and
// so leaves its lock in place; replacing the catalog and migrating an identity walk the second.
constexpr const char* appTables[] = {appNetworkTable, appFileTable, appProcessTable};
constexpr const char* appAndForcedTables[] = {appNetworkTable, appFileTable, appProcessTable, forcedTable};

/// The policy text of one row. Text written by other tools (sqlite3's readfile(), for one) arrives as a
/// BLOB: one holding UTF-8 is that text. Anything else is refused naming the row; reading it as "no
/// row" would drop a rule without a word.
std::string policyText(const SQLiteValue& value, const char* table, const std::string& row) {
    // Text is returned as stored. A BLOB is copied byte for byte and accepted if it is valid
    // UTF-8, while NULL and numbers fall through to the error.
    if (const std::string* text = value.textPointer()) return *text;
    if (const SQLiteValue::Blob* blob = value.blobPointer()) {
        std::string bytes(blob->begin(), blob->end());
        if (text::isValidUtf8(bytes)) return bytes;
    }
    // The message joins table, row and reason: an integer in the global file table gives
    // "global_file_policies row id = 1: policy_json is not text."
    const char* what = value.kind() == SQLiteValue::Case::blob ? "a BLOB that is not UTF-8 text" : "not text";
    throw StorageError::decodingFailed(
        table, std::make_exception_ptr(DecodeError(DecodeErrorKind::dataCorrupted,
                                                   std::string(table) + " row " + row + ": policy_json is " + what + ".",
                                                   {"policy_json"})));
}

// Matching no row is not an error, so callers can delete a section without first checking that it
// exists.
void deleteSection(SQLiteConnection& connection, const char* table, std::int64_t appID) {
    connection.run(std::string("DELETE FROM ") + table + " WHERE app_id = ?", {appID});
}

std::optional<std::string> optionalText(const SQLiteValue& value) { return value.string(); }

// Holds a lock between the query and its decoding. An absent identity marks the global lock, and
// the JSON stays undecoded so that rows of left-out applications can be skipped first.
struct ForcedRow {
    std::optional<AppIdentity> identity;
    std::string json;
};

}  // namespace

SQLitePolicyRepository::SQLitePolicyRepository(std::shared_ptr<SQLiteDatabase> database, StorageClock now)
    : database_(std::move(database)), now_(std::move(now)) {}

GlobalPolicy SQLitePolicyRepository::defaultGlobal() {
    return GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                        GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent);
}

std::optional<std::string> SQLitePolicyRepository::singletonJSON(SQLiteConnection& connection, const char* table) {
    // The fixed id 1 is what makes the table a singleton for this class; upsertSingleton writes
    // the same id, and a row under another id would never be read.
    return connection.queryFirst(std::string("SELECT policy_json FROM ") + table + " WHERE id = 1", {},
                                 [table](const SQLiteRow& row) { return policyText(row[std::size_t{0}], table, "id = 1"); });
}

std::optional<std::string> SQLitePolicyRepository::sectionJSON(SQLiteConnection& connection, const char* table,
                                                               std::int64_t appID) {
    return connection.queryFirst(std::string("SELECT policy_json FROM ") + table + " WHERE app_id = ?", {appID},
                                 [table, appID](const SQLiteRow& row) {
                                     return policyText(row[std::size_t{0}], table, "app_id = " + std::to_string(appID));
                                 });
}

void SQLitePolicyRepository::upsertSingleton(SQLiteConnection& connection, const char* table, const std::string& json,
                                             Date at) {
    // `excluded` is the row the insert tried to add, so a second save overwrites text and date in
    // place and the table keeps one row with id 1.
    connection.run(std::string("INSERT INTO ") + table +
                       " (id, policy_json, updated_at) VALUES (1, ?, ?) ON CONFLICT (id) DO UPDATE SET policy_json = "
                       "excluded.policy_json, updated_at = excluded.updated_at",
                   {json, at});
}

void SQLitePolicyRepository::upsertSection(SQLiteConnection& connection, const char* table, std::int64_t appID,
                                           const std::string& json, Date at) {
    // The conflict target is app_id, so an application has at most one row per section table.
    // migrateAppPolicy has to respect this when it moves rows to another id.
    connection.run(std::string("INSERT INTO ") + table +
                       " (app_id, policy_json, updated_at) VALUES (?, ?, ?) ON CONFLICT (app_id) DO UPDATE SET "
                       "policy_json = excluded.policy_json, updated_at = excluded.updated_at",
                   {appID, json, at});
}

GlobalPolicy SQLitePolicyRepository::loadGlobal(SQLiteConnection& connection) {
    // Starting from the defaults lets each section be missing independently: with a file row
    // alone, the file policy comes from the table while network and child process keep their
    // defaults. A row that is present replaces its whole section; nothing is merged.
    GlobalPolicy policy = defaultGlobal();
    if (auto json = singletonJSON(connection, globalNetworkTable))
        policy.network = JSONCoding::decode<NetworkPolicy>(*json, globalNetworkTable);
    if (auto json = singletonJSON(connection, globalFileTable))
        policy.file = JSONCoding::decode<GlobalFilePolicy>(*json, globalFileTable);
    if (auto json = singletonJSON(connection, globalProcessTable))
        policy.childProcess = JSONCoding::decode<ChildProcessPolicy>(*json, globalProcessTable);
    return policy;
}

std::optional<AppPolicy> SQLitePolicyRepository::loadAppPolicy(SQLiteConnection& connection, const AppRecord& record) {
    // Every section begins as following the global policy, and a stored row switches just its own
    // section to `own`.
    AppPolicy policy = AppPolicy::followGlobal(record.identity());
    if (auto json = sectionJSON(connection, appNetworkTable, record.id()))
        policy.network = AppNetworkPolicy::own(JSONCoding::decode<OwnNetworkPolicy>(*json, appNetworkTable));
    if (auto json = sectionJSON(connection, appFileTable, record.id()))
        policy.file = AppFilePolicy::own(JSONCoding::decode<OwnFilePolicy>(*json, appFileTable));
    if (auto json = sectionJSON(connection, appProcessTable, record.id()))
        policy.childProcess = AppChildProcessPolicy::own(JSONCoding::decode<ChildProcessPolicy>(*json, appProcessTable));
    // A registered application without section rows gives no policy, which keeps the catalog's
    // application map free of entries that change nothing.
    if (policy.followsGlobalEntirely()) return std::nullopt;
    return policy;
}

// All three rows are written even where a value equals the default, so after a save no global
// section depends on defaultGlobal any more.
void SQLitePolicyRepository::writeGlobal(SQLiteConnection& connection, const GlobalPolicy& policy, Date at) {
    upsertSingleton(connection, globalNetworkTable, JSONCoding::encode(policy.network, globalNetworkTable), at);
    upsertSingleton(connection, globalFileTable, JSONCoding::encode(policy.file, globalFileTable), at);
    upsertSingleton(connection, globalProcessTable, JSONCoding::encode(policy.childProcess, globalProcessTable), at);
}

void SQLitePolicyRepository::writeAppPolicy(SQLiteConnection& connection, const AppPolicy& policy, Date at) {
    // The section rows refer to this id, so the `apps` row must exist before them. It is created
    // even if the policy has no own section, in which case the deletes below find nothing.
    const std::int64_t appID = SQLiteAppRegistryRepository::ensureRow(connection, policy.app(), at);
    // A section that is not `own` must lose its row: left behind, the old rule would come back as
    // `own` at the next load.
    if (const OwnNetworkPolicy* own = policy.network.ownPolicy())
        upsertSection(connection, appNetworkTable, appID, JSONCoding::encode(*own, appNetworkTable), at);
    else
        deleteSection(connection, appNetworkTable, appID);
    if (const OwnFilePolicy* own = policy.file.ownPolicy())
        upsertSection(connection, appFileTable, appID, JSONCoding::encode(*own, appFileTable), at);
    else
        deleteSection(connection, appFileTable, appID);
    if (const auto own = policy.childProcess.ownValue())
        upsertSection(connection, appProcessTable, appID, JSONCoding::encode(*own, appProcessTable), at);
    else
        deleteSection(connection, appProcessTable, appID);
}

void SQLitePolicyRepository::writeForced(SQLiteConnection& connection, const ForcedPolicy& policy,
                                         const std::optional<AppIdentity>& for_, Date at) {
    SQLiteValue key;  // NULL: the global lock
    // A lock that no snapshot could carry (every load leaves such an application out) is refused when
    // it is saved, as a rule with such a path is, rather than accepted and never enforced.
    if (for_ && !policy.isEmpty() && !SQLiteAppRegistryRepository::hasTextIdentifiers(*for_))
        throw StorageError::encodingFailed(
            "forced_policies", std::make_exception_ptr(std::invalid_argument(
                                   "the application's identifier \"" + escapedLogText(for_->bundleIdentifier()) +
                                   "\" is not UTF-8 text, so its lock could never be enforced")));
    // For the global lock the key stays NULL. For an application this registers it when unknown,
    // even if the policy is empty and only the delete follows.
    if (for_) key = SQLiteAppRegistryRepository::ensureRow(connection, *for_, at);
    // IS, so that NULL finds the global lock's row.
    connection.run("DELETE FROM forced_policies WHERE app_id IS ?", {key});
    // An empty policy is stored as no row, so saving one is how a lock is removed. Delete and
    // insert replace an upsert here because SQLite treats NULLs as distinct in a unique index, and
    // a conflict clause would not catch a second global lock.
    if (policy.isEmpty()) return;
    connection.run("INSERT INTO forced_policies (app_id, policy_json, updated_at) VALUES (?, ?, ?)",
                   {key, JSONCoding::encode(policy, forcedTable), at});
}

Task<PolicyCatalog> SQLitePolicyRepository::loadCatalog() {
    // One transaction covers records, sections and locks, so the catalog cannot mix states from
    // before and after another save.
    co_return co_await database_->transaction([](SQLiteConnection& c) {
        PolicyCatalog catalog(loadGlobal(c), {}, ForcedPolicy::none(), {});
        // Every record is read before any policy.
        const std::vector<AppRecord> records =
            c.query("SELECT * FROM apps", {}, SQLiteAppRegistryRepository::recordFrom);
        for (const AppRecord& record : records) {
            if (!SQLiteAppRegistryRepository::hasTextIdentifiers(record.identity())) {
                // Its rules could never reach the services and would stop every snapshot on the way.
                Log::storage().error("Registered application " + std::to_string(record.id()) + " (\"" +
                                     record.identity().bundleIdentifier() +
                                     "\") left out: its identifier is not UTF-8 text; its rules stay stored but "
                                     "are not enforced until the record is repaired");
                // Skipping before loadAppPolicy also means that undecodable JSON in this
                // application's sections cannot fail the load.
                continue;
            }
            if (auto policy = loadAppPolicy(c, record))
                catalog.apps.insert_or_assign(record.identity(), std::move(*policy));
        }
        // The left join keeps locks whose app_id is NULL, which an inner join would drop.
        // policyText runs for every row here, so a lock with unreadable text fails the whole load,
        // even one whose application is left out below.
        const std::vector<ForcedRow> forcedRows =
            c.query("SELECT f.id, f.policy_json, a.bundle_id, a.team_id, a.signing_id FROM forced_policies f LEFT JOIN apps a "
                    "ON a.id = f.app_id",
                    {}, [](const SQLiteRow& row) {
                        ForcedRow out;
                        // Without a joined application the row is the global lock.
                        if (auto bundle = row["bundle_id"].string())
                            out.identity.emplace(std::move(*bundle), optionalText(row["team_id"]),
                                                 optionalText(row["signing_id"]));
                        // The id is used just to name the row in an error, for example "id = 7",
                        // with "?" standing in when it is not an integer.
                        const std::string id = row["id"].int64() ? std::to_string(*row["id"].int64()) : "?";
                        out.json = policyText(row["policy_json"], forcedTable, "id = " + id);
                        return out;
                    });
        for (const ForcedRow& row : forcedRows) {
            // Named above with the record it belongs to.
            if (row.identity && !SQLiteAppRegistryRepository::hasTextIdentifiers(*row.identity)) continue;
            // Decoding comes after the skip, so malformed JSON stops the load only for locks that
            // would enter the catalog.
            ForcedPolicy policy = JSONCoding::decode<ForcedPolicy>(row.json, forcedTable);
            if (row.identity)
                catalog.forcedByApp.insert_or_assign(*row.identity, std::move(policy));
            else
                catalog.forced = std::move(policy);
        }
        return catalog;
    });
}

Task<void> SQLitePolicyRepository::saveGlobalPolicy(GlobalPolicy policy) {
    // The clock is read once, before the database is entered, so the three rows carry the same
    // date. The lambda may capture by reference because the parameter and the date live in the
    // coroutine frame until the awaited transaction ends.
    const Date at = now_();
    co_await database_->transaction([&](SQLiteConnection& c) { writeGlobal(c, policy, at); });
}

Task<void> SQLitePolicyRepository::saveAppPolicy(AppPolicy policy) {
    const Date at = now_();
    co_await database_->transaction([&](SQLiteConnection& c) { writeAppPolicy(c, policy, at); });
}

Task<void> SQLitePolicyRepository::deleteAppPolicy(AppIdentity for_) {
    co_await database_->transaction([&](SQLiteConnection& c) {
        // Looks the id up without creating it: deleting the policy of an unknown application must
        // not register it.
        const auto appID = SQLiteAppRegistryRepository::rowID(c, for_);
        if (!appID) return;
        for (const char* table : appTables) deleteSection(c, table, *appID);
    });
}

Task<void> SQLitePolicyRepository::saveForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) {
    const Date at = now_();
    co_await database_->transaction([&](SQLiteConnection& c) { writeForced(c, policy, for_, at); });
}

Task<void> SQLitePolicyRepository::replaceCatalog(PolicyCatalog with) {
    const Date at = now_();
    // Clearing and rewriting share one transaction, so readers never see the catalog half
    // replaced. The clearing is needed because the writes below touch only applications named in
    // the new catalog; rules of the others would otherwise survive.
    co_await database_->transaction([&](SQLiteConnection& c) {
        // Registrations and the global rows stay; the global rows are rewritten below.
        for (const char* table : appAndForcedTables) c.run(std::string("DELETE FROM ") + table, {});
        writeGlobal(c, with.global, at);
        for (const auto& entry : with.apps) writeAppPolicy(c, entry.second, at);
        // An absent identity selects the global lock. If the new catalog has none, the empty
        // policy inserts nothing and the table stays cleared.
        writeForced(c, with.forced, std::nullopt, at);
        for (const auto& [identity, policy] : with.forcedByApp) writeForced(c, policy, identity, at);
    });
}

Task<void> SQLitePolicyRepository::migrateAppPolicy(AppIdentity from, AppIdentity to) {
    const Date at = now_();
    co_await database_->transaction([&](SQLiteConnection& c) {
        const auto oldID = SQLiteAppRegistryRepository::rowID(c, from);
        if (!oldID) return;
        // The target is registered only once the source is known to exist, so migrating from an
        // unknown identity changes nothing.
        const std::int64_t newID = SQLiteAppRegistryRepository::ensureRow(c, to, at);
        // With equal ids the loop would find the "new" row, then delete that same row as the old
        // one, losing the policy.
        if (newID == *oldID) return;
        for (const char* table : appAndForcedTables) {
            const bool newHasRow =
                c.queryFirst(std::string("SELECT 1 FROM ") + table + " WHERE app_id = ?", {newID},
                             [](const SQLiteRow&) { return true; })
                    .value_or(false);
            // What the target already has wins, table by table. If id 3 has network and file rows
            // and id 8 has a file row, the network row moves to 8 and the file row of 3 is
            // deleted. The old `apps` row stays registered.
            if (newHasRow)
                c.run(std::string("DELETE FROM ") + table + " WHERE app_id = ?", {*oldID});
            else
                c.run(std::string("UPDATE ") + table + " SET app_id = ? WHERE app_id = ?", {newID, *oldID});
        }
    });
}

}  // namespace harrowmet
