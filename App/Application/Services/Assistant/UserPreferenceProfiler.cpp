/*
 * Boils lists of hosts and protection modes down to a few English lines for a prompt. profile()
 * joins the two blocked lists, has topLabels reduce each host to its site label through
 * significantLabel and rank the labels, and picks the usual mode with mostCommon. promptLines()
 * turns that result into text. No state is kept between calls, so each function works from its
 * arguments alone.
 */
#include "Application/Services/Assistant/UserPreferenceProfiler.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>

#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += separator;
        out += values[i];
    }
    return out;
}

// Digits of any script, "." and ":": the text is an address, not a name.
bool looksLikeAddress(std::string_view text) {
    if (text::isAscii(text))
        return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; });
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Steps by code point, so a digit stored as two UTF-16 units is looked up whole.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        if (c == '.' || c == ':') continue;
        // Any numeric type counts, so superscripts and fractions pass like decimal digits.
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> UserPreferenceProfile::promptLines() const {
    std::vector<std::string> lines;
    if (!frequentlyBlocked.empty()) lines.push_back("Frequently blocks: " + joined(frequentlyBlocked, ", "));
    if (!frequentlyAllowed.empty()) lines.push_back("Frequently allows: " + joined(frequentlyAllowed, ", "));
    if (usualMode)
        lines.push_back("Tends to set apps to: " + std::string(json::enumName(*usualMode, protectionModeNames)));
    return lines;
}

namespace UserPreferenceProfiler {

// Compares byte for byte, so the label must already be in lower case, as significantLabel makes
// it.
bool isPublicSuffix(std::string_view label) {
    static constexpr std::array<std::string_view, 21> suffixes = {
        "com", "net", "org", "io", "co", "app", "dev", "ai", "cn", "us", "uk",
        "gov", "edu", "info", "me", "cloud", "xyz", "tv", "so", "sh", "gg"};
    return std::find(suffixes.begin(), suffixes.end(), label) != suffixes.end();
}

std::optional<std::string> significantLabel(std::string_view host) {
    std::string text = text::lowercased(host);
    if (text.rfind("*.", 0) == 0) text.erase(0, 2);
    if (text.find('.') == std::string::npos || text.find('/') != std::string::npos) return std::nullopt;
    if (looksLikeAddress(text)) return std::nullopt;
    std::vector<std::string> pieces;
    // Empty pieces are skipped, so "site.com." splits into "site" and "com". The round that finds
    // no further dot sets start past the end, which stops the loop.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        if (dot > start) pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    while (pieces.size() >= 2 && isPublicSuffix(pieces.back())) pieces.pop_back();
    // The suffix loop stops at one piece, so "co.uk" gives "co".
    if (pieces.empty()) return std::nullopt;
    return pieces.back();
}

std::vector<std::string> topLabels(const std::vector<std::string>& hosts, std::size_t limit) {
    std::map<std::string, std::size_t> counts;  // ascending text order for the ties
    for (const std::string& host : hosts)
        if (std::optional<std::string> label = significantLabel(host)) ++counts[*label];
    std::vector<std::pair<std::string, std::size_t>> ordered(counts.begin(), counts.end());
    // The sort must be stable to keep the map's text order among equal counts: alpha 2, beta 3,
    // gamma 2 with a limit of 2 gives beta, alpha.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) out.push_back(ordered[i].first);
    return out;
}

std::optional<ProtectionMode> mostCommon(const std::vector<ProtectionMode>& modes) {
    std::map<std::string_view, std::pair<ProtectionMode, std::size_t>> counts;
    for (ProtectionMode mode : modes) {
        // A mode enters with count 0 when first met and is then raised like a repeated one, so
        // each stored count is at least 1.
        auto& entry = counts.try_emplace(json::enumName(mode, protectionModeNames), mode, 0).first->second;
        ++entry.second;
    }
    std::optional<ProtectionMode> best;
    std::size_t bestCount = 0;
    for (const auto& [name, entry] : counts)  // ascending names: the first of equal counts stays
        if (entry.second > bestCount) {
            best = entry.first;
            bestCount = entry.second;
        }
    return best;
}

UserPreferenceProfile profile(const Inputs& inputs) {
    // Rules and activity are counted together: a label with one blocking rule and two blocked
    // targets counts 3.
    std::vector<std::string> blocked = inputs.blockedRuleHosts;
    blocked.insert(blocked.end(), inputs.blockedActivityTargets.begin(), inputs.blockedActivityTargets.end());
    UserPreferenceProfile result;
    result.frequentlyBlocked = topLabels(blocked, profileLimit);
    result.frequentlyAllowed = topLabels(inputs.allowedRuleHosts, profileLimit);
    result.usualMode = mostCommon(inputs.appModes);
    return result;
}

}  // namespace UserPreferenceProfiler

}  // namespace harrowmet
