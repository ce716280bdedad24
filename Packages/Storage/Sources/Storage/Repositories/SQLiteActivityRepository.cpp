/*
 * Writes activity events to one table, merges repeated reads into an existing row where possible,
 * reads them back and prunes them. An append asks the fold index for a row, tries an update that
 * re-checks that row, and inserts a new row when nothing matched. Reads turn rows into events
 * through a column lookup made once per query, and a row with an unusable required column fails
 * the whole read. The deletions share one helper that also returns free pages. Row ids stand for
 * insertion order when rows are ranked or pruned, while results are ordered by time stamp.
 */
#include "Storage/Repositories/SQLiteActivityRepository.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "FirewallCore/Activity/ActivityFolding.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Storage/Models/JSONCoding.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {

constexpr const char* rowEntity = "activity_events";
constexpr const char* chainEntity = "activity.chain";

// The column order here and the order in which rowValues pushes its values must change together,
// since the placeholders are bound by position.
constexpr const char* insertStatement =
    "INSERT INTO activity_events (timestamp, kind, subject_id, subject_team, governing_id, target, port, operations, "
    "outcome, source, direction, occurrences, is_system, executable, origin_bundle, chain_json) VALUES (?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Re-checks every column of the key and the window, so a stale remembered id changes nothing. The
// count saturates at the 64-bit bounds as the in-memory fold does: past them SQLite would store a
// real, which reads back as 1. "?1" is the first parameter; each later "?" takes the next number.
constexpr const char* foldStatement =
    "UPDATE activity_events SET occurrences = CASE\n"
    "    WHEN ?1 > 0 AND occurrences > 9223372036854775807 - ?1 THEN 9223372036854775807\n"
    "    WHEN ?1 < 0 AND occurrences < -9223372036854775808 - ?1 THEN -9223372036854775808\n"
    "    ELSE occurrences + ?1 END, timestamp = MAX(timestamp, ?)\n"
    "WHERE id = ? AND subject_id = ? AND timestamp >= ? AND timestamp < ?\n"
    "  AND kind = ? AND outcome = ? AND operations = ? AND is_system = 0\n"
    "  AND target = ? AND source = ? AND subject_team IS ? AND governing_id IS ?\n"
    "  AND executable IS ? AND origin_bundle IS ? AND chain_json IS ?";

// Numbers the rows of each bucket from the highest id down and deletes those past the bound
// position. The third partition term is 1 for allowed and 0 for every other outcome, so the other
// outcomes share one bucket. With a bound of 2 and ids 9, 7 and 4 in a bucket, the positions are
// 1, 2 and 3, and row 4 goes.
constexpr const char* pruneKeepingPerBucketStatement =
    "DELETE FROM activity_events WHERE id IN (\n"
    "    SELECT id FROM (\n"
    "        SELECT id, ROW_NUMBER() OVER (\n"
    "            PARTITION BY subject_id, kind, (outcome = 'allowed') ORDER BY id DESC\n"
    "        ) AS position FROM activity_events\n"
    "    ) WHERE position > ?\n"
    ")";

// Matches the stored text exactly against the name table. A NULL, a value of another type and an
// unknown name all give nothing, and the caller decides whether that is an error.
template <class E, std::size_t N>
std::optional<E> enumFromText(const SQLiteValue& value, const std::pair<E, std::string_view> (&names)[N]) {
    const std::string* text = value.textPointer();
    if (!text) return std::nullopt;
    for (const auto& [e, name] : names)
        if (name == *text) return e;
    return std::nullopt;
}

std::string sourceText(PolicySource source) { return std::string(json::enumName(source, policySourceNames)); }

/// The stored chain: NULL for none, "[]" when the list cannot be written.
std::optional<std::string> chainJSON(const std::vector<std::string>& chain) {
    if (chain.empty()) return std::nullopt;
    // A chain that cannot be encoded must not stop the event from being stored. The "[]" reads
    // back as an empty chain, just as NULL does, but the fold statement's IS comparison still
    // tells the two apart.
    try {
        return JSONCoding::encode(chain, chainEntity);
    } catch (const StorageError&) {
        return std::string("[]");
    }
}

