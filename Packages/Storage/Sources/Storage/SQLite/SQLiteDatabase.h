#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/SQLite/SQLiteConnection.h"

namespace harrowmet {

/// The application's one database connection, serialised on its own queue: every operation runs there,
/// one at a time, and callers await it from their tasks. Transaction bodies and repository row
/// functions receive the SQLiteConnection on the queue and call it directly, so nothing can come
/// between their statements.
///
/// Shared through std::shared_ptr by the storage stack and its repositories; the connection is closed
/// when the last holder lets go. Awaiting callers must keep their holder until the operation ends.
class SQLiteDatabase {
public:
    using Location = SQLiteLocation;
    using Parameters = SQLiteConnection::Parameters;

    /// Opens and configures a connection on a new queue. Throws SQLiteError.
    static Task<std::shared_ptr<SQLiteDatabase>> open(Location location);

    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
    ~SQLiteDatabase();

    const Location& location() const { return location_; }

    /// Runs `body(connection)` (a plain function, not a coroutine) on the queue without interruption and
    /// returns its result or rethrows its error. The building block of every operation below.
    template <class F>
    Task<std::invoke_result_t<F&, SQLiteConnection&>> perform(F body) {
        SQLiteConnection& connection = *connection_;
        if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLiteConnection&>>) {
            co_await runOn(queue_, [&connection, &body] { body(connection); });
        } else {
            co_return co_await runOn(queue_, [&connection, &body] { return body(connection); });
        }
    }

    Task<void> execute(std::string sql);
    Task<void> run(std::string sql, Parameters parameters);

    template <class F>
    Task<std::vector<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>>> query(std::string sql, Parameters parameters,
                                                                                      F map) {
        co_return co_await perform([&](SQLiteConnection& c) { return c.query(sql, parameters, map); });
    }

    template <class F>
    Task<std::optional<std::decay_t<std::invoke_result_t<F&, const SQLiteRow&>>>> queryFirst(std::string sql,
                                                                                             Parameters parameters, F map) {
        co_return co_await perform([&](SQLiteConnection& c) { return c.queryFirst(sql, parameters, map); });
    }

    Task<SQLiteValue> scalar(std::string sql, Parameters parameters);

    /// `body(connection)` inside "BEGIN IMMEDIATE;" ... "COMMIT;", rolled back when it or COMMIT fails.
    template <class F>
    Task<std::invoke_result_t<F&, SQLiteConnection&>> transaction(F body) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLiteConnection&>>) {
            co_await perform([&](SQLiteConnection& c) { c.transaction(body); });
        } else {
            co_return co_await perform([&](SQLiteConnection& c) { return c.transaction(body); });
        }
    }

    Task<std::int32_t> userVersion();
    Task<void> setUserVersion(std::int32_t version);
    Task<std::int64_t> lastInsertRowID();
    Task<int> changes();

private:
    explicit SQLiteDatabase(Location location);

    Location location_;
    // Declared before the queue so that it outlives it: the queue finishes its queued jobs when it goes.
    std::unique_ptr<SQLiteConnection> connection_;
    SerialQueue queue_;
};

}  // namespace harrowmet
