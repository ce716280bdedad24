#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Storage/SQLite/SQLiteError.h"

namespace harrowmet {

/// The storage package's error for callers that show a message to the user. Failures of the
/// connection's own operations are not wrapped: they travel as SQLiteError.
class StorageError : public std::exception {
public:
    enum class Case { databaseUnavailable, migrationFailed, encodingFailed, decodingFailed, query };

    static StorageError databaseUnavailable(SQLiteError underlying);
    static StorageError migrationFailed(std::int32_t version, std::exception_ptr underlying);
    static StorageError encodingFailed(std::string entity, std::exception_ptr underlying);
    static StorageError decodingFailed(std::string entity, std::exception_ptr underlying);
    static StorageError query(SQLiteError underlying);

    Case kind() const { return kind_; }
    /// The failing migration's version (migrationFailed only).
    std::optional<std::int32_t> version() const { return version_; }
    /// The record concerned (encodingFailed and decodingFailed only), e.g. "settings.ai.settings".
    const std::string& entity() const { return entity_; }
    /// The error that caused this one; rethrow it, or use underlyingAs<E>() to look at it.
    std::exception_ptr underlying() const { return underlying_; }
    /// The localisation key of the message shown to the user.
    std::string_view userMessageKey() const;

    /// The underlying error when it is (or derives from) E; valid while this error lives.
    template <class E>
    const E* underlyingAs() const {
        if (!underlying_) return nullptr;
        try {
            std::rethrow_exception(underlying_);
        } catch (const E& e) {
            return &e;
        } catch (...) {
            return nullptr;
        }
    }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    StorageError(Case kind, std::optional<std::int32_t> version, std::string entity, std::exception_ptr underlying);

    Case kind_;
    std::optional<std::int32_t> version_;
    std::string entity_;
    std::exception_ptr underlying_;
    std::string description_;
};

std::string_view storageErrorCaseName(StorageError::Case kind);

/// The message of an exception held in `error` ("unknown error" for none or a non-standard one).
std::string describeError(const std::exception_ptr& error);

}  // namespace harrowmet
