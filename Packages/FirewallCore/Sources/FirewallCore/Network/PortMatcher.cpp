/*
 * Reads a port matcher from typed text or JSON and writes it as JSON. Typed text has its dashes
 * turned into hyphens, is trimmed, and is split at the first hyphen; unreadable text gives no
 * matcher, whereas a bad JSON range throws. Both readers check the order of the bounds themselves,
 * because PortMatcher::range does not.
 */
#include "FirewallCore/Network/PortMatcher.h"

#include <string>

#include "FirewallCore/Network/NetworkText.h"

namespace harrowmet {

namespace {

// Decimal 0-65535 with an optional leading "+".
std::optional<std::uint16_t> readPort(std::string_view text) {
    // Only one sign is dropped, so "++80" fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!isAllASCIIDigits(text)) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps value from overflowing however long the text is: "65536"
        // fails at its last digit, while "00080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// En dash and em dash typed (or auto-corrected) in place of a hyphen.
std::string withHyphens(std::string_view text) {
    static constexpr std::string_view enDash = "\xE2\x80\x93";
    static constexpr std::string_view emDash = "\xE2\x80\x94";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        // Both dashes take three bytes in UTF-8; near the end of the text substr returns fewer,
        // which equals neither.
        if (rest.substr(0, 3) == enDash || rest.substr(0, 3) == emDash) {
            out.push_back('-');
            i += 3;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::uint16_t readBound(const Json& v) { return json::readInteger<std::uint16_t>(v); }

}  // namespace

std::optional<PortMatcher> PortMatcher::fromUserInput(std::string_view userInput) {
    const std::string replaced = withHyphens(userInput);
    // This is a view into replaced, which has to live as long as it does. Only the outer white
    // space goes, so "1000 - 2000" yields nothing.
    const std::string_view text = trimmingWhitespace(replaced);
    if (text.empty() || text == "*") return any();
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        const auto port = readPort(text);
        if (!port) return std::nullopt;
        return single(*port);
    }
    const std::string_view lowerText = text.substr(0, dash);
    // Later hyphens stay in the upper part: "1-2-3" leaves "2-3", which readPort refuses.
    const std::string_view upperText = text.substr(dash + 1);
    if (lowerText.empty() || upperText.empty()) return std::nullopt;
    const auto lower = readPort(lowerText);
    if (!lower) return std::nullopt;
    const auto upper = readPort(upperText);
    if (!upper) return std::nullopt;
    if (*upper < *lower) return std::nullopt;
    // Typed "80-80" becomes a single port, while [80,80] from JSON stays a range; the two compare
    // unequal.
    if (*upper == *lower) return single(*lower);
    return range(*lower, *upper);
}

Json JsonCodec<PortMatcher>::encode(const PortMatcher& v, JsonChannel) {
    switch (v.kind) {
        case PortMatcher::Case::any: return json::tagged("any");
        case PortMatcher::Case::single: return json::taggedUnlabelled("single", v.port());
        case PortMatcher::Case::range:
            return json::taggedUnlabelled("range", Json::array({v.lowerBound, v.upperBound}));
    }
    // Reached only if kind holds none of the three named values.
    return json::tagged("any");
}

PortMatcher JsonCodec<PortMatcher>::decode(const Json& j, JsonChannel) {
    const auto c = json::readTagged(j, {"any", "single", "range"});
    const Json& p = *c.payload;
    return json::withPath(c.name, [&]() -> PortMatcher {
        if (c.name == "any") return PortMatcher::any();
        if (c.name == "single") return PortMatcher::single(json::integerField<std::uint16_t>(p, "_0"));
        return json::field(p, "_0", [](const Json& bounds) {
            const Json& a = json::expectArray(bounds);
            // Checked before indexing; elements after the second are ignored.
            if (a.size() < 2)
                throw DecodeError(DecodeErrorKind::valueNotFound, "A range needs a lower and an upper bound.");
            const auto lower = json::withPath("[0]", [&] { return readBound(a[0]); });
            const auto upper = json::withPath("[1]", [&] { return readBound(a[1]); });
            if (lower > upper)
                throw DecodeError::dataCorrupted("Range requires lowerBound <= upperBound");
            return PortMatcher::range(lower, upper);
        });
    });
}

}  // namespace harrowmet
