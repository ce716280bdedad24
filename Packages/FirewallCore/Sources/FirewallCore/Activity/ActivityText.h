#pragma once

// Text comparison shared by the activity values: texts are equal when canonically equivalent, an
// absent text differs from every present one, and hashes agree with that.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet::activity {

inline bool textEqual(const std::string& a, const std::string& b) { return text::canonicallyEqual(a, b); }

inline bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

inline bool textEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!text::canonicallyEqual(a[i], b[i])) return false;
    return true;
}

inline void hashText(std::size_t& seed, const std::string& s) { hashCombine(seed, text::canonicalHash(s)); }

inline void hashText(std::size_t& seed, const std::optional<std::string>& s) {
    hashCombine(seed, s.has_value());
    if (s) hashText(seed, *s);
}

inline void hashText(std::size_t& seed, const std::vector<std::string>& list) {
    hashCombine(seed, list.size());
    for (const auto& s : list) hashText(seed, s);
}

/// NFC without a copy's worth of work for ASCII, the common case of identifiers.
inline std::string nfcIdentifier(std::string s) { return text::isAscii(s) ? std::move(s) : text::nfc(s); }

inline std::optional<std::string> nfcIdentifier(std::optional<std::string> s) {
    if (s) *s = nfcIdentifier(std::move(*s));
    return s;
}

}  // namespace harrowmet::activity