// Lenient where the required columns are strict: a chain that does not decode becomes an empty
// one, so the rest of the event stays readable.
std::vector<std::string> chainFrom(const SQLiteValue& value) {
    const std::string* text = value.textPointer();
    if (!text) return {};
    try {
        return JSONCoding::decode<std::vector<std::string>>(*text, chainEntity);
    } catch (const StorageError&) {
        return {};
    }
}

[[noreturn]] void unreadableColumn(const char* column) {
    throw StorageError::decodingFailed(
        rowEntity, std::make_exception_ptr(DecodeError(DecodeErrorKind::valueNotFound,
                                                       std::string("No usable value in column \"") + column + "\".",
                                                       {column})));
}

/// Reads rows by column name, looking the names up once per query rather than once per value.
class EventReader {
public:
    ActivityEvent read(const SQLiteRow& row) {
        // The address of the column list stands for its contents, so the positions are looked up
        // again only when a row brings another list. Use a new reader for each query: a different
        // list at a reused address would keep the old positions.
        if (&row.columns() != columns_) locate(row.columns());
        // A missing or non-numeric time stamp becomes NaN, so the one finiteness test below
        // rejects it together with stored infinities.
        const double seconds = value(row, timestamp).doubleValue().value_or(NAN);
        if (!std::isfinite(seconds)) unreadableColumn(names[timestamp]);
        const auto kind = enumFromText(value(row, kindColumn), activityEventKindNames);
        if (!kind) unreadableColumn(names[kindColumn]);
        auto subject = value(row, subject_id).string();
        if (!subject) unreadableColumn(names[subject_id]);
        auto target = value(row, targetColumn).string();
        if (!target) unreadableColumn(names[targetColumn]);
        const auto outcome = enumFromText(value(row, outcomeColumn), activityEventOutcomeNames);
        if (!outcome) unreadableColumn(names[outcomeColumn]);
        const auto source = enumFromText(value(row, sourceColumn), policySourceNames);
        if (!source) unreadableColumn(names[sourceColumn]);

        // Port and operations are optional, so a NULL leaves them absent. An oversized number is
        // narrowed rather than rejected: a stored 65979 becomes port 443, because 65979 - 65536 =
        // 443.
        std::optional<std::uint16_t> port;
        if (const auto p = value(row, portColumn).int64()) port = static_cast<std::uint16_t>(*p);  // low 16 bits
        std::optional<FileOperationSet> operations;
        if (const auto o = value(row, operationsColumn).int64())
            operations = FileOperationSet(static_cast<std::uint8_t>(*o));  // low 8 bits
        const auto isSystem = value(row, is_system).int64();

        // The remaining columns have fallbacks instead of errors: an unknown direction becomes
        // none, an unreadable count becomes 1 and an unreadable system flag becomes false.
        return ActivityEvent(Date::fromSecondsSince1970(seconds), *kind, std::move(*subject),
                             value(row, subject_team).string(), value(row, governing_id).string(), std::move(*target),
                             port, operations, *outcome, *source,
                             enumFromText(value(row, directionColumn), networkDirectionNames),
                             value(row, occurrencesColumn).int64().value_or(1), isSystem && *isSystem != 0,
                             value(row, executableColumn).string(), value(row, origin_bundle).string(),
                             chainFrom(value(row, chain_json)));
    }

private:
    // The enumerators index both names and positions_, so their order must match the names array
    // exactly. columnCount has to stay last because it sizes both arrays.
    enum Column {
        timestamp,
        kindColumn,
        subject_id,
        subject_team,
        governing_id,
        targetColumn,
        portColumn,
        operationsColumn,
        outcomeColumn,
        sourceColumn,
        directionColumn,
        occurrencesColumn,
        is_system,
        executableColumn,
        origin_bundle,
        chain_json,
        columnCount
    };
    static constexpr std::array<const char*, columnCount> names = {
        "timestamp", "kind",      "subject_id",  "subject_team", "governing_id", "target",
        "port",      "operations", "outcome",    "source",       "direction",    "occurrences",
        "is_system", "executable", "origin_bundle", "chain_json"};

