/*
 * Turns typed text into folded words and tests whether all of them occur in an event or a text.
 * Both sides pass through the same folding before they are compared, the words once in the
 * constructor and the searched text on each call. Words match as substrings, in any order, and may
 * overlap.
 */
#include "FirewallCore/Activity/ActivitySearch.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

ActivitySearch::ActivitySearch(std::string_view text) {
    // Split on Unicode White_Space; bytes that are not valid UTF-8 belong to the words around them.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t start = 0;
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // The decoder has already moved past the character, so the space starts at `at` and the
        // next word at `i`, however many bytes the space takes. A negative value marks invalid
        // bytes. For "a  b" the first space stores "a", the second finds an empty piece and stores
        // nothing, and "b" is stored after the loop.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (at > start) words_.push_back(text::searchFolded(text.substr(start, at - start)));
            start = i;
        }
    }
    if (length > start) words_.push_back(text::searchFolded(text.substr(start)));
}

std::string ActivitySearch::searchableText(const ActivityEvent& event, const std::optional<std::string>& displayName) {
    std::string s = event.target();
    // Typed words are split at line breaks, so this separator keeps a match from running from one
    // piece into the next.
    s += '\n';
    s += event.subjectIdentifier();
    // The target appears a second time joined to its port, so that a typed host:port is found as
    // one word.
    if (event.port()) {
        s += '\n';
        // IPv6 addresses are written in brackets before the port, as in URLs.
        if (event.target().find(':') != std::string::npos) {
            s += '[';
            s += event.target();
            s += "]:";
        } else {
            s += event.target();
            s += ':';
        }
        s += std::to_string(*event.port());
    }
    if (displayName) {
        s += '\n';
        s += *displayName;
    }
    if (event.executable()) {
        s += '\n';
        s += *event.executable();
    }
    if (event.originBundlePath()) {
        s += '\n';
        s += *event.originBundlePath();
    }
    return s;
}

bool ActivitySearch::matchesFolded(const std::string& folded) const {
    for (const auto& word : words_)
        if (folded.find(word) == std::string::npos) return false;
    return true;
}

bool ActivitySearch::matches(const ActivityEvent& event, const std::optional<std::string>& displayName) const {
    // An empty search accepts everything, and returning here avoids building and folding the text.
    if (words_.empty()) return true;
    return matchesFolded(text::searchFolded(searchableText(event, displayName)));
}

bool ActivitySearch::matches(std::string_view text) const {
    if (words_.empty()) return true;
    return matchesFolded(text::searchFolded(text));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivitySearch>::operator()(const harrowmet::ActivitySearch& s) const noexcept {
    return harrowmet::hashValues(s.words());
}
