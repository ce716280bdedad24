/*
 * Converts host names between Unicode and their "xn--" form, label by label. encodeHost folds a
 * label and passes it to encodeLabel; decodeHost passes what follows "xn--" to decodeLabel and
 * shows the result only if it encodes back to the same label and does not mix scripts. Encoder and
 * decoder share the constants, threshold and adapt, and must update the bias alike after each
 * inserted scalar or they fall out of step. A label that cannot be converted is copied as it is.
 */
#include "FirewallCore/Network/Punycode.h"

#include <limits>
#include <vector>

#include <unicode/uchar.h>

#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet::Punycode {

namespace {

constexpr std::int64_t base = 36;
constexpr std::int64_t tMin = 1;
constexpr std::int64_t tMax = 26;
constexpr std::int64_t skew = 38;
constexpr std::int64_t damp = 700;
constexpr std::int64_t initialBias = 72;
constexpr std::int64_t initialN = 128;
constexpr char delimiter = '-';

// Checked signed 64-bit arithmetic: any overflow fails the label.
bool add(std::int64_t& a, std::int64_t b) { return !__builtin_add_overflow(a, b, &a); }
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// A digit below this value is the last of its number. With bias 72, positions 36 and 72 give 1 and
// position 108 gives 26.
std::int64_t threshold(std::int64_t k, std::int64_t bias) {
    if (k <= bias) return tMin;
    if (k >= bias + tMax) return tMax;
    return k - bias;
}

// 0-25 for a-z or A-Z, 26-35 for 0-9, -1 otherwise.
std::int64_t digitValue(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - U'a';
    if (c >= U'A' && c <= U'Z') return c - U'A';
    if (c >= U'0' && c <= U'9') return c - U'0' + 26;
    return -1;
}

// Surrogates and values above 10FFFF are refused, because utf8::append does not check.
bool isScalar(std::int64_t v) { return v >= 0 && v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF); }

// Empty labels are kept, so joining with dots restores the host: "a..b." gives "a", "", "b" and
// "". The views point into host.
std::vector<std::string_view> splitLabels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        if (dot == std::string_view::npos) {
            labels.push_back(host.substr(start));
            return labels;
        }
        labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

// Derives the next bias from the last delta. Example: delta 2000 with 2 points, not the first
// time, becomes 1000, then 1500; that is over 455, so delta drops to 42 and k rises to 36, and the
// result is 36 + 1512 / 80 = 54. numPoints must not be zero; the callers pass a count plus one.
std::int64_t adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime) {
    delta = firstTime ? delta / damp : delta / 2;
    delta += delta / numPoints;
    std::int64_t k = 0;
    while (delta > ((base - tMin) * tMax) / 2) {
        delta /= base - tMin;
        k += base;
    }
    return k + (base - tMin + 1) * delta / (delta + skew);
}

// Expects 0 to 35: 0 gives 'a' and 26 gives '0'. digitValue reads it back.
char digit(std::int64_t value) {
    return value < 26 ? static_cast<char>('a' + value) : static_cast<char>('0' + (value - 26));
}

