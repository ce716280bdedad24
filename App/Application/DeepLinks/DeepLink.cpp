/*
 * Turns the text of a link into a typed protect request, or into the reason for its refusal.
 * parseDeepLinkExplained first rejects raw characters a link may not contain, then cuts the
 * scheme, fragment, query and authority apart, and last judges the action, the application and the
 * source. The query is split before its items are decoded, so an encoded separator cannot move a
 * cut. The checks on paths, identifiers and slugs therefore see decoded text. No state is kept
 * between calls.
 */
#include "Application/DeepLinks/DeepLink.h"

#include <algorithm>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {
namespace {

// Must stay in lower case: it is compared with a lowered scheme.
constexpr std::string_view scheme = "harrowmet";
constexpr std::size_t maximumBundleIdentifierLength = 255;
constexpr std::size_t maximumSlugLength = 32;
constexpr std::size_t maximumPathLength = 4096;

// Works on the ASCII range alone, so the result does not depend on the locale and the bytes of a
// UTF-8 character pass unchanged.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowered);
    return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, which the caller must test before combining two digits.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Percent-decoding; a broken escape makes the whole link unreadable.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    // Decoding never lengthens a text, so this one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "+" is copied like any other character; it does not stand for a space here.
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" has
        // size 3 and goes on to give 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Moves to the second digit; the loop's own step then leaves the escape.
        i += 2;
    }
    return out;
}

/// Only printable ASCII may appear in a link as written (anything else must be percent-encoded).
bool isWellFormed(std::string_view url) {
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Both bounds are exclusive, so the space (0x20) and DEL (0x7f) are refused, as is each
        // byte from 0x80 up.
        return byte > 0x20 && byte < 0x7f;
    });
}

// Splits at "&" and the first "=" while the text is still encoded: "bundle=a%26b" stays one item
// with the value "a&b". One broken escape in a name or value fails the whole query, even in an
// item nobody asks for.
std::optional<DeepLinkQuery> parseQuery(std::string_view query) {
    DeepLinkQuery items;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view item = query.substr(0, end);
        // The end is tested because npos + 1 wraps to 0: substr would return the same text again
        // and the loop would not end.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const std::size_t equals = item.find('=');
        const auto name = percentDecoded(item.substr(0, equals));
        const auto value =
            percentDecoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        // try_emplace leaves an existing entry alone, which is what lets the first item of a name
        // win.
        items.try_emplace(*name, *value);
    }
    return items;
}

}  // namespace

// These texts are the spelling used in links and in the report to the web service, so changing one
// breaks existing links. They must be lower case, since protectActionNamed compares them with a
// lowered text.
std::string_view rawValue(ProtectAction action) {
    switch (action) {
        case ProtectAction::disableNetwork: return "disable-network";
        case ProtectAction::disableFiles: return "disable-files";
        case ProtectAction::isolate: return "isolate";
        case ProtectAction::trust: return "trust";
        case ProtectAction::networkGuard: return "network-guard";
        case ProtectAction::fileGuard: return "file-guard";
    }
    return "";
}

std::optional<ProtectAction> protectActionNamed(std::string_view text) {
    const std::string wanted = lowercase(text);
    // Only actions listed in protectActionAllCases can be named by a link; a new action has to be
    // added there as well as in rawValue.
    for (const ProtectAction action : protectActionAllCases)
        if (rawValue(action) == wanted) return action;
    return std::nullopt;
}

bool isValidBundleIdentifier(std::string_view text) {
    if (text.empty() || text.size() > maximumBundleIdentifierLength) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAsciiLetter(c) || isDigit(c) || c == '.' || c == '-'; });
}

