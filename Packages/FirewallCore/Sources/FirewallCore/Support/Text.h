#pragma once

// Unicode text services over ICU, each with an ASCII fast path that gives identical results.
// Identifier texts are kept in NFC so that byte equality is canonical equivalence.
//
// Text that is not valid UTF-8 (Linux file names may hold any bytes) never fails or crashes: the
// transforming functions return it unchanged, and the comparisons and the hash then work on its bytes.

#include <string>
#include <string_view>

namespace harrowmet::text {

bool isAscii(std::string_view s);
bool isValidUtf8(std::string_view s);

/// Normalisation form C. Bytes that are not valid UTF-8 are returned unchanged.
std::string nfc(std::string_view s);

/// The default full lower-case mapping of every character, without a locale and without
/// context-sensitive rules: NFC first, then the mapping (ß stays ß, ẞ gives ß, İ gives i + U+0307).
/// Capital sigma always gives σ ("ΣΑΣ" gives "σασ"), although ICU's root-locale lower-casing alone
/// would apply the final-sigma rule ("σας"). The result is in NFC.
std::string lowercased(std::string_view s);

/// Folding for search: ignores case, diacritical marks and character width, without a locale.
/// Steps: NFD; characters whose compatibility mapping is <wide> or <narrow> become their ordinary
/// forms (other compatibility forms such as superscripts stay); full default case folding (ß gives
/// ss); NFD again and removal of every nonspacing mark (general category Mn); NFC.
std::string searchFolded(std::string_view s);

/// Equal when canonically equivalent (identical NFC forms).
bool canonicallyEqual(std::string_view a, std::string_view b);

/// Orders texts by the Unicode scalar values of their NFC forms (byte order of UTF-8 in NFC).
int compareCanonical(std::string_view a, std::string_view b);

/// A hash that agrees with canonicallyEqual.
std::size_t canonicalHash(std::string_view s);

namespace detail {
// The Unicode paths without the ASCII shortcut, so tests can check that both give identical results.
std::string nfcUnicode(std::string_view s);
std::string lowercasedUnicode(std::string_view s);
std::string searchFoldedUnicode(std::string_view s);
}  // namespace detail

}  // namespace harrowmet::text
