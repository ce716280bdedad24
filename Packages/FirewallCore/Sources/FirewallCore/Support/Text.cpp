#include "FirewallCore/Support/Text.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace harrowmet::text {

namespace {

const icu::Normalizer2& normalizer(UNormalization2Mode mode, bool compat = false) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getInstance(nullptr, compat ? "nfkc" : "nfc", mode, status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU normalisation data unavailable");
    return *n;
}

const icu::Normalizer2& nfcNormalizer() {
    static const icu::Normalizer2& n = normalizer(UNORM2_COMPOSE);
    return n;
}
const icu::Normalizer2& nfdNormalizer() {
    static const icu::Normalizer2& n = normalizer(UNORM2_DECOMPOSE);
    return n;
}
const icu::Normalizer2& nfkdNormalizer() {
    static const icu::Normalizer2& n = normalizer(UNORM2_DECOMPOSE, true);
    return n;
}

// Input already checked to be valid UTF-8.
std::string nfcValid(std::string_view s) {
    const icu::Normalizer2& n = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
    if (n.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    n.normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

namespace {

// The index of the first byte from i on that is not ASCII (n when none is). Paths, hosts and
// identifiers are mostly ASCII, so eight bytes are tested at a time.
std::size_t skipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & highBits) != 0) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

bool isAscii(std::string_view s) {
    return skipAscii(reinterpret_cast<const unsigned char*>(s.data()), 0, s.size()) == s.size();
}

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        i = skipAscii(p, i, n);
        if (i == n) break;
        const unsigned char c = p[i];
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::string nfc(std::string_view s) {
    if (isAscii(s)) return std::string(s);
    return detail::nfcUnicode(s);
}

std::string lowercased(std::string_view s) {
    if (isAscii(s)) return asciiLower(s);
    return detail::lowercasedUnicode(s);
}

std::string searchFolded(std::string_view s) {
    if (isAscii(s)) return asciiLower(s);
    return detail::searchFoldedUnicode(s);
}

namespace detail {

std::string nfcUnicode(std::string_view s) {
    if (!isValidUtf8(s)) return std::string(s);
    return nfcValid(s);
}

std::string lowercasedUnicode(std::string_view s) {
    if (!isValidUtf8(s)) return std::string(s);
    std::string composed = nfcValid(s);
    // The root locale's lower-casing still applies the context-sensitive final-sigma rule (Σ at the
    // end of a word becomes ς). We want the plain per-character mapping, so that a text folds the
    // same whatever surrounds it: capital sigma becomes σ before ICU sees it. No other capital maps
    // to ς, and in valid UTF-8 the byte pair CE A3 is always U+03A3.
    for (std::size_t i = 0; i + 1 < composed.size(); ++i) {
        if (static_cast<unsigned char>(composed[i]) == 0xCE && static_cast<unsigned char>(composed[i + 1]) == 0xA3) {
            composed[i] = static_cast<char>(0xCF);
            composed[i + 1] = static_cast<char>(0x83);
            ++i;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string lower;
    lower.reserve(composed.size());
    icu::StringByteSink<std::string> sink(&lower);
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(composed.data(), static_cast<int32_t>(composed.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    // Lower-casing NFC text keeps it in NFC in practice; normalise again so the promise holds anyway.
    return nfcValid(lower);
}

// Search folding, in this order:
//   1. canonical decomposition (NFD), so that precomposed letters expose their marks;
//   2. width: characters whose compatibility decomposition is <wide> or <narrow> (fullwidth ASCII,
//      halfwidth katakana and hangul, fullwidth symbols) become their ordinary forms; other
//      compatibility mappings (ligatures, superscripts, ...) are kept, they are not width;
//   3. full default case folding (ß → ss, İ → i + U+0307), so case is ignored as Unicode defines it;
//   4. decomposition again (case folding may produce composed letters), then every nonspacing
//      mark (general category Mn) is removed: accents, the dot of İ, dakuten;
//   5. NFC of what is left.
// No locale is involved anywhere.
std::string searchFoldedUnicode(std::string_view s) {
    if (!isValidUtf8(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = nfdNormalizer().normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), status);
    if (U_FAILURE(status)) return std::string(s);

    icu::UnicodeString widened;
    const icu::Normalizer2& nfkd = nfkdNormalizer();
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapped;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd.getDecomposition(c, mapped))
            widened.append(mapped);
        else
            widened.append(c);
    }
    widened.foldCase(U_FOLD_CASE_DEFAULT);
    icu::UnicodeString decomposed = nfdNormalizer().normalize(widened, status);
    if (U_FAILURE(status)) return std::string(s);

    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    }
    icu::UnicodeString composed = nfcNormalizer().normalize(stripped, status);
    if (U_FAILURE(status)) return std::string(s);
    return toUtf8(composed);
}

}  // namespace detail

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // A non-ASCII text can still be canonically equal to an ASCII one (KELVIN SIGN is K), so only
    // two ASCII texts may skip normalisation.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

int compareCanonical(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar-value order.
    auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
    if (isAscii(a) && isAscii(b)) return sign(a.compare(b));
    return sign(std::string_view(nfc(a)).compare(nfc(b)));
}

std::size_t canonicalHash(std::string_view s) {
    if (isAscii(s)) return std::hash<std::string_view>{}(s);
    return std::hash<std::string>{}(nfc(s));
}

}  // namespace harrowmet::text
