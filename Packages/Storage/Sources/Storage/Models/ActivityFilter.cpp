/*
 * Turns a filter into a SQL condition with its bound values, and into a hash that agrees with the
 * filter's equality.
 */
#include "Storage/Models/ActivityFilter.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

ActivityFilter::WhereClause ActivityFilter::whereClause() const {
    std::vector<std::string> conditions;
    WhereClause clause;
    if (kind) {
        conditions.emplace_back("kind = ?");
        clause.parameters.emplace_back(std::string(rawValue(*kind)));
    }
    if (outcome) {
        conditions.emplace_back("outcome = ?");
        clause.parameters.emplace_back(std::string(rawValue(*outcome)));
    }
    if (subjectIdentifier) {
        conditions.emplace_back("subject_id = ?");
        clause.parameters.emplace_back(*subjectIdentifier);
    }
    // Placeholders and parameters match by position, so each condition above is added together
    // with its value. With only outcome and subject set, this gives " WHERE outcome = ? AND
    // subject_id = ?" and two parameters.
    for (std::size_t i = 0; i < conditions.size(); ++i) clause.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    return clause;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityFilter>::operator()(const harrowmet::ActivityFilter& f) const noexcept {
    using harrowmet::hashCombine;
    std::size_t seed = 0;
    auto feed = [&seed](const std::optional<std::string_view>& text) {
        // An absent field still feeds a 0, so the same text held by a different field gives a
        // different sequence, and an absent subject differs from an empty one.
        hashCombine(seed, text.has_value() ? 1 : 0);
        if (text) hashCombine(seed, std::hash<std::string_view>{}(*text));
    };
    feed(f.kind ? std::optional<std::string_view>(harrowmet::rawValue(*f.kind)) : std::nullopt);
    feed(f.outcome ? std::optional<std::string_view>(harrowmet::rawValue(*f.outcome)) : std::nullopt);
    feed(f.subjectIdentifier ? std::optional<std::string_view>(*f.subjectIdentifier) : std::nullopt);
    return seed;
}
