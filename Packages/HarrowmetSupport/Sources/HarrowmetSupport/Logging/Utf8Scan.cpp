/*
 * Decodes UTF-8 one step at a time and builds on that to clean whole strings. utf8StepAt() judges
 * the bytes at one offset, validUtf8() strings such steps together, and appendUtf8() does the
 * reverse, from scalar to bytes. A step consumes at least one byte, so a loop that adds its length
 * ends.
 */
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet::logging_detail {

Utf8Step utf8StepAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms and F5 and up only values past U+10FFFF, so they
    // are stray, as is a continuation byte without a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        return {lead, 1, false};
    }
    if (at + length > text.size()) return {lead, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        // A broken sequence consumes its lead alone, so the next step looks afresh at the byte
        // after it: E2 80 41 gives two stray bytes, then "A".
        if ((next & 0xC0) != 0x80) return {lead, 1, false};
        // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {lead, 1, false};
    return {scalar, length, true};
}

// Does not check its argument, so the caller must pass a scalar no higher than U+10FFFF.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string validUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Step step = utf8StepAt(text, at);
        if (!step.valid) break;
        at += step.length;
    }
    // Fully valid text is copied in one go; otherwise the second pass starts at the first stray
    // byte. The result can grow, as one stray byte becomes the three bytes of U+FFFD.
    if (at == text.size()) return std::string(text);
    std::string out(text.substr(0, at));
    while (at < text.size()) {
        const Utf8Step step = utf8StepAt(text, at);
        if (step.valid) {
            out.append(text.substr(at, step.length));
        } else {
            appendUtf8(out, U'\uFFFD');
        }
        at += step.length;
    }
    return out;
}

}  // namespace harrowmet::logging_detail
