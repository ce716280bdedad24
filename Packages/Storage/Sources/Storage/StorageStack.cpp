#include "Storage/StorageStack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "HarrowmetSupport/Logging/Log.h"
#include "Storage/Migrations/Migrator.h"
#include "Storage/Migrations/Schema.h"
#include "Storage/Repositories/SQLiteActivityRepository.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"
#include "Storage/Repositories/SQLitePolicyRepository.h"
#include "Storage/Repositories/SQLiteSettingsRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {

constexpr const char* compactionFailed = "Compacting the database failed; will retry at next launch";

/// Runs on the connection's queue: the steps of opening that follow the connection itself.
void prepareSchema(SQLiteConnection& connection) {
    if (connection.location().filePath()) {
        // A file that never received a migration can still choose its auto-vacuum mode (the connection
        // already did so for a brand-new file). Failures here are harmless: compaction catches up.
        try {
            if (connection.userVersion() == 0) {
                try {
                    connection.execute("PRAGMA auto_vacuum = INCREMENTAL;");
                } catch (const SQLiteError&) {
                }
            }
        } catch (const SQLiteError&) {
        }
    }
    Migrator::migrate(connection, Schema::migrations());
    if (connection.location().filePath()) enableSpaceReclaim(connection);
}

// SQLite's result codes for the refusals below (sqlite3.h is not part of this interface).
constexpr std::int32_t sqliteBusy = 5;
constexpr std::int32_t sqliteCantOpen = 14;
constexpr std::int32_t sqliteNotADatabase = 26;

/// An exclusive lock on the database's folder while its file is checked, opened and brought up to
/// date: a copy of the application starting at the same moment must not find the file that another copy
/// has just created (empty until its first write) and take it for an emptied one.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder, const std::filesystem::path& file) {
        descriptor_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor_ < 0) return;  // the opening itself then says what is wrong with the folder
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return;  // a folder that cannot be locked: go on unlocked
            if (std::chrono::steady_clock::now() > deadline)
                throw StorageError::databaseUnavailable(SQLiteError(
                    sqliteBusy, "another copy of the application has been opening " + file.string() + " for a minute"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

private:
    int descriptor_ = -1;
};

/// Copies the damaged file (and the write-ahead log beside it, which may hold the latest changes) to a
/// new name; the copy's path, or none when no copy could be made.
std::optional<std::filesystem::path> keepCopy(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::filesystem::path copy = StorageStack::damagedCopyPath(file, now, attempt);
        std::error_code error;
        if (!std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, error)) {
            if (error == std::errc::file_exists) continue;
            return std::nullopt;
        }
        const std::filesystem::path wal = file.string() + "-wal";
        if (std::filesystem::exists(wal, error))
            std::filesystem::copy_file(wal, copy.string() + "-wal", std::filesystem::copy_options::none, error);
        return copy;
    }
    return std::nullopt;
}

/// Refuses a file that exists and cannot be the database it was: empty, unreadable, or not SQLite's.
/// Nothing is thrown for a missing file (a first start) or one that starts as a database does.
void refuseDamagedFile(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw StorageError::databaseUnavailable(
            SQLiteError(sqliteCantOpen, "cannot look at the database " + file.string() + ": " + std::strerror(errno)));
    }
    // Anything but a file (a folder, say) SQLite cannot open, let alone replace: its own error says so.
    if (!S_ISREG(info.st_mode)) return;
    std::string problem;
    {
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            const std::string message = "the database " + file.string() + " cannot be read (" + std::strerror(errno) +
                                        "); it was left as it is and nothing was sent to the services, which keep the "
                                        "rules they hold. Give this user back the right to read and write it";
            Log::storage().error("Refused to open an unreadable database: " + message);
            throw StorageError::databaseUnavailable(SQLiteError(sqliteCantOpen, message));
        }
        static constexpr char header[16] = "SQLite format 3";  // with its closing NUL: 16 bytes
        char start[16] = {};
        const ssize_t length = ::pread(descriptor, start, sizeof(start), 0);
        ::close(descriptor);
        if (info.st_size == 0 || length == 0)
            problem = "is empty (0 bytes)";
        else if (length != static_cast<ssize_t>(sizeof(start)) || std::memcmp(start, header, sizeof(header)) != 0)
            problem = "is not an SQLite database";
        else
            return;
    }
    const std::optional<std::filesystem::path> copy = keepCopy(file);
    const std::string message =
        "the database " + file.string() + " " + problem + ". It was not replaced: " +
        (copy ? "it is kept as it is, with a copy at " + copy->string() : std::string("it is kept as it is (no copy could be made)")) +
        ", and nothing was sent to the services, which keep the rules they hold. Restore the database from a backup "
        "of your own, or move " + file.string() + " away to start afresh with the default rules";
    Log::storage().error("Refused to open a damaged database: " + message);
    throw StorageError::databaseUnavailable(SQLiteError(sqliteNotADatabase, message));
}

