/*
 * Composes the storage error with its log text and maps its case to the key of the user's message.
 * The factories all go through one private constructor and fill only the fields their case uses.
 * An SQLiteError is first put into an exception_ptr, so that each case holds its cause in the same
 * form. The description is built at construction, and what() only reads it.
 */
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

std::string describeError(const std::exception_ptr& error) {
    // Must come first: rethrowing a null exception_ptr is undefined behaviour.
    if (!error) return "unknown error";
    try {
        // An exception_ptr gives no direct access to its exception, so it is rethrown and caught
        // here; the text is copied into the returned string before the handler ends.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string_view storageErrorCaseName(StorageError::Case kind) {
    switch (kind) {
        case StorageError::Case::databaseUnavailable: return "databaseUnavailable";
        case StorageError::Case::migrationFailed: return "migrationFailed";
        case StorageError::Case::encodingFailed: return "encodingFailed";
        case StorageError::Case::decodingFailed: return "decodingFailed";
        case StorageError::Case::query: return "query";
    }
    // Reached only by a value outside the enum. With no default in the switch, compilers can warn
    // when a new case is not handled.
    return "query";
}

StorageError::StorageError(Case kind, std::optional<std::int32_t> version, std::string entity,
                           std::exception_ptr underlying)
    : kind_(kind), version_(version), entity_(std::move(entity)), underlying_(std::move(underlying)) {
    // Version 3 failing with the cause "x" gives "StorageError.migrationFailed (version 3): x"; a
    // null cause ends the text with "unknown error".
    description_ = "StorageError." + std::string(storageErrorCaseName(kind_));
    if (version_) description_ += " (version " + std::to_string(*version_) + ")";
    if (!entity_.empty()) description_ += " (" + entity_ + ")";
    description_ += ": " + describeError(underlying_);
}

StorageError StorageError::databaseUnavailable(SQLiteError underlying) {
    return {Case::databaseUnavailable, std::nullopt, {}, std::make_exception_ptr(std::move(underlying))};
}
StorageError StorageError::migrationFailed(std::int32_t version, std::exception_ptr underlying) {
    return {Case::migrationFailed, version, {}, std::move(underlying)};
}
StorageError StorageError::encodingFailed(std::string entity, std::exception_ptr underlying) {
    return {Case::encodingFailed, std::nullopt, std::move(entity), std::move(underlying)};
}
StorageError StorageError::decodingFailed(std::string entity, std::exception_ptr underlying) {
    return {Case::decodingFailed, std::nullopt, std::move(entity), std::move(underlying)};
}
StorageError StorageError::query(SQLiteError underlying) {
    return {Case::query, std::nullopt, {}, std::make_exception_ptr(std::move(underlying))};
}

std::string_view StorageError::userMessageKey() const {
    switch (kind_) {
        case Case::databaseUnavailable: return "storage.error.unavailable";
        case Case::migrationFailed: return "storage.error.migration";
        case Case::encodingFailed:
        // Encoding and decoding failures share one key, so only kind() and the description tell
        // them apart.
        case Case::decodingFailed: return "storage.error.corruptRecord";
        case Case::query: return "storage.error.query";
    }
    return "storage.error.query";
}

}  // namespace harrowmet