// Expects decoded text, so that "%2e%2e" has already become ".." when the components are compared.
std::optional<std::string> deepLinkPathIdentity(std::string_view decoded) {
    if (decoded.empty() || decoded.front() != '/' || decoded.size() > maximumPathLength) return std::nullopt;
    if (!text::isValidUtf8(decoded)) return std::nullopt;
    const bool hasControl = std::any_of(decoded.begin(), decoded.end(), [](char c) {
        // Without the cast, a platform with signed char would see the bytes of non-ASCII
        // characters as negative and take them for control bytes.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (hasControl) return std::nullopt;
    // ".." is refused rather than resolved: a link must name the program it means, not a way to it.
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        // Whole components are compared: "/opt/../bin" yields "", "opt" and then "..", which is
        // refused, while "/opt/..data" passes.
        if (rest.substr(0, slash) == "..") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    const FilePath path(decoded);
    // Asked after normalising, so that other spellings of the root are caught too.
    if (path.isRoot()) return std::nullopt;
    return path.string();
}

std::optional<std::string> deepLinkSlug(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view trimmed = *text;
    while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
    std::string slug = lowercase(trimmed);
    // The length is measured after trimming, so surrounding white space does not count: " My-App "
    // becomes "my-app", 6 characters.
    if (slug.empty() || slug.size() > maximumSlugLength) return std::nullopt;
    const bool valid = std::all_of(slug.begin(), slug.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; });
    if (!valid) return std::nullopt;
    return slug;
}

// The order of the checks decides which refusal is given: a link lacking both action and bundle is
// reported as unknownAction.
DeepLinkParse parseDeepLinkExplained(std::string_view url) {
    const auto refused = [](DeepLinkRefusal why) { return DeepLinkParse{std::nullopt, why}; };
    if (!isWellFormed(url)) return refused(DeepLinkRefusal::unreadable);
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || lowercase(url.substr(0, colon)) != scheme)
        return refused(DeepLinkRefusal::unreadable);
    std::string_view rest = url.substr(colon + 1);

    // The fragment goes first, then the query; what is left is the authority and the path.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view queryText;
    bool hasQuery = false;
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        queryText = rest.substr(question + 1);
        hasQuery = true;
        rest = rest.substr(0, question);
    }
    const auto query = hasQuery ? parseQuery(queryText) : std::optional<DeepLinkQuery>(DeepLinkQuery{});
    if (!query) return refused(DeepLinkRefusal::unreadable);

    if (rest.substr(0, 2) != "//") return refused(DeepLinkRefusal::unreadable);  // no authority: no host
    // The authority runs from index 2 to the next "/" or to the end: in "//protect/x" the slash is
    // at 9, so 9 - 2 = 7 characters are taken.
    std::string_view authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : rest.find('/', 2) - 2);
    // User information goes before the port is looked for, because it may itself contain a ":".
    // "me:pw@protect:80" is cut to "protect:80" and then to "protect".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (const std::size_t port = authority.find(':'); port != std::string_view::npos)
        authority = authority.substr(0, port);
    if (authority.empty() || lowercase(authority) != "protect") return refused(DeepLinkRefusal::unreadable);

    const auto action = query->find("action");
    if (action == query->end()) return refused(DeepLinkRefusal::unknownAction);
    const auto parsedAction = protectActionNamed(action->second);
    if (!parsedAction) return refused(DeepLinkRefusal::unknownAction);
    const auto bundle = query->find("bundle");
    if (bundle == query->end() || bundle->second.empty()) return refused(DeepLinkRefusal::missingApplication);
    // Applications found on this system are mostly programs known by their path.
    std::optional<std::string> identifier;
    // The leading slash chooses the rule. The two forms cannot be confused, since an identifier
    // may not contain a slash.
    if (bundle->second.front() == '/') identifier = deepLinkPathIdentity(bundle->second);
    else if (isValidBundleIdentifier(bundle->second)) identifier = bundle->second;
    if (!identifier) return refused(DeepLinkRefusal::invalidApplication);
    // An absent or malformed source does not refuse the link; it just leaves the source empty.
    const auto source = query->find("x-source");
    // With a link present the refusal is only a filler, so callers must look at the link first.
    return DeepLinkParse{
        ProtectDeepLink{
            .action = *parsedAction,
            .bundleIdentifier = std::move(*identifier),
            .source = deepLinkSlug(source == query->end() ? std::nullopt : std::optional<std::string>(source->second)),
        },
        DeepLinkRefusal::unreadable,
    };
}

std::optional<ProtectDeepLink> parseDeepLink(std::string_view url) { return parseDeepLinkExplained(url).link; }

}  // namespace harrowmet
