#include "AIKit/Context/AIContextSanitizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace harrowmet {

namespace {

// Secret-looking texts, applied in this order. The private-key block is matched separately (see
// redactPrivateKeys) so that a begin line without an end line costs one pass, not one pass per line.
constexpr const char* secretPatternTexts[] = {
    // An API key with a service prefix: secret, publishable, restricted and access keys.
    R"((?i)\b(?:sk|pk|rk|ak)[-_](?:live|test|proj|ant|or)?[-_]?[A-Za-z0-9_-]{16,})",
    // An AWS access key identifier.
    R"((?i)\bAKIA[A-Z0-9]{16}\b)",
    // A GitHub token.
    R"((?i)\bgh[pousr]_[A-Za-z0-9]{20,}\b)",
    // A Slack token.
    R"((?i)\bxox[baprs]-[A-Za-z0-9-]{10,}\b)",
    // A bearer credential.
    R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{16,})",
    // A secret in key-value form, the name included; the gaps around the separator stay on one line, so a
    // name with an empty value never takes the next line's name as its value.
    R"((?i)\b(?:api[_-]?key|token|secret|password|passwd|pwd|authorization)[^\S\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]*[:=][^\S\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]*\S+)",
    // An environment-style assignment, \b[A-Za-z][A-Za-z0-9_]{2,}=(?!\s)\S{6,}: scanned by hand
    // (redactAssignments), since the regex engine tries it at every word boundary of the text.
    nullptr,
    // A JSON Web Token: base64url of '{"' begins with "eyJ".
    R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)",
};

struct Patterns {
    std::unique_ptr<icu::RegexPattern> privateKeyBegin;
    std::unique_ptr<icu::RegexPattern> privateKeyEnd;
    /// In order; a null entry is the assignment pattern, scanned by redactAssignments.
    std::vector<std::unique_ptr<icu::RegexPattern>> secrets;
};

std::unique_ptr<icu::RegexPattern> compile(const char* text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, parseError, status));
    // A pattern that does not compile is left out; the others keep their order.
    if (U_FAILURE(status)) return nullptr;
    return pattern;
}

// Built once per process; a function-local static is initialised exactly once even when several threads
// reach it together, and only read afterwards.
const Patterns& patterns() {
    static const Patterns instance = [] {
        Patterns p;
        p.privateKeyBegin = compile(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)");
        p.privateKeyEnd = compile(R"(-----END [A-Z ]*PRIVATE KEY-----)");
        for (const char* text : secretPatternTexts) {
            if (!text) {
                p.secrets.push_back(nullptr);  // the hand-scanned assignment pattern keeps its place
            } else if (auto pattern = compile(text)) {
                p.secrets.push_back(std::move(pattern));
            }
        }
        return p;
    }();
    return instance;
}

// From each private-key begin line to the nearest following end line (the shortest span), across line
// breaks. Begin lines inside a replaced span are part of it.
bool redactPrivateKeys(icu::UnicodeString& text, const Patterns& p) {
    if (!p.privateKeyBegin || !p.privateKeyEnd) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> begin(p.privateKeyBegin->matcher(text, status));
    std::unique_ptr<icu::RegexMatcher> end(p.privateKeyEnd->matcher(text, status));
    if (U_FAILURE(status)) return false;
    struct Span {
        int32_t start, limit;
    };
    std::vector<Span> spans;
    int32_t from = 0;
    while (begin->find(from, status) && U_SUCCESS(status)) {
        const int32_t start = begin->start(status);
        const int32_t afterBegin = begin->end(status);
        if (!end->find(afterBegin, status) || U_FAILURE(status)) break;  // no end line follows: nothing more
        const int32_t limit = end->end(status);
        spans.push_back({start, limit});
        from = limit;
    }
    const icu::UnicodeString marker = icu::UnicodeString::fromUTF8(AIContextSanitizer::redactionMarker);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) text.replace(it->start, it->limit - it->start, marker);
    return !spans.empty();
}

bool replaceAll(icu::UnicodeString& text, const icu::RegexPattern& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(0, status)) return false;
    // The marker holds neither "$" nor "\", so it is inserted literally.
    icu::UnicodeString result =
        matcher->replaceAll(icu::UnicodeString::fromUTF8(AIContextSanitizer::redactionMarker), status);
    if (U_FAILURE(status)) return false;
    text = result;
    return true;
}

bool isAsciiWordCharacter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The regex engine's \w: letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWordCharacter(UChar32 c) {
    const std::int8_t type = u_charType(c);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
           type == U_COMBINING_SPACING_MARK || type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION ||
           c == 0x200C || c == 0x200D;
}

// What the engine's \b steps over: combining characters and format characters (ZWNJ and ZWJ among them).
bool isIgnoredAtBoundary(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR;
}

// The regex engine's \s: the White_Space property (next line and vertical tab included).
bool isSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// A word starts at `at`: what comes before it (combining and format characters skipped, as the engine's \b
// does) is no word character.
bool startsWord(const icu::UnicodeString& text, int32_t at) {
    int32_t before = at;
    while (before > 0) {
        before = text.moveIndex32(before, -1);
        const UChar32 c = text.char32At(before);
        if (!isIgnoredAtBoundary(c)) return !isWordCharacter(c);
    }
    return true;
}

