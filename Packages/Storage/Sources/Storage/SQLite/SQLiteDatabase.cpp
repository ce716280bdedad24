/*
 * Turns each connection operation into a coroutine that hands a small lambda to perform, which
 * runs it on the database's serial queue and gives back its result or error. Instances come only
 * from open, because perform dereferences connection_, which stays null until open's queue job has
 * filled it.
 */
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {

SQLiteDatabase::SQLiteDatabase(Location location) : location_(std::move(location)), queue_("harrowmet.sqlite") {}

SQLiteDatabase::~SQLiteDatabase() = default;

Task<std::shared_ptr<SQLiteDatabase>> SQLiteDatabase::open(Location location) {
    // The constructor is private, out of reach of std::make_shared, so the shared_ptr takes over a
    // plain new.
    std::shared_ptr<SQLiteDatabase> database(new SQLiteDatabase(location));
    SQLiteDatabase* target = database.get();
    // The handle is made on the queue that will own it; a failure drops the half-made database.
    co_await runOn(database->queue_, [target] { target->connection_ = std::make_unique<SQLiteConnection>(target->location_); });
    co_return database;
}

Task<void> SQLiteDatabase::execute(std::string sql) {
    co_await perform([&](SQLiteConnection& c) { c.execute(sql); });
}

Task<void> SQLiteDatabase::run(std::string sql, Parameters parameters) {
    co_await perform([&](SQLiteConnection& c) { c.run(sql, parameters); });
}

Task<SQLiteValue> SQLiteDatabase::scalar(std::string sql, Parameters parameters) {
    co_return co_await perform([&](SQLiteConnection& c) { return c.scalar(sql, parameters); });
}

Task<std::int32_t> SQLiteDatabase::userVersion() {
    co_return co_await perform([](SQLiteConnection& c) { return c.userVersion(); });
}

Task<void> SQLiteDatabase::setUserVersion(std::int32_t version) {
    co_await perform([version](SQLiteConnection& c) { c.setUserVersion(version); });
}

Task<std::int64_t> SQLiteDatabase::lastInsertRowID() {
    // This is a separate job from the insert, and another caller's statement may run between the
    // two. To get the id of a particular insert, read it in the same perform or transaction body.
    co_return co_await perform([](SQLiteConnection& c) { return c.lastInsertRowID(); });
}

Task<int> SQLiteDatabase::changes() {
    co_return co_await perform([](SQLiteConnection& c) { return c.changes(); });
}

}  // namespace harrowmet
