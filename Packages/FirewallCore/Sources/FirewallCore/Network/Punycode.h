#pragma once

// RFC 3492 Punycode, applied label by label to host names. Written by hand: an IDNA library maps
// and validates differently, and host rules must agree with what the network filter sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet::Punycode {

/// The ASCII-compatible form: an all-ASCII host is returned unchanged; otherwise each non-ASCII
/// label becomes NFC lower case and, unless that is ASCII, "xn--" + its encoding. A label that
/// cannot be encoded stays as written.
std::string encodeHost(std::string_view host);

/// The display form: each "xn--" label is decoded, unless decoding fails, the decoded text does not
/// encode back to the same label (`encodeHost` of it: lower-cased NFC, then Punycode), or it mixes
/// Latin letters with Greek or Cyrillic ones; such labels are shown as stored.
std::string decodeHost(std::string_view host);

/// One label without its "xn--" prefix. Nothing on invalid UTF-8 input or on overflow.
std::optional<std::string> encodeLabel(std::string_view label);
/// One label without its "xn--" prefix. Nothing on a bad digit, a truncated number, a non-basic
/// character before the last "-", overflow, or a decoded value that is not a Unicode scalar.
std::optional<std::string> decodeLabel(std::string_view label);

/// RFC 3492 bias adaptation (base 36, tmin 1, tmax 26, skew 38, damp 700). Requires delta >= 0
/// and numPoints >= 1, as the coder always passes.
std::int64_t adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime);
/// The digit character for 0-35 (a-z, then 0-9).
char digit(std::int64_t value);

/// At least one Latin letter and at least one Greek/Cyrillic letter (U+0370-U+052F).
bool mixesLatinWithConfusableScript(std::u32string_view text);

}  // namespace harrowmet::Punycode
