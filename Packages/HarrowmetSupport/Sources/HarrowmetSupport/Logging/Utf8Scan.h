#pragma once

// Walks text as UTF-8 without trusting it: each step is one valid scalar or one stray byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harrowmet::logging_detail {

struct Utf8Step {
    char32_t scalar;     // the scalar, or the stray byte's value when !valid
    std::size_t length;  // bytes consumed (1 for a stray byte)
    bool valid;
};

/// The step at `at` (< text.size()). Overlong forms, surrogates and values above U+10FFFF are stray.
Utf8Step utf8StepAt(std::string_view text, std::size_t at);

/// The text with every stray byte replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t scalar);

}  // namespace harrowmet::logging_detail