// Example: "bücher" first writes "bcher-". Then delta is (252 - 128) * 6 = 744, plus 1 for the b
// before the ü. The 745 comes out as digits 10, 21 and 0, giving "bcher-kva".
std::optional<std::string> encodeLabel(std::string_view label) {
    const auto input = utf8::decode(label);
    if (!input) return std::nullopt;

    std::string output;
    for (char32_t c : *input)
        if (c < 0x80) output.push_back(static_cast<char>(c));
    const auto basicCount = static_cast<std::int64_t>(output.size());
    if (basicCount > 0) output.push_back(delimiter);

    const auto length = static_cast<std::int64_t>(input->size());
    std::int64_t n = initialN;
    std::int64_t delta = 0;
    std::int64_t bias = initialBias;
    std::int64_t handled = basicCount;
    while (handled < length) {
        // handled counts the scalars below n, so while it is short of length some scalar is at
        // least n and m gets a real value.
        std::int64_t m = std::numeric_limits<std::int64_t>::max();
        for (char32_t c : *input)
            if (static_cast<std::int64_t>(c) >= n && static_cast<std::int64_t>(c) < m) m = c;
        std::int64_t step = 0;
        if (!mul(m - n, handled + 1, step) || !add(delta, step)) return std::nullopt;
        n = m;
        for (char32_t c : *input) {
            const auto cp = static_cast<std::int64_t>(c);
            if (cp < n && !add(delta, 1)) return std::nullopt;
            if (cp != n) continue;
            std::int64_t q = delta;
            for (std::int64_t k = base;; k += base) {
                const std::int64_t t = threshold(k, bias);
                if (q < t) break;
                output.push_back(digit(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            output.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        if (!add(delta, 1) || !add(n, 1)) return std::nullopt;
    }
    return output;
}

std::optional<std::string> decodeLabel(std::string_view label) {
    std::u32string output;
    std::string_view encoded = label;
    // The last hyphen splits, since the literal part may hold hyphens of its own; without one, the
    // whole label is read as digits.
    if (const auto last = label.rfind(delimiter); last != std::string_view::npos) {
        for (char c : label.substr(0, last)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            output.push_back(static_cast<char32_t>(c));
        }
        encoded = label.substr(last + 1);
    }

    std::int64_t n = initialN;
    std::int64_t i = 0;
    std::int64_t bias = initialBias;
    std::size_t in = 0;
    while (in < encoded.size()) {
        const std::int64_t oldI = i;
        std::int64_t w = 1;
        for (std::int64_t k = base;; k += base) {
            if (in >= encoded.size()) return std::nullopt;  // ends inside a number
            const std::int64_t d = digitValue(static_cast<unsigned char>(encoded[in++]));
            if (d < 0) return std::nullopt;
            std::int64_t term = 0;
            if (!mul(d, w, term) || !add(i, term)) return std::nullopt;
            const std::int64_t t = threshold(k, bias);
            if (d < t) break;
            if (!mul(w, base - t, w)) return std::nullopt;
        }
        const auto points = static_cast<std::int64_t>(output.size()) + 1;
        // oldI is 0 only for the first number, as i is at least 1 after an insertion; this mirrors
        // handled == basicCount in the encoder.
        bias = adapt(i - oldI, points, oldI == 0);
        // One number carries both scalar and place: for "bcher-kva", 745 / 6 raises n by 124 to
        // 252, and 745 % 6 puts the ü at index 1.
        if (!add(n, i / points)) return std::nullopt;
        i %= points;
        if (!isScalar(n)) return std::nullopt;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return utf8::encode(output);
}

bool mixesLatinWithConfusableScript(std::u32string_view text) {
    bool latin = false;
    bool confusable = false;
    for (char32_t c : text) {
        // Digits, hyphens and signs such as U+00D7, which lies within the Latin ranges below,
        // count for neither side.
        if (!u_isUAlphabetic(static_cast<UChar32>(c))) continue;
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x00C0 && c <= 0x02AF) ||
            (c >= 0x1E00 && c <= 0x1EFF))
            latin = true;
        else if (c >= 0x0370 && c <= 0x052F)
            confusable = true;
        if (latin && confusable) return true;
    }
    return false;
}

std::string encodeHost(std::string_view host) {
    if (text::isAscii(host)) return std::string(host);
    std::string out;
    out.reserve(host.size() + 8);
    bool first = true;
    for (std::string_view label : splitLabels(host)) {
        if (!first) out.push_back('.');
        first = false;
        if (text::isAscii(label)) {
            out += label;
            continue;
        }
        const std::string folded = text::lowercased(text::nfc(label));
        // Folding alone can make a label ASCII: the Kelvin sign U+212A becomes "k", which needs no
        // prefix.
        if (text::isAscii(folded)) {
            out += folded;
            continue;
        }
        if (auto encoded = encodeLabel(folded))
            out += "xn--" + *encoded;
        else
            out += label;
    }
    return out;
}

std::string decodeHost(std::string_view host) {
    if (host.find("xn--") == std::string_view::npos) return std::string(host);
    std::string out;
    out.reserve(host.size());
    bool first = true;
    for (std::string_view label : splitLabels(host)) {
        if (!first) out.push_back('.');
        first = false;
        if (label.substr(0, 4) == "xn--") {
            // Shown decoded only when the decoded text is what this label stands for: encoding it
            // again (lower case, NFC) must give the label back. Otherwise "xn--paypal-" would show
            // as "paypal" and a decomposed "xn--bucher-xyd" as "bücher", matching neither host.
            if (auto decoded = decodeLabel(label.substr(4)); decoded && encodeHost(*decoded) == label) {
                const auto scalars = utf8::decode(*decoded);
                if (scalars && !mixesLatinWithConfusableScript(*scalars)) {
                    out += *decoded;
                    continue;
                }
            }
        }
        out += label;
    }
    return out;
}

}  // namespace harrowmet::Punycode