// \b[A-Za-z][A-Za-z0-9_]{2,}=(?!\s)\S{6,}, every non-overlapping match from the left replaced by the
// marker, in one pass: a name can only be the whole run of ASCII word characters before an "=", so each
// "=" is looked at once.
bool redactAssignments(icu::UnicodeString& text) {
    const icu::UnicodeString marker = icu::UnicodeString::fromUTF8(AIContextSanitizer::redactionMarker);
    icu::UnicodeString out;
    int32_t copied = 0;  // text before this index is in `out`
    int32_t from = 0;    // where the next match may start
    bool matched = false;
    const int32_t length = text.length();
    for (int32_t equals = text.indexOf(u'=', from); equals >= 0; equals = text.indexOf(u'=', equals + 1)) {
        int32_t start = equals;
        while (start > from && isAsciiWordCharacter(text.charAt(start - 1))) --start;
        const char16_t first = text.charAt(start);
        const bool isName =
            equals - start >= 3 && ((first >= u'A' && first <= u'Z') || (first >= u'a' && first <= u'z'));
        if (!isName || !startsWord(text, start)) continue;
        int32_t end = equals + 1;
        int32_t characters = 0;
        while (end < length && !isSpace(text.char32At(end))) {
            end = text.moveIndex32(end, 1);
            ++characters;
        }
        if (characters < 6) continue;
        out.append(text, copied, start - copied);
        out.append(marker);
        copied = end;
        from = end;
        matched = true;
        equals = end - 1;
    }
    if (!matched) return false;
    out.append(text, copied, length - copied);
    text = out;
    return true;
}

}  // namespace

AIContextSanitizer::AIContextSanitizer(Level level, std::string homeDirectory, std::optional<std::size_t> maxActivityLines)
    : level_(level),
      homeDirectory_(std::move(homeDirectory)),
      maxActivityLines_(maxActivityLines.value_or(level == Level::cloud ? 20 : 60)) {}

std::string AIContextSanitizer::scrub(std::string_view text) {
    const Patterns& p = patterns();
    icu::UnicodeString working = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    bool changed = redactPrivateKeys(working, p);
    for (const auto& pattern : p.secrets)
        changed = (pattern ? replaceAll(working, *pattern) : redactAssignments(working)) || changed;
    // Text without any match comes back byte for byte, also when it was not valid UTF-8.
    if (!changed) return std::string(text);
    std::string out;
    working.toUTF8String(out);
    return out;
}

std::string AIContextSanitizer::summarizePath(std::string_view text) const {
    if (homeDirectory_.empty() || text.find(homeDirectory_) == std::string_view::npos) return std::string(text);
    std::string replaced;
    for (std::size_t at = 0;;) {
        const std::size_t hit = text.find(homeDirectory_, at);
        if (hit == std::string_view::npos) {
            replaced.append(text.substr(at));
            break;
        }
        replaced.append(text.substr(at, hit - at));
        replaced += '~';
        at = hit + homeDirectory_.size();
    }
    if (level_ == Level::local) return replaced;

    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = replaced.find(' ', start);
        const std::string_view piece =
            std::string_view(replaced).substr(start, space == std::string::npos ? std::string::npos : space - start);
        std::string shortened(piece);
        if (piece.rfind("~/", 0) == 0) {
            std::vector<std::string_view> components;
            std::string_view rest = piece.substr(2);
            while (!rest.empty()) {
                const std::size_t slash = rest.find('/');
                const std::string_view component = rest.substr(0, slash);
                if (!component.empty()) components.push_back(component);
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            if (components.size() >= 3) {
                shortened = "~/\xE2\x80\xA6/";
                shortened.append(components[components.size() - 2]);
                shortened += '/';
                shortened.append(components.back());
            }
        }
        out += shortened;
        if (space == std::string::npos) break;
        out += ' ';
        start = space + 1;
    }
    return out;
}

std::string AIContextSanitizer::sanitizeIdentifier(std::string_view identifier) const {
    return scrub(summarizePath(identifier));
}

AIContext AIContextSanitizer::sanitize(const AIContext& context) const {
    AIContext clean = context;
    const auto shortenThenScrub = [this](std::string& text) { text = scrub(summarizePath(text)); };
    // An application is named by its path on this system: the home folder in it names the user.
    const auto cleanApp = [&](AIContext::AppSummary& app) {
        shortenThenScrub(app.displayName);
        shortenThenScrub(app.bundleIdentifier);
        if (app.teamIdentifier) shortenThenScrub(*app.teamIdentifier);
        for (std::string& target : app.allowedTargets) target = scrub(target);
        for (std::string& target : app.blockedTargets) target = scrub(target);
        // Folder rules are scrubbed first, so a secret is gone before its path is cut.
        for (std::string& rule : app.folderRules) rule = summarizePath(scrub(rule));
    };
    if (clean.app) cleanApp(*clean.app);
    for (AIContext::AppSummary& app : clean.apps) cleanApp(app);
    if (clean.request) {
        shortenThenScrub(clean.request->target);
        for (std::string& process : clean.request->processChain) shortenThenScrub(process);
    }
    if (clean.recentActivity.size() > maxActivityLines_) clean.recentActivity.resize(maxActivityLines_);
    for (AIContext::ActivitySummary& entry : clean.recentActivity) shortenThenScrub(entry.line);
    for (std::string& line : clean.globalSummary) shortenThenScrub(line);
    if (clean.userNote) *clean.userNote = scrub(*clean.userNote);
    return clean;
}

Json JsonCodec<AIContextSanitizer::Level>::encode(AIContextSanitizer::Level v, JsonChannel) {
    return json::tagged(json::enumName(v, aiContextSanitizerLevelNames));
}

AIContextSanitizer::Level JsonCodec<AIContextSanitizer::Level>::decode(const Json& j, JsonChannel) {
    const json::TaggedCase tagged = json::readTagged(j, {"cloud", "local"});
    return tagged.name == "cloud" ? AIContextSanitizer::Level::cloud : AIContextSanitizer::Level::local;
}

}  // namespace harrowmet
