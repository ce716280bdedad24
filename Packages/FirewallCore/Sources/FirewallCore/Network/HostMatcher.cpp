/*
 * Turns typed text into a host matcher, decides whether a request satisfies it, and carries it
 * through JSON and hashing. Typed hosts pass through hostPortion, which cuts away the other parts
 * of a URL, and are then tried as network, address, wildcard and plain domain; keywords have an
 * entry point of their own. Domain and keyword matchers look only at the request's normalised
 * domain, address and range matchers only at its remote address, and localNetwork at both. A new
 * case must be added to the switches for matching, equality, JSON and hashing alike.
 */
#include "FirewallCore/Network/HostMatcher.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Network/Punycode.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-cased ASCII keyword occurs in `host`, without building the lower-cased copy.
bool containsLowercased(std::string_view host, std::string_view asciiKeyword) {
    if (asciiKeyword.size() > host.size()) return false;
    // front() needs a non-empty keyword, which keywordMatches ensures. Only the keyword is
    // lowered; the host must already be in lower case.
    const char first = asciiLower(asciiKeyword.front());
    // Written as a sum so that no unsigned subtraction can wrap. A keyword of 3 in a host of 5 is
    // tried at 0, 1 and 2.
    for (std::size_t i = 0; i + asciiKeyword.size() <= host.size(); ++i) {
        if (host[i] != first) continue;
        std::size_t j = 1;
        while (j < asciiKeyword.size() && host[i + j] == asciiLower(asciiKeyword[j])) ++j;
        if (j == asciiKeyword.size()) return true;
    }
    return false;
}

bool keywordMatches(const std::string& keyword, std::string_view host) {
    // Without this, an empty keyword would reach front() above, which is undefined for an empty
    // view.
    if (keyword.empty()) return false;
    if (text::isAscii(keyword)) return containsLowercased(host, keyword);
    // The host carries its international labels in encoded form, so a non-ASCII keyword has to be
    // encoded before the search.
    const std::string encoded = Punycode::encodeHost(text::lowercased(keyword));
    return !encoded.empty() && host.find(encoded) != std::string_view::npos;
}

bool isLocalHostName(std::string_view h) {
    constexpr std::string_view suffix = ".local";
    // The size test keeps the subtraction from wrapping. The dot belongs to the suffix:
    // "nas.local" passes, "mylocal" does not.
    return h == "localhost" || (h.size() >= suffix.size() && h.substr(h.size() - suffix.size()) == suffix);
}

bool isLocalAddress(const IPAddress& address) {
    const auto& networks = HostMatcher::localNetworks();
    return std::any_of(networks.begin(), networks.end(), [&](const IPNetwork& n) { return n.contains(address); });
}

}  // namespace

HostMatcher HostMatcher::subdomainsOnly(const DomainName& of) {
    // The flag must be true: a wildcard parent excludes the name itself, so without subdomains it
    // would match nothing.
    return domain(DomainName::wildcardParent(of), true);
}

const std::vector<IPNetwork>& HostMatcher::localNetworks() {
    // A function-local static: initialised once, safely under concurrent first use.
    static const std::vector<IPNetwork> table = [] {
        std::vector<IPNetwork> networks;
        for (const char* cidr : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                 "::1/128", "fc00::/7", "fe80::/10"})
            networks.push_back(*IPNetwork::parse(cidr));
        return networks;
    }();
    return table;
}

bool HostMatcher::looksLikeCIDR(std::string_view text) {
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return false;
    return isAllASCIIDigits(text.substr(slash + 1)) && IPAddress::parse(text.substr(0, slash)).has_value();
}

