/*
 * Maps an exception to a message key and logs it on the way, so that the details go to the log and
 * the returned error carries only an identity and a key.
 */
#include "Application/Support/UserFacingError.h"

#include <stdexcept>

#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

std::string UserFacingError::messageKeyFor(const std::exception& error) {
    if (const auto* storage = dynamic_cast<const StorageError*>(&error)) return std::string(storage->userMessageKey());
    // The connection's own failures travel unwrapped; for the user they are a failed query.
    if (dynamic_cast<const SQLiteError*>(&error)) return "storage.error.query";
    return "error.generic";
}

UserFacingError UserFacingError::from(const std::exception& error, std::string_view context, const Log& log) {
    log.error(context, error);
    return UserFacingError(Uuid::random(), messageKeyFor(error));
}

UserFacingError UserFacingError::from(const std::exception_ptr& failure, std::string_view context, const Log& log) {
    // Rethrowing is how the kept failure gets its type back for the overload above; `failure` must
    // not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return from(error, context, log);
    } catch (...) {
        // A plain runtime_error stands in, which gives the key "error.generic".
        return from(std::runtime_error("unknown error"), context, log);
    }
}

}  // namespace harrowmet
