#pragma once

// Small text helpers shared by the address, domain, host and port readers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// The text without leading and trailing characters that have the Unicode White_Space property
/// (tabs, line breaks, no-break spaces, ...). The inside is left alone.
std::string_view trimmingWhitespace(std::string_view text);

/// Byte offset of the first occurrence of `ofLiteral` in `text`; an empty literal is never found.
std::optional<std::size_t> firstRange(std::string_view text, std::string_view ofLiteral);

/// "0" through "9" only.
constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isASCIIDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

/// True when `text` is non-empty and made of ASCII digits only.
bool isAllASCIIDigits(std::string_view text);

namespace utf8 {
/// The Unicode scalar values of `text`, or nothing when it is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view text);
void append(std::string& out, char32_t scalar);
std::string encode(std::u32string_view scalars);
}  // namespace utf8

}  // namespace harrowmet
