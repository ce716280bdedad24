#include "Storage/SQLite/SQLiteConnection.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>

namespace harrowmet {

namespace {

std::string connectionMessage(sqlite3* handle) {
    const char* m = handle ? sqlite3_errmsg(handle) : nullptr;
    return m ? m : "unknown error";
}

/// Finalizes the statement on every path, failures included.
struct StatementGuard {
    sqlite3_stmt* statement = nullptr;
    ~StatementGuard() {
        if (statement) sqlite3_finalize(statement);
    }
};

void bindAll(sqlite3* handle, StatementGuard& guard, const std::string& sql,
             const SQLiteConnection::Parameters& parameters) {
    // A text without a statement compiles to nothing with result 0; that is a failure too.
    const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &guard.statement, nullptr);
    if (rc != SQLITE_OK || !guard.statement) throw SQLiteError(rc, connectionMessage(handle), sql);
    const int expected = sqlite3_bind_parameter_count(guard.statement);
    if (expected != static_cast<int>(parameters.size()))
        throw SQLiteError(SQLITE_MISUSE,
                          "expected " + std::to_string(expected) + " parameters, got " +
                              std::to_string(parameters.size()),
                          sql);
    int position = 1;
    for (const SQLiteValue& value : parameters) {
        int rc = SQLITE_OK;
        switch (value.kind()) {
            case SQLiteValue::Case::null: rc = sqlite3_bind_null(guard.statement, position); break;
            case SQLiteValue::Case::integer: rc = sqlite3_bind_int64(guard.statement, position, *value.int64()); break;
            case SQLiteValue::Case::real:
                rc = sqlite3_bind_double(guard.statement, position, *value.doubleValue());
                break;
            case SQLiteValue::Case::text: {
                // Every byte, NULs included, copied by SQLite (see SQLiteValue).
                const std::string& text = *value.textPointer();
                rc = sqlite3_bind_text64(guard.statement, position, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
                break;
            }
            case SQLiteValue::Case::blob: {
                const auto& bytes = *value.blobPointer();
                // An empty buffer is a zero-length blob, not NULL.
                rc = bytes.empty() ? sqlite3_bind_zeroblob(guard.statement, position, 0)
                                   : sqlite3_bind_blob64(guard.statement, position, bytes.data(), bytes.size(),
                                                         SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) throw SQLiteError(rc, connectionMessage(handle), sql);
        ++position;
    }
}

}  // namespace

SQLiteConnection::SQLiteConnection(SQLiteLocation location) : location_(std::move(location)) {
    const std::string path = location_.filePath() ? location_.filePath()->string() : std::string(":memory:");
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK || !handle) {
        std::string message = handle ? connectionMessage(handle) : std::string("unable to open database");
        if (handle) sqlite3_close_v2(handle);
        throw SQLiteError(rc, std::move(message));
    }
    handle_ = handle;
    // Before any statement: the configuration below already reads and writes the file, and another
    // connection (a second copy of the application opening the same store) may hold its lock.
    sqlite3_busy_timeout(handle_, busyTimeoutMilliseconds);
    // From here the destructor does not run if a step throws, so close the handle ourselves.
    try {
        execute("PRAGMA foreign_keys = ON;");
        if (location_.filePath()) {
            // Incremental auto-vacuum can only be chosen while the file holds no page; switching to the
            // write-ahead journal writes the header, so a new file gets its mode first. Without this a
            // new database would need a full VACUUM at its first open.
            if (scalar("PRAGMA page_count;", {}).int64().value_or(1) == 0) execute("PRAGMA auto_vacuum = INCREMENTAL;");
            executeWaitingForLocks("PRAGMA journal_mode = WAL;");
        }
    } catch (...) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw;
    }
}

SQLiteConnection::~SQLiteConnection() {
    if (handle_) sqlite3_close_v2(handle_);
}

void SQLiteConnection::executeWaitingForLocks(const std::string& sql) {
    // Changing the journal mode can report SQLITE_BUSY at once, without the busy handler, while another
    // connection opens the same file (SQLite does not wait where waiting could deadlock): try again
    // until the busy timeout has passed, as a waiting statement would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    for (;;) {
        try {
            execute(sql);
            return;
        } catch (const SQLiteError& error) {
            const int primary = error.code() & 0xff;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SQLiteConnection::execute(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return;
    std::string message;
    if (error) {
        message = error;
        sqlite3_free(error);
    } else {
        message = connectionMessage(handle_);
    }
    throw SQLiteError(rc, std::move(message), sql);
}

void SQLiteConnection::run(const std::string& sql, const Parameters& parameters) {
    StatementGuard guard;
    bindAll(handle_, guard, sql, parameters);
    const int rc = sqlite3_step(guard.statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw SQLiteError(rc, connectionMessage(handle_), sql);
}

void SQLiteConnection::forEachRow(const std::string& sql, const Parameters& parameters,
                                  const std::function<void(const SQLiteRow&)>& visit) {
    StatementGuard guard;
    bindAll(handle_, guard, sql, parameters);
    sqlite3_stmt* statement = guard.statement;

    const int count = sqlite3_column_count(statement);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names->emplace_back(name ? name : "");
    }
    std::shared_ptr<const std::vector<std::string>> columns = std::move(names);

    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw SQLiteError(rc, connectionMessage(handle_), sql);
        std::vector<SQLiteValue> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            switch (sqlite3_column_type(statement, i)) {
                case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, i))); break;
                case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(statement, i)); break;
                case SQLITE_TEXT: {
                    // The byte count, not the terminating NUL, ends the text (see SQLiteValue).
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                    const int size = sqlite3_column_bytes(statement, i);
                    values.emplace_back(text && size > 0 ? std::string(text, static_cast<std::size_t>(size))
                                                         : std::string());
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
                    const int size = sqlite3_column_bytes(statement, i);
                    SQLiteValue::Blob blob;
                    if (bytes && size > 0) blob.assign(bytes, bytes + size);
                    values.emplace_back(std::move(blob));
                    break;
                }
                default: values.emplace_back(); break;
            }
        }
        visit(SQLiteRow(columns, std::move(values)));
    }
}

SQLiteValue SQLiteConnection::scalar(const std::string& sql, const Parameters& parameters) {
    auto first = queryFirst(sql, parameters, [](const SQLiteRow& row) { return row[std::size_t{0}]; });
    return first ? std::move(*first) : SQLiteValue();
}

std::int32_t SQLiteConnection::userVersion() {
    const SQLiteValue v = scalar("PRAGMA user_version;", {});
    if (auto i = v.int64()) return static_cast<std::int32_t>(*i);
    return 0;
}

void SQLiteConnection::setUserVersion(std::int32_t version) {
    execute("PRAGMA user_version = " + std::to_string(version) + ";");
}

std::int64_t SQLiteConnection::lastInsertRowID() const { return sqlite3_last_insert_rowid(handle_); }

int SQLiteConnection::changes() const { return sqlite3_changes(handle_); }

void SQLiteConnection::rollbackQuietly() noexcept {
    sqlite3_exec(handle_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

}  // namespace harrowmet
