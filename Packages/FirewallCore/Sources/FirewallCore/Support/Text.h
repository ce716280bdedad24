#pragma once

// Unicode text services over ICU, each with an ASCII fast path that gives identical results.
// Identifier texts are kept in NFC so that byte equality is canonical equivalence.

#include <string>
#include <string_view>

namespace harrowmet::text {

bool isAscii(std::string_view s);
bool isValidUtf8(std::string_view s);

/// Normalisation form C. Bytes that are not valid UTF-8 are returned unchanged.
std::string nfc(std::string_view s);

/// The default full lower-case mapping without a locale (root locale: the final-sigma rule applies,
/// so "ΣΑΣ" gives "σασ"). The result is in NFC.
std::string lowercased(std::string_view s);

/// Folding for search: ignores case, diacritical marks and character width. The result is in NFC.
std::string searchFolded(std::string_view s);

/// Equal when canonically equivalent (identical NFC forms).
bool canonicallyEqual(std::string_view a, std::string_view b);

/// Orders texts by the Unicode scalar values of their NFC forms (byte order of UTF-8 in NFC).
int compareCanonical(std::string_view a, std::string_view b);

/// A hash that agrees with canonicallyEqual.
std::size_t canonicalHash(std::string_view s);

}  // namespace harrowmet::text
