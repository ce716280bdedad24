/*
 * Converts between UTF-8 and Unicode scalars and classifies, trims, splits and changes the case of
 * scalar text. Trimming and splitting return views into the caller's text, which must outlive them
 * and stay unchanged. The case functions return new strings of the same length, so a position
 * found in one is valid in the other.
 */
#include "AIKit/Context/ReplyText.h"

#include "AIKit/Providers/ProviderSupport.h"

namespace harrowmet::aitext {

std::u32string scalars(std::string_view input) {
    // The loop below reads continuation bytes without checking bounds or form, so it depends on
    // this step delivering valid UTF-8.
    const std::string valid = ProviderSupport::decodingUTF8(input);
    std::u32string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        // Goes through unsigned char because plain char may be signed, and a byte from 0x80 up
        // would then turn into a huge value.
        const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(valid[k])); };
        const char32_t b0 = b(i);
        // The lead byte alone decides the length of the sequence. For two bytes, C3 A9 gives (0x03
        // << 6) | 0x29 = 0xE9.
        if (b0 < 0x80) {
            out += b0;
            i += 1;
        } else if (b0 < 0xE0) {
            out += ((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
            i += 2;
        } else if (b0 < 0xF0) {
            out += ((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            i += 3;
        } else {
            out += ((b0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
            i += 4;
        }
    }
    return out;
}

// The reverse of scalars. U+FF1A falls in the three-byte range and becomes EF BC 9A. Surrogates
// and values above U+10FFFF are not checked for, so the input must hold valid scalars.
std::string utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The range ends at U+200A, so the zero width space U+200B is not trimmed.
bool isHorizontalSpace(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhitespace(char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); }

namespace {
// Text made up entirely of trimmed characters ends as an empty view.
template <class P>
std::u32string_view trimmed(std::u32string_view text, P isTrimmed) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}
}  // namespace

std::u32string_view trimmedHorizontal(std::u32string_view text) { return trimmed(text, isHorizontalSpace); }
std::u32string_view trimmedWhitespace(std::u32string_view text) { return trimmed(text, isWhitespace); }

std::vector<std::u32string_view> nonEmptyLines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    // Runs one step past the last scalar so that the end of the text closes the last line as a
    // break would.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i])) continue;
        // Only lines of length zero are dropped; a line of spaces is still returned, and callers
        // trim it themselves.
        if (i > start) lines.push_back(text.substr(start, i - start));
        if (i + 1 < text.size() && text[i] == U'\r' && text[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    return lines;
}

// Locale plays no part, and letters outside ASCII keep their case.
std::u32string asciiUppercased(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t& c : out)
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    return out;
}

std::u32string asciiLowercased(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t& c : out)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return out;
}

}  // namespace harrowmet::aitext