std::string_view HostMatcher::hostPortion(std::string_view text) {
    if (const auto scheme = firstRange(text, "://")) text = text.substr(*scheme + 3);
    // The path goes before the user part is sought, because a path may hold an '@': "a.b/@x" would
    // otherwise yield "x". A network keeps its slash.
    if (const auto end = text.find_first_of("/?#"); end != std::string_view::npos && !looksLikeCIDR(text))
        text = text.substr(0, end);
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
    // Brackets set an IPv6 address apart from its port: "[::1]:80" gives "::1". Without a closing
    // bracket the text goes on unchanged.
    if (!text.empty() && text.front() == '[') {
        if (const auto close = text.find(']'); close != std::string_view::npos) return text.substr(1, close - 1);
    }
    // Exactly one colon suggests a port; an IPv6 address such as "::1" has more and is left whole.
    if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        const std::string_view port = text.substr(colon + 1);
        // "a.b:" loses its colon, but "a.b:x" stays whole and is later refused as a name because
        // of it.
        if (port.empty() || isAllASCIIDigits(port)) text = text.substr(0, colon);
    }
    return text;
}

std::optional<HostMatcher> HostMatcher::fromUserInput(std::string_view userInput) {
    const std::string_view host = hostPortion(trimmingWhitespace(userInput));
    if (host.empty()) return std::nullopt;
    if (auto network = IPNetwork::parse(host)) return range(*network);
    if (auto address = IPAddress::parse(host)) return HostMatcher::address(*address);
    // The prefix has to go before parsing, since '*' is not allowed in a name. "*.b.c" then
    // matches "a.b.c" but not "b.c".
    if (host.substr(0, 2) == "*.") {
        auto name = DomainName::parse(host.substr(2));
        if (!name) return std::nullopt;
        return subdomainsOnly(*name);
    }
    // A plain name takes in its subdomains: "b.c" matches "a.b.c" too.
    if (auto name = DomainName::parse(host)) return domain(std::move(*name), true);
    return std::nullopt;
}

std::optional<HostMatcher> HostMatcher::keywordFromUserInput(std::string_view userInput) {
    std::string text = text::lowercased(trimmingWhitespace(userInput));
    if (text.empty() || text.find('/') != std::string::npos) return std::nullopt;
    // No host holds white space or a control character, and either would break the keyword's
    // proxy rule line; text that is not UTF-8 cannot be checked, so it is refused too.
    const auto scalars = utf8::decode(text);
    if (!scalars) return std::nullopt;
    for (const char32_t c : *scalars) {
        const auto cp = static_cast<UChar32>(c);
        if (u_isUWhiteSpace(cp) || u_charType(cp) == U_CONTROL_CHAR) return std::nullopt;
    }
    // Stored lower-cased but not encoded; keywordMatches encodes a non-ASCII keyword at each
    // match.
    return keyword(std::move(text));
}

bool HostMatcher::matches(const NetworkAccessRequest& request) const {
    // Suits a single test. To try many matchers on one request, prepare it once and use the other
    // overload, so that the host need not be normalised anew.
    const PreparedNetworkRequest prepared(request);
    return matches(prepared);
}

bool HostMatcher::matches(const PreparedNetworkRequest& prepared) const {
    const NetworkAccessRequest& request = prepared.request();
    switch (kind()) {
        case Case::any: return true;
        case Case::domain: {
            const std::string* host = prepared.normalizedDomain();
            // A request without a domain never satisfies a domain matcher, even if its address is
            // known.
            if (!host) return false;
            return domain_.name.matchesNormalized(*host, domain_.includesSubdomains);
        }
        case Case::address:
            return request.remoteAddress && *request.remoteAddress == address_.address;
        case Case::range:
            return request.remoteAddress && range_.network.contains(*request.remoteAddress);
        case Case::keyword: {
            const std::string* host = prepared.normalizedDomain();
            return host && keywordMatches(keyword_.text, *host);
        }
        case Case::localNetwork: {
            // Either sign is enough: a local name passes without any address, and a local address
            // passes whatever the name.
            if (const std::string* host = prepared.normalizedDomain(); host && isLocalHostName(*host)) return true;
            return request.remoteAddress && isLocalAddress(*request.remoteAddress);
        }
    }
    return false;
}

