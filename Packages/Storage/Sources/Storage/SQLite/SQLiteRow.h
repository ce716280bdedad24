#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Storage/SQLite/SQLiteValue.h"

namespace harrowmet {

/// One result row: the column names (fetched once per query and shared by its rows) and the values.
class SQLiteRow {
public:
    SQLiteRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SQLiteValue> values);

    const std::vector<std::string>& columns() const { return *columns_; }
    const std::vector<SQLiteValue>& values() const { return values_; }

    /// The first column named exactly `name` (case-sensitive); null when there is none.
    const SQLiteValue& operator[](std::string_view name) const;
    /// The value at a position; outside the row throws std::out_of_range (a caller's error).
    const SQLiteValue& operator[](std::size_t position) const { return values_.at(position); }

    friend bool operator==(const SQLiteRow& a, const SQLiteRow& b) {
        return a.columns() == b.columns() && a.values_ == b.values_;
    }

private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<SQLiteValue> values_;
};

}  // namespace harrowmet