/// Why the database's file or folder cannot take writes, in the user's terms, or none when nothing
/// of the kind is the matter: a read-only file system, a file or folder this user may not write, a
/// full disk.
std::optional<std::string> writeProblem(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) == 0 && (space.f_flag & ST_RDONLY) != 0)
        return "the file system holding " + folder.string() + " is mounted read-only";
    if (::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        return "this user may not write in " + folder.string();
    if (::access(file.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        return "this user may not write it";
    // Root may use the blocks kept back for it: what counts is what this process may take.
    const bool full = ::statvfs(folder.c_str(), &space) == 0 &&
                      (::geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize < 64 * 1024;
    if (full) return "the disk holding it is full (free some space and start Harrowmet again)";
    return std::nullopt;
}

}  // namespace

std::filesystem::path StorageStack::damagedCopyPath(const std::filesystem::path& file, std::time_t at, int attempt) {
    std::tm local {};
    char stamp[32] = "00000000-000000";
    if (::localtime_r(&at, &local)) std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    std::string path = file.string() + ".damaged-" + stamp;
    if (attempt > 1) path += "-" + std::to_string(attempt);
    return path;
}

void enableSpaceReclaim(SQLiteConnection& connection) {
    try {
        if (connection.scalar("PRAGMA auto_vacuum;", {}) == SQLiteValue(2)) return;
    } catch (const SQLiteError& error) {
        Log::storage().error(compactionFailed, error);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        connection.execute("PRAGMA auto_vacuum = INCREMENTAL; VACUUM;");
    } catch (const SQLiteError& error) {
        Log::storage().error(compactionFailed, error);
        return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    Log::storage().notice("Database compacted for space reclaim in " + std::string(text) + " seconds");
}

void StorageStack::createFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) createFolder(parent);
    // Owner-only from the start: the database holds the user's rules and activity.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int code = errno;
        if (code == EEXIST && std::filesystem::is_directory(folder, error)) return;
        throw std::filesystem::filesystem_error("cannot create the database folder", folder,
                                                std::error_code(code, std::generic_category()));
    }
}

std::filesystem::path StorageStack::defaultLocation() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/") / ".local" / "share";
    }
    return base / "Harrowmet" / "harrowmet.sqlite";
}

Task<StorageStack> StorageStack::open(std::filesystem::path at, StorageClock now) {
    createFolder(at.parent_path());
    const FolderLock lock(at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path(), at);
    refuseDamagedFile(at);
    const std::filesystem::path file = at;
    std::error_code ignored;
    const bool isFirstStart = !std::filesystem::exists(file, ignored);
    std::optional<StorageStack> stack;
    std::exception_ptr failure;
    try {
        stack = co_await open(SQLiteDatabase::Location::file(std::move(at)), std::move(now));
    } catch (const SQLiteError&) {
        failure = std::current_exception();
    } catch (const StorageError&) {
        failure = std::current_exception();
    }
    if (stack) co_return std::move(*stack);
    // A first start that failed leaves no empty file behind, which the next start would take for an
    // emptied database.
    if (isFirstStart && std::filesystem::file_size(file, ignored) == 0 && !ignored) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(file.string() + suffix, ignored);
    }
    // SQLite says "disk I/O error" or "unable to open database file" for a full disk or a read-only
    // home: what happened is said in the user's terms, with the file.
    if (const std::optional<std::string> why = writeProblem(file)) {
        const std::string message = "the database " + file.string() + " cannot be written: " + *why +
                                    ". Nothing was changed, and the services keep the rules they hold";
        Log::storage().error(message);
        throw StorageError::databaseUnavailable(SQLiteError(sqliteCantOpen, message));
    }
    std::rethrow_exception(failure);
}

Task<StorageStack> StorageStack::inMemory(StorageClock now) {
    co_return co_await open(SQLiteDatabase::Location::inMemory(), std::move(now));
}

Task<StorageStack> StorageStack::open(SQLiteDatabase::Location location, StorageClock now) {
    std::shared_ptr<SQLiteDatabase> database;
    std::exception_ptr openFailure;
    try {
        database = co_await SQLiteDatabase::open(std::move(location));
    } catch (const SQLiteError&) {
        openFailure = std::current_exception();
    }
    if (openFailure) {
        try {
            std::rethrow_exception(openFailure);
        } catch (const SQLiteError& e) {
            Log::storage().error("Failed to open database", e);
            throw StorageError::databaseUnavailable(e);
        }
    }
    // Nothing else uses the connection yet; the whole preparation is one job on its queue. A failure
    // drops the connection (closing it) with the coroutine frame.
    co_await database->perform([](SQLiteConnection& c) { prepareSchema(c); });
    Log::storage().info("Storage ready at schema version " + std::to_string(Schema::currentVersion()));

    StorageStack stack;
    stack.database = database;
    stack.apps = std::make_shared<SQLiteAppRegistryRepository>(database, now);
    stack.policies = std::make_shared<SQLitePolicyRepository>(database, now);
    stack.settings = std::make_shared<SQLiteSettingsRepository>(database, now);
    // The activity repository stamps nothing itself; its fold index starts empty.
    stack.activity = std::make_shared<SQLiteActivityRepository>(database);
    co_return stack;
}

}  // namespace harrowmet