    void locate(const std::vector<std::string>& columns) {
        columns_ = &columns;
        for (std::size_t c = 0; c < columnCount; ++c) {
            // Clearing first matters when a reader meets a second column list: a column absent
            // from it must not keep its position from the previous one.
            positions_[c] = std::nullopt;
            // The first column of that name, as a lookup by name finds it.
            for (std::size_t i = 0; i < columns.size(); ++i)
                if (columns[i] == names[c]) {
                    positions_[c] = i;
                    break;
                }
        }
    }

    const SQLiteValue& value(const SQLiteRow& row, Column c) const {
        // A static NULL lets a missing column be returned by reference like a stored one. Callers
        // therefore treat an absent column and a NULL in the same way.
        static const SQLiteValue null;
        const auto position = positions_[c];
        return position && *position < row.values().size() ? row.values()[*position] : null;
    }

    const std::vector<std::string>* columns_ = nullptr;
    std::array<std::optional<std::size_t>, columnCount> positions_{};
};

/// One part of a bucket key: the value's type and bytes, so that texts and blobs stay apart as they
/// do in SQLite's comparison, and integer and real numbers compare by value.
void appendKeyPart(std::string& key, const SQLiteValue& value) {
    // The length goes in front of the bytes so that neighbouring parts cannot run together: "ab"
    // followed by "c" and "a" followed by "bc" would otherwise build the same key.
    auto appendBytes = [&key](const void* bytes, std::size_t size) {
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(static_cast<const char*>(bytes), size);
    };
    // Integers take the tag of reals and are written below as doubles, so 5 and 5.0 produce the
    // same key part. A NULL is the tag alone, which puts all NULLs in one bucket, as PARTITION BY
    // does.
    key.push_back(static_cast<char>(value.kind() == SQLiteValue::Case::integer ? SQLiteValue::Case::real : value.kind()));
    switch (value.kind()) {
        case SQLiteValue::Case::null: break;
        case SQLiteValue::Case::integer:
        case SQLiteValue::Case::real: {
            const double number = *value.doubleValue();
            appendBytes(&number, sizeof number);
            break;
        }
        case SQLiteValue::Case::text: appendBytes(value.textPointer()->data(), value.textPointer()->size()); break;
        case SQLiteValue::Case::blob: appendBytes(value.blobPointer()->data(), value.blobPointer()->size()); break;
    }
}

