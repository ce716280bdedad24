#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "Storage/SQLite/SQLiteValue.h"

namespace harrowmet {

/// Which activity rows a read or a count takes: each present field narrows the rows.
struct ActivityFilter {
    struct WhereClause {
        /// Empty, or " WHERE " and the conditions joined with " AND ".
        std::string sql;
        std::vector<SQLiteValue> parameters;
    };

    std::optional<ActivityEvent::Kind> kind;
    std::optional<ActivityEvent::Outcome> outcome;
    /// Exact match of the subject.
    std::optional<std::string> subjectIdentifier;

    /// Every row.
    static ActivityFilter all() { return {}; }

    /// The conditions in the order kind, outcome, subject; values are bound, never spliced.
    WhereClause whereClause() const;

    friend bool operator==(const ActivityFilter&, const ActivityFilter&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityFilter> {
    std::size_t operator()(const harrowmet::ActivityFilter& f) const noexcept;
};
