/*
 * Turns the free text of a model's reply into a verdict, a host and port rule, a list of per-app
 * suggestions, or text without Markdown marks. The public methods stand alone and share no state:
 * each decodes the reply to Unicode scalars, works on views into that local string, and converts
 * back to UTF-8 only for text it returns. The views must therefore not outlive the method that
 * made them. Lines or labels that do not fit are skipped or give an empty optional, so a caller
 * has to handle having no answer.
 */
#include <array>

#include "AIKit/Context/AIPromptBuilder.h"
#include "AIKit/Context/ReplyText.h"

namespace harrowmet {

namespace {

using aitext::asciiLowercased;
using aitext::asciiUppercased;
using aitext::scalars;
using aitext::trimmedHorizontal;
using aitext::utf8;

constexpr char32_t fullwidthColon = 0xFF1A;

// Lets labels such as "HOST:" match when the reply uses the fullwidth colon U+FF1A. One scalar
// replaces one scalar, so the length and all positions stay the same.
std::u32string withAsciiColons(std::u32string text) {
    for (char32_t& c : text)
        if (c == fullwidthColon) c = U':';
    return text;
}

bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// The decision of the text after "DECISION:" (upper-cased). Nothing when it names no verdict at all, so
// that an earlier line may still decide. The first word decides and must be a verdict word on its own; a
// line naming several verdicts, or a word that merely contains one ("DISALLOW", "NOT ALLOWED"), is unsure.
std::optional<AIDecision> verdictOf(std::u32string_view text) {
    // Words are runs of ASCII letters, so digits and punctuation only separate them: " 1. ALLOW."
    // gives the single word "ALLOW".
    std::vector<std::u32string> words;
    for (std::size_t i = 0; i < text.size();) {
        if (!isAsciiLetter(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isAsciiLetter(text[end])) ++end;
        words.emplace_back(text.substr(i, end - i));
        i = end;
    }
    // A substring test, so that "DISALLOW" and "ALLOWED" count as verdict words here although the
    // exact comparisons below reject them.
    const auto namesVerdict = [](const std::u32string& word) {
        return word.find(U"ALLOW") != std::u32string::npos || word.find(U"BLOCK") != std::u32string::npos ||
               word.find(U"UNSURE") != std::u32string::npos;
    };
    std::size_t verdictWords = 0;
    for (const auto& word : words) verdictWords += namesVerdict(word) ? 1 : 0;
    if (verdictWords == 0) return std::nullopt;
    // "ALLOW - KNOWN UPDATER" has one verdict word and it comes first, so it allows. "DO NOT
    // BLOCK" also has one, but its first word is "DO", and "ALLOW OR BLOCK" has two, so both end
    // as unsure.
    if (verdictWords == 1 && !words.empty()) {
        if (words.front() == U"ALLOW") return AIDecision::allow;
        if (words.front() == U"BLOCK") return AIDecision::block;
        if (words.front() == U"UNSURE") return AIDecision::unsure;
    }
    return AIDecision::unsure;
}

bool startsWith(std::u32string_view text, std::u32string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Upper-casing changes ASCII letters one for one, so the position found also holds in the original
// text. Gives npos when the needle is absent.
std::size_t findIgnoringCase(std::u32string_view text, std::u32string_view needle) {
    return asciiUppercased(text).find(asciiUppercased(needle));
}

std::u32string_view trimmedOf(std::u32string_view text, std::u32string_view characters) {
    while (!text.empty() && characters.find(text.front()) != std::u32string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::u32string_view::npos) text.remove_suffix(1);
    return text;
}

// The first piece of the text split at spaces and line feeds, empty pieces dropped.
std::u32string_view firstPiece(std::u32string_view text) {
    // For empty text, or text of separators only, start and end both reach the size and the result
    // is an empty view.
    std::size_t start = 0;
    while (start < text.size() && (text[start] == U' ' || text[start] == U'\n')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != U' ' && text[end] != U'\n') ++end;
    return text.substr(start, end - start);
}

// Strips quotes, brackets and sentence punctuation around a value. The asterisk is not in the set,
// so a host written "*.example.com", keeps its wildcard and loses only the quotes and comma around
// it.
constexpr std::u32string_view ruleTrimCharacters = U".,;'\"()";

// The preset whose name opens the text, with the number of scalars that name takes up, so that the
// caller can cut it off and keep the rest as the reason.
std::optional<std::pair<ProtectionPreset, std::size_t>> leadingMode(std::u32string_view text) {
    // The first match wins, so a longer spelling must stand before its own prefix. With "relax"
    // ahead of "relaxed", the reason would begin with "ed"; the same holds for "follow global" and
    // "follow".
    static constexpr std::pair<std::u32string_view, ProtectionPreset> names[] = {
        {U"fullisolation", ProtectionPreset::fullIsolation}, {U"full isolation", ProtectionPreset::fullIsolation},
        {U"full-isolation", ProtectionPreset::fullIsolation}, {U"isolation", ProtectionPreset::fullIsolation},
        {U"isolate", ProtectionPreset::fullIsolation},        {U"no-network", ProtectionPreset::noNetwork},
        {U"no network", ProtectionPreset::noNetwork},         {U"nonetwork", ProtectionPreset::noNetwork},
        {U"relaxed", ProtectionPreset::relaxed},              {U"relax", ProtectionPreset::relaxed},
        {U"standard", ProtectionPreset::standard},            {U"followglobal", ProtectionPreset::followGlobal},
        {U"follow global", ProtectionPreset::followGlobal},   {U"follow-global", ProtectionPreset::followGlobal},
        {U"follow", ProtectionPreset::followGlobal},          {U"global", ProtectionPreset::followGlobal},
    };
    const std::u32string lowered = asciiLowercased(text);
    for (const auto& [name, preset] : names)
        if (startsWith(lowered, name)) return std::pair(preset, name.size());
    return std::nullopt;
}

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// "- ", "* " or "• " (one or more whitespace characters), then "1. " or "1) ", each only at the start.
std::u32string_view withoutListMarks(std::u32string_view line) {
    if (!line.empty() && (line[0] == U'-' || line[0] == U'*' || line[0] == 0x2022)) {
        std::size_t i = 1;
        while (i < line.size() && aitext::isWhitespace(line[i])) ++i;
        // A mark with no whitespace after it belongs to the text and stays, as in "*.example.com".
        if (i > 1) line.remove_prefix(i);
    }
    std::size_t digits = 0;
    while (digits < line.size() && isAsciiDigit(line[digits])) ++digits;
    if (digits > 0 && digits < line.size() && (line[digits] == U'.' || line[digits] == U')')) {
        std::size_t i = digits + 1;
        while (i < line.size() && aitext::isWhitespace(line[i])) ++i;
        if (i > digits + 1) line.remove_prefix(i);
    }
    return line;
}

// Every occurrence of the mark dropped, from the left: the text before a found mark holds none, and
// the character before it cannot start a new one with what follows, so one pass finds them all.
std::u32string withoutMark(std::u32string_view text, std::u32string_view mark) {
    // The mark must not be empty, because an empty one would match at every position without
    // moving on. With "**", the text "a**b***" becomes "ab*".
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, mark.size()) == mark) {
            at += mark.size();
        } else {
            out += text[at];
            ++at;
        }
    }
    return out;
}

}  // namespace

