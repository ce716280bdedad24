/*
 * Parses an optional sign and decimal digits strictly, turning every failure into 0.
 */
#include "Application/Support/LenientNumber.h"

#include <charconv>
#include <string>

namespace harrowmet {

std::int64_t signedDecimalOrZero(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    // from_chars takes a minus but no plus, so "+42" is parsed as "42" while a minus stays with
    // its digits. Parsing it signed also lets the lowest 64-bit value through, which has no
    // positive counterpart.
    const std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
    return value;
}

}  // namespace harrowmet
