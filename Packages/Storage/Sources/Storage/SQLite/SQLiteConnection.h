#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/SQLiteLocation.h"
#include "Storage/SQLite/SQLiteRow.h"
#include "Storage/SQLite/SQLiteValue.h"

struct sqlite3;

namespace harrowmet {

/// The owner of one SQLite connection handle and the synchronous operations on it.
///
/// Nothing here is thread-aware: SQLiteDatabase owns the one instance and calls it only from its
/// serial queue, and transaction bodies and repository row functions receive it there. The handle
/// is closed when the object goes; there is no explicit close.
class SQLiteConnection {
public:
    using Parameters = std::vector<SQLiteValue>;

    /// How long a statement waits for a lock another connection holds before failing with SQLITE_BUSY.
    static constexpr int busyTimeoutMilliseconds = 2000;

    /// Opens and configures the connection: the busy timeout first, so that every configuration
    /// statement already waits for a lock another connection holds; then foreign keys; for a file,
    /// incremental auto-vacuum when the file is new and then the write-ahead journal. Throws SQLiteError.
    explicit SQLiteConnection(SQLiteLocation location);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    const SQLiteLocation& location() const { return location_; }

    /// Runs every statement of the text and discards rows.
    void execute(const std::string& sql);
    /// Compiles the first statement only, binds, steps once; a returned row is ignored.
    void run(const std::string& sql, const Parameters& parameters);

    /// Every row through `map` (which may throw; its error passes unchanged), in result order.
    template <class F>
    auto query(const std::string& sql, const Parameters& parameters, F&& map)
        -> std::vector<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>> {
        std::vector<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>> out;
        forEachRow(sql, parameters, [&](const SQLiteRow& row) { out.push_back(map(row)); });
        return out;
    }

    /// As query, read to the end; the first mapped row. Put LIMIT 1 in the SQL to read one row.
    template <class F>
    auto queryFirst(const std::string& sql, const Parameters& parameters, F&& map)
        -> std::optional<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>> {
        std::optional<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>> first;
        forEachRow(sql, parameters, [&](const SQLiteRow& row) {
            auto mapped = map(row);
            if (!first) first.emplace(std::move(mapped));
        });
        return first;
    }

    /// The first column of the first row; null when there is no row.
    SQLiteValue scalar(const std::string& sql, const Parameters& parameters);

    /// As execute, but a statement that reports the database busy or locked without waiting is tried
    /// again until the busy timeout has passed.
    void executeWaitingForLocks(const std::string& sql);

    /// Runs `body(*this)` between "BEGIN IMMEDIATE;" and "COMMIT;". A failing body or COMMIT rolls
    /// back (a failing rollback is ignored) and rethrows the first error. Transactions do not nest.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&, SQLiteConnection&> {
        using Result = std::invoke_result_t<F&, SQLiteConnection&>;
        execute("BEGIN IMMEDIATE;");
        try {
            if constexpr (std::is_void_v<Result>) {
                body(*this);
                execute("COMMIT;");
            } else {
                Result result = body(*this);
                execute("COMMIT;");
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }

    /// The header's user version (the schema version); a non-integer reads as 0.
    std::int32_t userVersion();
    void setUserVersion(std::int32_t version);

    std::int64_t lastInsertRowID() const;
    int changes() const;

    /// Hands every row to `visit` in result order without keeping any; the statement is finalized
    /// on every path. For readers that fold a large result into something small.
    void forEachRow(const std::string& sql, const Parameters& parameters,
                    const std::function<void(const SQLiteRow&)>& visit);

private:
    void rollbackQuietly() noexcept;

    sqlite3* handle_ = nullptr;
    SQLiteLocation location_;
};

}  // namespace harrowmet
