#pragma once

// Text helpers of the prompt builder and the reply readers, working on Unicode scalars.

#include <string>
#include <string_view>
#include <vector>

namespace harrowmet::aitext {

/// The scalars of the text; invalid UTF-8 is replaced by U+FFFD first.
std::u32string scalars(std::string_view utf8);
std::string utf8(std::u32string_view scalars);

/// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
/// Space, tab and the other space separators (no line breaks).
bool isHorizontalSpace(char32_t c);
bool isWhitespace(char32_t c);

std::u32string_view trimmedHorizontal(std::u32string_view text);
std::u32string_view trimmedWhitespace(std::u32string_view text);
/// Split at line breaks (CR LF counting as one), dropping empty lines.
std::vector<std::u32string_view> nonEmptyLines(std::u32string_view text);
/// ASCII letters upper-cased; everything else unchanged.
std::u32string asciiUppercased(std::u32string_view text);
std::u32string asciiLowercased(std::u32string_view text);

}  // namespace harrowmet::aitext
