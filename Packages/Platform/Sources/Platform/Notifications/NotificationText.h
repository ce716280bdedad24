#pragma once

#include <string>
#include <string_view>

// Texts of a notification come from other programs (application names, host names, paths) and may
// hold any bytes. D-Bus refuses a string that is not valid UTF-8, and a server that reads markup
// would take "<b>" or "&lt;" from a host name as formatting.
namespace harrowmet::notificationText {

/// Valid UTF-8 without control characters: each byte that does not begin a valid sequence becomes
/// U+FFFD; C0 controls, DEL, C1 controls, the line and paragraph separators (U+2028, U+2029) and the
/// bidirectional marks, embeddings, overrides and isolates (U+200E, U+200F, U+202A-U+202E,
/// U+2066-U+2069, which could make a host name read backwards) are removed.
std::string plain(std::string_view text);

/// plain(text) with the characters markup gives meaning to escaped: & < > " ' become &amp; &lt; &gt;
/// &quot; &#39;.
std::string markupEscaped(std::string_view text);

}  // namespace harrowmet::notificationText
