/*
 * Builds the error's text once, at construction, so that what() only returns a pointer to it, and
 * hashes the same three fields that equality compares.
 */
#include "Storage/SQLite/SQLiteError.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

SQLiteError::SQLiteError(std::int32_t code, std::string message, std::optional<std::string> statement)
    : code_(code), message_(std::move(message)), statement_(std::move(statement)) {
    // Reads the members, as the parameters were moved from. Code 21, message "x" and statement
    // "SELECT ?" give "SQLite error 21: x [SELECT ?]".
    description_ = "SQLite error " + std::to_string(code_) + ": " + message_;
    if (statement_) description_ += " [" + *statement_ + "]";
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::SQLiteError>::operator()(const harrowmet::SQLiteError& e) const noexcept {
    std::size_t seed = harrowmet::hashValues(e.code(), e.message(), e.statement().has_value());
    if (e.statement()) harrowmet::hashCombine(seed, *e.statement());
    return seed;
}
