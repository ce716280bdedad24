/*
 * Looks up a row's values by column name with a linear scan.
 */
#include "Storage/SQLite/SQLiteRow.h"

namespace harrowmet {

namespace {
// Static storage lets the name lookup return a reference to it after the call ends.
const SQLiteValue nullValue;
}

SQLiteRow::SQLiteRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SQLiteValue> values)
    : columns_(columns ? std::move(columns) : std::make_shared<const std::vector<std::string>>()),
      values_(std::move(values)) {}

const SQLiteValue& SQLiteRow::operator[](std::string_view name) const {
    const auto& names = *columns_;
    // Stops at the shorter list, so a name without a value also reads as null.
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (names[i] == name) return values_[i];
    return nullValue;
}

}  // namespace harrowmet
