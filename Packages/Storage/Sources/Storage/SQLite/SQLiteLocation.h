#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <variant>

namespace harrowmet {

/// Where a connection is opened: a private in-memory database, or a database file.
class SQLiteLocation {
public:
    static SQLiteLocation inMemory() { return SQLiteLocation(); }
    static SQLiteLocation file(std::filesystem::path path) { return SQLiteLocation(std::move(path)); }

    bool isInMemory() const { return std::holds_alternative<std::monostate>(storage_); }
    /// The file's path, or null for the in-memory case.
    const std::filesystem::path* filePath() const { return std::get_if<std::filesystem::path>(&storage_); }

    friend bool operator==(const SQLiteLocation&, const SQLiteLocation&) = default;

    /// 0 for inMemory; 1 followed by the path for file.
    std::size_t hash() const;

private:
    SQLiteLocation() = default;
    explicit SQLiteLocation(std::filesystem::path path) : storage_(std::move(path)) {}

    std::variant<std::monostate, std::filesystem::path> storage_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::SQLiteLocation> {
    std::size_t operator()(const harrowmet::SQLiteLocation& l) const noexcept { return l.hash(); }
};