bool operator==(const HostMatcher& a, const HostMatcher& b) {
    if (a.case_ != b.case_) return false;
    // Only the payload of the shared case is compared; any and localNetwork have none, so for them
    // the same case is equality.
    switch (a.case_) {
        case HostMatcher::Case::domain: return a.domain_ == b.domain_;
        case HostMatcher::Case::address: return a.address_ == b.address_;
        case HostMatcher::Case::range: return a.range_ == b.range_;
        case HostMatcher::Case::keyword: return a.keyword_ == b.keyword_;
        default: return true;
    }
}

// ---- JSON ----------------------------------------------------------------------------------------

Json JsonCodec<HostMatcher>::encode(const HostMatcher& v, JsonChannel channel) {
    switch (v.kind()) {
        case HostMatcher::Case::any: return json::tagged("any");
        // Built by hand because this payload has a second, labelled field beside "_0". The names
        // written here must agree with those decode reads.
        case HostMatcher::Case::domain: {
            const auto& d = *v.as<HostMatcher::Domain>();
            Json payload = Json::object();
            payload["_0"] = JsonCodec<DomainName>::encode(d.name, channel);
            payload["includesSubdomains"] = d.includesSubdomains;
            return json::tagged("domain", std::move(payload));
        }
        case HostMatcher::Case::address:
            return json::taggedUnlabelled("address",
                                          JsonCodec<IPAddress>::encode(v.as<HostMatcher::Address>()->address, channel));
        case HostMatcher::Case::range:
            return json::taggedUnlabelled("range",
                                          JsonCodec<IPNetwork>::encode(v.as<HostMatcher::Range>()->network, channel));
        case HostMatcher::Case::keyword: return json::taggedUnlabelled("keyword", v.as<HostMatcher::Keyword>()->text);
        case HostMatcher::Case::localNetwork: return json::tagged("localNetwork");
    }
    return json::tagged("any");
}

HostMatcher JsonCodec<HostMatcher>::decode(const Json& j, JsonChannel channel) {
    const auto c = json::readTagged(j, {"any", "domain", "address", "range", "keyword", "localNetwork"});
    const Json& p = *c.payload;
    return json::withPath(c.name, [&]() -> HostMatcher {
        if (c.name == "any") return HostMatcher::any();
        if (c.name == "localNetwork") return HostMatcher::localNetwork();
        if (c.name == "domain") {
            DomainName name = json::codedField<DomainName>(p, "_0", channel);
            const bool includesSubdomains = json::boolField(p, "includesSubdomains");
            return HostMatcher::domain(std::move(name), includesSubdomains);
        }
        if (c.name == "address") return HostMatcher::address(json::codedField<IPAddress>(p, "_0", channel));
        if (c.name == "range") return HostMatcher::range(json::codedField<IPNetwork>(p, "_0", channel));
        // Keyword is what remains after the other tags. A tag added to the list above without a
        // branch of its own would be read as a keyword.
        return HostMatcher::keyword(text::nfc(json::field(p, "_0", json::readStringView)));
    });
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::HostMatcher>::operator()(const harrowmet::HostMatcher& m) const noexcept {
    using harrowmet::HostMatcher;
    // Hashing the case first keeps any and localNetwork, which have no payload, apart, and follows
    // equality in using only the active payload.
    const auto index = static_cast<int>(m.kind());
    switch (m.kind()) {
        case HostMatcher::Case::domain: {
            const auto& d = *m.as<HostMatcher::Domain>();
            return harrowmet::hashValues(index, d.name.name, d.name.isWildcardParent, d.includesSubdomains);
        }
        case HostMatcher::Case::address: return harrowmet::hashValues(index, m.as<HostMatcher::Address>()->address);
        case HostMatcher::Case::range: return harrowmet::hashValues(index, m.as<HostMatcher::Range>()->network);
        case HostMatcher::Case::keyword: return harrowmet::hashValues(index, m.as<HostMatcher::Keyword>()->text);
        default: return harrowmet::hashValues(index);
    }
}
