#pragma once

// Free texts that records keep as written (notes): equal when canonically equivalent, an absent
// text differing from an empty one.

#include <cstddef>
#include <optional>
#include <string>

#include "FirewallCore/Support/Text.h"

namespace harrowmet {

inline bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

inline std::size_t optionalTextHash(const std::optional<std::string>& s) {
    return s ? text::canonicalHash(*s) : std::size_t{0x5bd1e995u};
}

}  // namespace harrowmet