// Walks the lines from last to first and compares their verdicts. Gives nothing when no line that
// opens with the label names a verdict.
std::optional<AIDecision> AIPromptBuilder::decision(std::string_view reply) {
    const std::u32string text = withAsciiColons(scalars(reply));
    const std::vector<std::u32string_view> lines = aitext::nonEmptyLines(text);
    // Every decision line counts: a reply that names different verdicts, in whatever order, is unsure.
    std::optional<AIDecision> found;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::u32string upper = asciiUppercased(trimmedHorizontal(*it));
        // The label has to open the line, so prose such as "My decision: allow" does not count.
        if (!startsWith(upper, U"DECISION:")) continue;
        // 9 is the length of "DECISION:".
        const std::optional<AIDecision> verdict = verdictOf(std::u32string_view(upper).substr(9));
        if (!verdict) continue;
        if (found && *found != *verdict) return AIDecision::unsure;
        found = verdict;
    }
    return found;
}

// Takes the first "HOST:" anywhere in the reply, even in mid-line, and looks for "PORT:" only
// after it. "HOST: example.com PORT: 443" gives "example.com" and "443". The port is passed on as
// text; nothing here checks that it is a number.
std::optional<AIPromptBuilder::ComposedRule> AIPromptBuilder::composedRule(std::string_view reply) {
    const std::u32string text = withAsciiColons(scalars(reply));
    const std::size_t host = findIgnoringCase(text, U"HOST:");
    if (host == std::u32string::npos) return std::nullopt;
    const std::u32string_view rest = std::u32string_view(text).substr(host + 5);
    const std::size_t port = findIgnoringCase(rest, U"PORT:");
    // Without a "PORT:" label, port is npos and substr takes everything after the host label.
    const std::u32string_view hostPart = aitext::trimmedWhitespace(rest.substr(0, port));
    const std::u32string_view portPart =
        port == std::u32string::npos ? std::u32string_view(U"ANY") : aitext::trimmedWhitespace(rest.substr(port + 5));
    if (hostPart.empty()) return std::nullopt;
    // Only the first piece counts, which drops an explanation the model adds after the host.
    const std::u32string_view hostValue = trimmedOf(firstPiece(hostPart), ruleTrimCharacters);
    std::u32string_view portPiece = firstPiece(portPart);
    if (portPiece.empty()) portPiece = U"ANY";
    std::u32string_view portValue = trimmedOf(portPiece, ruleTrimCharacters);
    // The piece can consist of trimmed characters only, such as a pair of quotes, so the fallback
    // is needed again after trimming.
    if (portValue.empty()) portValue = U"ANY";
    return ComposedRule{utf8(hostValue), utf8(portValue)};
}

