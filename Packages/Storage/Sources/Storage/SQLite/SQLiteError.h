#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace harrowmet {

/// The low-level error of a failed SQLite call. Thrown as is; callers match on `code()`.
class SQLiteError : public std::exception {
public:
    SQLiteError(std::int32_t code, std::string message, std::optional<std::string> statement = std::nullopt);

    /// SQLite's result code (21 for a parameter-count mismatch, 0 where a caller says so).
    std::int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    /// The SQL that failed; absent for opening failures and repository errors of our own making.
    const std::optional<std::string>& statement() const { return statement_; }

    /// "SQLite error <code>: <message>" and " [<statement>]" when there is one.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SQLiteError& a, const SQLiteError& b) {
        return a.code_ == b.code_ && a.message_ == b.message_ && a.statement_ == b.statement_;
    }

private:
    std::int32_t code_;
    std::string message_;
    std::optional<std::string> statement_;
    std::string description_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::SQLiteError> {
    std::size_t operator()(const harrowmet::SQLiteError& e) const noexcept;
};