// Builds JSON text for json_each, such as "[3,7]", or "[]" for no ids. One bound parameter then
// carries a list of any length, without running into SQLite's limit on the number of placeholders.
std::string idList(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

/// Both statements of a read see one state of the database, as a single statement would. A savepoint
/// opens a deferred transaction of its own, or nests in one that is already open.
template <class F>
auto inReadTransaction(SQLiteConnection& connection, F body) {
    // The savepoint takes no write lock. The snapshot begins with the first read inside body and
    // lasts until the release, unless an outer transaction already holds one.
    connection.execute("SAVEPOINT activity_read;");
    try {
        auto result = body();
        connection.execute("RELEASE activity_read;");
        return result;
    } catch (...) {
        try {
            // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE is needed
            // to end it. A failure of this cleanup is swallowed so that the caller receives the
            // original exception.
            connection.execute("ROLLBACK TO activity_read; RELEASE activity_read;");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

SQLiteActivityRepository::SQLiteActivityRepository(std::shared_ptr<SQLiteDatabase> database)
    : database_(std::move(database)), foldRows_(std::make_shared<FoldRowIndex>()) {}

// Absent optional fields are bound as NULL, which the fold statement later compares with IS,
// because "= NULL" would match no row.
SQLiteConnection::Parameters SQLiteActivityRepository::rowValues(const ActivityEvent& e) {
    SQLiteConnection::Parameters values;
    values.reserve(16);
    values.emplace_back(e.timestamp());
    values.emplace_back(std::string(rawValue(e.kind())));
    values.emplace_back(e.subjectIdentifier());
    values.emplace_back(e.subjectTeamIdentifier());
    values.emplace_back(e.governingBundleIdentifier());
    values.emplace_back(e.target());
    values.push_back(e.port() ? SQLiteValue(*e.port()) : SQLiteValue());
    values.push_back(e.operations() ? SQLiteValue(e.operations()->rawValue) : SQLiteValue());
    values.emplace_back(std::string(rawValue(e.outcome())));
    values.emplace_back(sourceText(e.source()));
    values.push_back(e.direction() ? SQLiteValue(std::string(json::enumName(*e.direction(), networkDirectionNames)))
                                   : SQLiteValue());
    values.emplace_back(e.occurrences());
    values.emplace_back(e.isAppleTrusted());
    values.emplace_back(e.executable());
    values.emplace_back(e.originBundlePath());
    values.emplace_back(chainJSON(e.chain()));
    return values;
}

ActivityEvent SQLiteActivityRepository::eventFrom(const SQLiteRow& row) { return EventReader().read(row); }

void SQLiteActivityRepository::appendEvent(SQLiteConnection& connection, FoldRowIndex& foldRows,
                                           const ActivityEvent& event) {
    // An event without a key is never folded: it skips the lookup, is inserted as a row of its own
    // and is not remembered.
    const auto key = ActivityFolding::key(event);
    if (key) {
        if (const auto id = foldRows.row(*key)) {
            // The window is half-open: with a start of 1200 s and ten minutes of length, a row
            // stamped 1200 can take the event and one stamped 1800 cannot. When no window start
            // can be computed, the event's own time serves as the start.
            const Date start = ActivityFolding::windowStart(event.timestamp()).value_or(event.timestamp());
            const Date end = Date::fromSecondsSince1970(start.secondsSince1970 + ActivityFolding::window);
            // The values follow the numbering of the placeholders, not their count in the text:
            // the occurrences are bound once although ?1 appears several times. The fixed kind,
            // outcome and operations limit folding to rows that hold exactly these values.
            connection.run(foldStatement, {event.occurrences(), event.timestamp(), *id, event.subjectIdentifier(), start,
                                           end, "fileAccess", "allowed", 1, event.target(), sourceText(event.source()),
                                           event.subjectTeamIdentifier(), event.governingBundleIdentifier(),
                                           event.executable(), event.originBundlePath(), chainJSON(event.chain())});
            // No changed row means that the remembered row is gone or no longer matches, so the
            // event falls through to the insert.
            if (connection.changes() >= 1) return;
        }
    }
    connection.run(insertStatement, rowValues(event));
    // Replaces a stale id under the same key, so later reads fold into the new row. The index is
    // not part of the transaction: if the insert is rolled back, the remembered id finds no
    // matching row and the next event is inserted.
    if (key) foldRows.remember(connection.lastInsertRowID(), *key);
}

std::vector<ActivityEvent> SQLiteActivityRepository::readRecentPerBucket(SQLiteConnection& connection,
                                                                         std::int64_t perBucket, std::int64_t limit) {
    // At least one row per bucket is kept, so zero and negative requests behave like 1.
    const std::int64_t keep = std::max<std::int64_t>(perBucket, 1);
    return inReadTransaction(connection, [&] {
        // Ranking rows within their bucket by id needs only four narrow columns in the table's own
        // order; ranking inside SQL would sort every whole row of the table first. The rows then
        // come back through the time-stamp index with SQLite's own ordering and limit.
        std::unordered_map<std::string, std::int64_t> ranks;
        // Both lists are collected because the second statement uses whichever is shorter, and an
        // empty dropped list needs no id filter at all.
        std::vector<std::int64_t> kept;
        std::vector<std::int64_t> dropped;
        std::string key;
        connection.forEachRow("SELECT id, subject_id, kind, outcome = 'allowed' FROM activity_events ORDER BY id DESC",
                              {}, [&](const SQLiteRow& row) {
                                  // The buffer is reused for every row, so it must be emptied
                                  // before the three bucket columns are appended.
                                  key.clear();
                                  appendKeyPart(key, row[std::size_t{1}]);
                                  appendKeyPart(key, row[std::size_t{2}]);
                                  appendKeyPart(key, row[std::size_t{3}]);
                                  // A new bucket starts at zero and its first row gets rank 1. As
                                  // ids arrive in descending order, that is the row inserted last.
                                  // With keep at 2, ids 9 and 7 of a bucket are kept and 4 is
                                  // dropped.
                                  const std::int64_t rank = ++ranks[key];
                                  (rank <= keep ? kept : dropped).push_back(row[std::size_t{0}].int64().value_or(0));
                              });
        std::vector<ActivityEvent> events;
        // Since keep is at least 1, the first row of any bucket is kept, so this list is empty
        // only when the table is.
        if (kept.empty()) return events;
        EventReader reader;
        auto map = [&reader](const SQLiteRow& row) { return reader.read(row); };
        if (dropped.empty())
            return connection.query("SELECT * FROM activity_events ORDER BY timestamp DESC, id DESC LIMIT ?", {limit},
                                    map);
        // The shorter of the two lists travels as one bound JSON array. The "+" keeps SQLite from
        // looking the ids up one by one and sorting them: it walks the time-stamp index instead and
        // stops at the limit.
        if (kept.size() <= dropped.size())
            return connection.query(
                "SELECT * FROM activity_events WHERE +id IN (SELECT value FROM json_each(?)) ORDER BY timestamp DESC, id "
                "DESC LIMIT ?",
                {idList(kept), limit}, map);
        // Excluding the dropped ids selects the same rows as naming the kept ones only because
        // both statements see one snapshot: a row added in between would be in neither list and
        // would slip through.
        return connection.query(
            "SELECT * FROM activity_events WHERE +id NOT IN (SELECT value FROM json_each(?)) ORDER BY timestamp DESC, "
            "id DESC LIMIT ?",
            {idList(dropped), limit}, map);
    });
}

Task<void> SQLiteActivityRepository::append(std::vector<ActivityEvent> events) {
    if (events.empty()) co_return;
    FoldRowIndex& foldRows = *foldRows_;
    // One transaction covers the whole batch, and a later event can fold into a row that an
    // earlier one has just inserted. Capturing by reference works because events lives in the
    // coroutine frame, which outlasts the awaited call.
    co_await database_->transaction([&](SQLiteConnection& c) {
        for (const ActivityEvent& event : events) appendEvent(c, foldRows, event);
    });
}

Task<std::vector<ActivityEvent>> SQLiteActivityRepository::recent(std::int64_t limit, ActivityFilter filter) {
    ActivityFilter::WhereClause clause = filter.whereClause();
    // The limit goes last because its placeholder follows those of the filter's clause. SQLite
    // takes a negative limit as no limit.
    clause.parameters.emplace_back(limit);
    const std::string sql = "SELECT * FROM activity_events" + clause.sql + " ORDER BY timestamp DESC, id DESC LIMIT ?";
    co_return co_await database_->perform([&](SQLiteConnection& c) {
        EventReader reader;
        return c.query(sql, clause.parameters, [&reader](const SQLiteRow& row) { return reader.read(row); });
    });
}

Task<std::vector<ActivityEvent>> SQLiteActivityRepository::recentPerBucket(std::int64_t perBucket, std::int64_t limit) {
    // No transaction is requested here, as readRecentPerBucket opens a savepoint of its own around
    // its two statements.
    co_return co_await database_->perform(
        [perBucket, limit](SQLiteConnection& c) { return readRecentPerBucket(c, perBucket, limit); });
}

Task<std::int64_t> SQLiteActivityRepository::count(ActivityFilter filter) {
    const ActivityFilter::WhereClause clause = filter.whereClause();
    // Counts in SQL without decoding, so a row that would make recent throw is still counted.
    const SQLiteValue value = co_await database_->scalar("SELECT COUNT(*) FROM activity_events" + clause.sql,
                                                         clause.parameters);
    co_return value.int64().value_or(0);
}

namespace {

/// A delete and the incremental vacuum that gives its pages back, in one transaction.
/// The statement is always one of the fixed texts of this file.
Task<std::int64_t> deleteAndReclaim(SQLiteDatabase& database, const char* sql, SQLiteConnection::Parameters parameters) {
    // The pointer to the statement must stay valid until the awaited work is done, which the
    // static texts ensure. The parameters live in this coroutine's frame.
    co_return co_await database.transaction([&](SQLiteConnection& c) {
        c.run(sql, parameters);
        const std::int64_t deleted = c.changes();
        c.execute("PRAGMA incremental_vacuum;");
        return deleted;
    });
}

}  // namespace

// The comparison is strict, so an event stamped exactly at the given date stays.
Task<std::int64_t> SQLiteActivityRepository::prune(Date olderThan) {
    static constexpr const char* statement = "DELETE FROM activity_events WHERE timestamp < ?";
    // g++ 12 cannot keep a braced list alive across co_await: the parameters are built first.
    SQLiteConnection::Parameters parameters{olderThan};
    co_return co_await deleteAndReclaim(*database_, statement, std::move(parameters));
}

Task<std::int64_t> SQLiteActivityRepository::pruneKeepingNewestPerBucket(std::int64_t n) {
    // Clamped as in the per-bucket read, so a request for 0 still leaves the newest row of each
    // bucket.
    SQLiteConnection::Parameters parameters{std::max<std::int64_t>(n, 1)};
    co_return co_await deleteAndReclaim(*database_, pruneKeepingPerBucketStatement, std::move(parameters));
}

// The subquery finds the n-th highest id, and all lower ids go. For ids 2, 5, 8 and 9 with n = 3,
// the offset is 2, the id found is 5 and only row 2 is deleted. With fewer than n rows the
// subquery gives NULL, the comparison is not true and nothing is deleted.
Task<std::int64_t> SQLiteActivityRepository::pruneKeepingNewest(std::int64_t n) {
    static constexpr const char* statement =
        "DELETE FROM activity_events WHERE id < (SELECT id FROM activity_events ORDER BY id DESC LIMIT 1 OFFSET ?)";
    SQLiteConnection::Parameters parameters{std::max<std::int64_t>(n, 1) - 1};
    co_return co_await deleteAndReclaim(*database_, statement, std::move(parameters));
}

Task<std::int64_t> SQLiteActivityRepository::remove(std::string subjectIdentifier) {
    // The subject itself, and the texts in ["subject.", "subject/"): exactly those that continue the
    // subject with a dot ('/' follows '.'). Compared byte for byte (NUL bytes included), so letter
    // case counts and no character acts as a wildcard.
    std::string childrenFrom = subjectIdentifier + ".";
    // For "com.a" the bounds are "com.a." and "com.a/": "com.a.b" lies between them, while
    // "com.ab" and "com.a-b" lie outside.
    std::string childrenBefore = subjectIdentifier + "/";
    static constexpr const char* statement =
        "DELETE FROM activity_events WHERE subject_id = ? OR (subject_id >= ? AND subject_id < ?)";
    // The subject is moved only now, after both bounds have been built from it.
    SQLiteConnection::Parameters parameters{std::move(subjectIdentifier), std::move(childrenFrom),
                                            std::move(childrenBefore)};
    co_return co_await deleteAndReclaim(*database_, statement, std::move(parameters));
}

}  // namespace harrowmet