// Reads lines of the form "identifier: mode reason". "1. com.example.app: relaxed - needs updates"
// gives the identifier "com.example.app", the relaxed preset and the reason "needs updates".
// Suggestions keep the order of the reply, and repeated identifiers are not merged.
std::vector<AIPromptBuilder::TriageSuggestion> AIPromptBuilder::triageSuggestions(std::string_view reply) {
    static constexpr std::u32string_view reasonTrim = U" -\u2014\u2013:\uFF1A,\uFF0C\u3001";
    const std::u32string text = scalars(reply);
    std::vector<TriageSuggestion> suggestions;
    for (std::u32string_view line : aitext::nonEmptyLines(text)) {
        line = withoutListMarks(trimmedHorizontal(line));
        // Both colon widths are accepted here instead of being replaced beforehand, so a fullwidth
        // colon inside the reason is kept as written.
        const std::size_t colon = line.find_first_of(U":\uFF1A");
        if (colon == std::u32string_view::npos) continue;
        const std::u32string_view identifier = trimmedHorizontal(line.substr(0, colon));
        // An identifier needs a dot and no space, which filters out prose such as "Here is my
        // list: standard".
        if (identifier.find(U'.') == std::u32string_view::npos || identifier.find(U' ') != std::u32string_view::npos)
            continue;
        const std::u32string_view rest = trimmedHorizontal(line.substr(colon + 1));
        const auto mode = leadingMode(rest);
        if (!mode) continue;
        suggestions.push_back(
            TriageSuggestion{utf8(identifier), mode->first, utf8(trimmedOf(rest.substr(mode->second), reasonTrim))});
    }
    return suggestions;
}

// Works line by line: fence lines go, heading and emphasis marks are removed, and "* " bullets
// become "- ".
std::string AIPromptBuilder::plainText(std::string_view reply) {
    const std::u32string text = scalars(reply);
    std::vector<std::u32string> kept;
    std::size_t start = 0;
    // Splits at line feeds only and keeps empty lines, unlike nonEmptyLines, so that paragraphs
    // stay apart. The last line has no line feed, which makes end npos and stops the loop after
    // that line.
    while (true) {
        const std::size_t end = text.find(U'\n', start);
        std::u32string_view line = std::u32string_view(text).substr(start, end == std::u32string::npos ? end : end - start);
        // Drops the fence line itself, with any language name on it; the code between two fences
        // is kept.
        if (!startsWith(trimmedHorizontal(line), U"```")) {
            std::size_t i = 0;
            while (i < line.size() && line[i] == U' ') ++i;
            std::u32string cleaned;
            // A run of any length counts as a heading mark, and no space is required after it.
            if (i < line.size() && line[i] == U'#') {
                while (i < line.size() && line[i] == U'#') ++i;
                cleaned = trimmedHorizontal(line.substr(i));
            } else {
                cleaned = line;
            }
            // A single asterisk is not among the marks, so a bullet survives this step: "*
            // **Note**" becomes "* Note".
            for (std::u32string_view mark : {std::u32string_view(U"**"), std::u32string_view(U"__"), std::u32string_view(U"`")})
                cleaned = withoutMark(cleaned, mark);
            if (startsWith(trimmedHorizontal(cleaned), U"* ")) {
                // Only spaces can stand before the bullet, so the first "* " found is the bullet
                // itself and the indentation stays.
                const std::size_t at = cleaned.find(U"* ");
                cleaned.replace(at, 2, U"- ");
            }
            kept.push_back(std::move(cleaned));
        }
        if (end == std::u32string::npos) break;
        start = end + 1;
    }
    std::u32string joined;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) joined += U'\n';
        joined += kept[k];
    }
    return utf8(joined);
}

}  // namespace harrowmet
