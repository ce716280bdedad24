/*
 * Turns host text into the normalised names that rules store, matches hosts against them and
 * converts them to and from JSON. Typed names go through normalize and then isPlausible, in that
 * order, because the plausibility test has to judge the encoded form. Matching compares bytes, so
 * the host must be normalised too: matches does it itself, matchesNormalized relies on its caller.
 */
#include "FirewallCore/Network/DomainName.h"

#include <unicode/uchar.h>

#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Network/Punycode.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {

bool isAllowedScalar(char32_t c) {
    if (c == U'-' || c == U'.' || c == U'_') return true;
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    const auto cp = static_cast<UChar32>(c);
    // Beyond ASCII, ICU decides: alphabetic characters pass, and so does anything with a numeric
    // type.
    return u_isUAlphabetic(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::string DomainName::normalize(std::string_view text) {
    // Trimming and stripping trailing dots alternate until neither changes anything ("a\t." and
    // "a. ." both give "a"), so that a normalised name normalises to itself.
    std::string_view trimmed = trimmingWhitespace(text);
    for (;;) {
        const std::size_t before = trimmed.size();
        while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
        trimmed = trimmingWhitespace(trimmed);
        // A pass can only shorten the view, so equal sizes mean that nothing changed, and the loop
        // must end.
        if (trimmed.size() == before) break;
    }
    std::string lower = text::lowercased(trimmed);
    if (text::isAscii(lower)) return lower;  // encodeHost leaves ASCII alone
    // Lower-casing has to come before this: once a label is encoded, the case of its non-ASCII
    // letters is hidden in the encoded digits.
    return Punycode::encodeHost(lower);
}

bool DomainName::isPlausible(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos || name.find_first_of(":/ ") != std::string_view::npos)
        return false;
    const auto scalars = utf8::decode(name);
    // The limit counts scalars, not bytes; text that cannot be decoded as UTF-8 is refused here as
    // well.
    if (!scalars || scalars->size() > 253) return false;

    const auto lastDot = name.rfind('.');
    const std::string_view lastLabel = lastDot == std::string_view::npos ? name : name.substr(lastDot + 1);
    bool allDigits = true;
    for (char c : lastLabel) allDigits = allDigits && isASCIIDigit(c);
    if (allDigits) return false;

    for (char32_t c : *scalars)
        if (!isAllowedScalar(c)) return false;
    return true;
}

std::optional<DomainName> DomainName::parse(std::string_view text) {
    std::string name = normalize(text);
    if (!isPlausible(name)) return std::nullopt;
    return DomainName{std::move(name), false};
}

DomainName DomainName::wildcardParent(const DomainName& of) { return DomainName{of.name, true}; }

bool DomainName::matches(std::string_view host, bool includingSubdomains) const {
    return matchesNormalized(normalize(host), includingSubdomains);
}

bool DomainName::matchesNormalized(std::string_view h, bool includingSubdomains) const {
    if (!isWildcardParent && h == name) return true;
    // From here on only subdomains can match, so a wildcard parent asked without subdomains
    // matches nothing.
    if (!includingSubdomains) return false;
    // For the name "b.c", the host "a.b.c" passes, while "xb.c" fails for want of the dot. The
    // strict size test excludes the name itself and keeps the index of the dot in range.
    return h.size() > name.size() && h.substr(h.size() - name.size()) == name &&
           h[h.size() - name.size() - 1] == '.';
}

std::string DomainName::description() const { return isWildcardParent ? "*." + name : name; }

std::string DomainName::displayName() const {
    return (isWildcardParent ? "*." : "") + Punycode::decodeHost(name);
}

Json JsonCodec<DomainName>::encode(const DomainName& v, JsonChannel) {
    Json out = Json::object();
    out["name"] = v.name;
    out["isWildcardParent"] = v.isWildcardParent;
    return out;
}

DomainName JsonCodec<DomainName>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    std::string name = text::nfc(json::field(j, "name", json::readStringView));
    const bool wildcard = json::boolField(j, "isWildcardParent");
    if (channel == JsonChannel::xpc) return DomainName{std::move(name), wildcard};
    // The database and the rules document can be edited by hand: a name there is read as a typed one
    // is, since "Example.com." would otherwise never match anything, without a word.
    std::string normalized = DomainName::normalize(name);
    // The message quotes the name as it was written, not its normalised form, so that it can be
    // found in the document.
    if (!DomainName::isPlausible(normalized))
        throw DecodeError(DecodeErrorKind::dataCorrupted, "\"" + name + "\" is not a domain name.", {"name"});
    return DomainName{std::move(normalized), wildcard};
}

}  // namespace harrowmet
