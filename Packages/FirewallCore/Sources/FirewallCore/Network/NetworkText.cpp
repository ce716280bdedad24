/*
 * Trims, searches and converts UTF-8 text for the network readers. Trimming walks inward from both
 * ends one scalar at a time, with a plain byte test for ASCII and ICU for the rest. In the utf8
 * functions, decode checks its input, while append and encode expect valid scalars from the
 * caller.
 */
#include "FirewallCore/Network/NetworkText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace harrowmet {

namespace {

bool isAsciiWhitespace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Length of the white-space scalar starting at `i`, or 0.
std::size_t whitespaceAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return isAsciiWhitespace(c) ? 1 : 0;
    int32_t pos = static_cast<int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), cp);
    // Ill-formed bytes give a negative value and do not count as white space, so trimming stops at
    // them.
    if (cp < 0 || !u_isUWhiteSpace(cp)) return 0;
    return static_cast<std::size_t>(pos) - i;
}

// Length of the white-space scalar ending just before `end`, or 0.
std::size_t whitespaceBefore(std::string_view s, std::size_t end) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) return isAsciiWhitespace(c) ? 1 : 0;
    int32_t pos = static_cast<int32_t>(end);
    UChar32 cp = 0;
    U8_PREV(s.data(), 0, pos, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) return 0;
    return end - static_cast<std::size_t>(pos);
}

}  // namespace

// Example: the bytes C2 A0 20 38 30 0A move begin from 0 to 2 to 3 and end from 6 to 5, leaving
// "80". The result points into the caller's text and must not outlive it.
std::string_view trimmingWhitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const std::size_t n = whitespaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = whitespaceBefore(text, end);
        // The backward read may look at bytes before begin, so this keeps end from crossing it.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::size_t> firstRange(std::string_view text, std::string_view ofLiteral) {
    // Without this, find would report offset 0.
    if (ofLiteral.empty()) return std::nullopt;
    const auto at = text.find(ofLiteral);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

bool isAllASCIIDigits(std::string_view text) {
    // Without this, readPort would take a lone "+" for port 0.
    if (text.empty()) return false;
    for (char c : text)
        if (!isASCIIDigit(c)) return false;
    return true;
}

namespace utf8 {

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

void append(std::string& out, char32_t scalar) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    // Nothing is checked here: the caller must keep out surrogates and values above 10FFFF, as
    // decodeLabel does.
    U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(scalar));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) append(out, c);
    return out;
}

}  // namespace utf8

}  // namespace harrowmet
