/*
 * Rewrites arbitrary bytes as valid UTF-8 for a notification, with or without markup escaping.
 * Both public functions go through walk(), which decodes one sequence at a time, replaces bytes
 * that do not decode, drops stripped characters and hands the rest to a callback. The callback
 * only decides how a character is written, so both functions replace and remove the same input.
 */
#include "Platform/Notifications/NotificationText.h"

#include <cstddef>

namespace harrowmet::notificationText {

namespace {

// The length of the valid sequence at `at`, or 0 when the byte there does not begin one (overlong
// forms, surrogates, values above U+10FFFF and cut sequences are not valid).
std::size_t sequenceLength(std::string_view s, std::size_t at, char32_t& scalar) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    // Checks the bound before it reads, so a sequence cut off by the end of the text gives 0.
    const auto continuation = [&](std::size_t i) { return at + i < s.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        scalar = b0;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!continuation(1)) return 0;
        scalar = (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogate
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        scalar = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
        scalar = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
                 (byte(3) & 0x3F);
        return 4;
    }
    return 0;
}

// Tab and newline fall under the first test, so "a\nb" becomes "ab" with no space between.
bool isStripped(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

template <class Append>
void walk(std::string_view text, Append&& append) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t scalar = 0;
        const std::size_t length = sequenceLength(text, at, scalar);
        if (length == 0) {
            append(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
            // Moves on by one byte only, so a valid character after a broken sequence survives: E2
            // 82 41 gives two U+FFFD, then "A".
            ++at;
            continue;
        }
        if (!isStripped(scalar)) append(scalar, text.substr(at, length));
        at += length;
    }
}

}  // namespace

std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk(text, [&](char32_t, std::string_view bytes) { out.append(bytes); });
    return out;
}

// One pass over the input, so an added "&" is not escaped again, while an "&amp;" already in the
// text becomes "&amp;amp;".
std::string markupEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk(text, [&](char32_t scalar, std::string_view bytes) {
        switch (scalar) {
            case U'&': out.append("&amp;"); break;
            case U'<': out.append("&lt;"); break;
            case U'>': out.append("&gt;"); break;
            case U'"': out.append("&quot;"); break;
            case U'\'': out.append("&#39;"); break;
            default: out.append(bytes);
        }
    });
    return out;
}

}  // namespace harrowmet::notificationText
