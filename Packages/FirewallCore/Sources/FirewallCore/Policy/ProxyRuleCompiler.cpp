/*
 * Turns network block rules into text lines for the proxy, where a matching line means a
 * connection to block. classicalPayload drives the work: it writes the global rules, then for each
 * application either a full block or its own rules plus a line for its allow list. Rules are
 * broken into host, port and transport tokens, which combine() joins into one condition. Rules are
 * checked before their tokens are built, because the token helpers simply omit a host they can't
 * express, which would widen the line.
 */
#include "FirewallCore/Policy/ProxyRuleCompiler.h"

#include <algorithm>

#include "FirewallCore/Network/IPNetwork.h"
#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet::ProxyRuleCompiler {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    // The length test comes first, so the subtraction cannot wrap below zero.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A network read from JSON may break the invariants (prefix beyond the family's width, bits set
// after the prefix). The firewall's matcher contains no address then, while its text would make
// the proxy reject the line or match a whole network: such a range has no proxy form.
bool isWellFormed(const IPNetwork& n) {
    const auto remade = IPNetwork::make(n.address, n.prefixLength);
    // A failed construction and a result that differs from the input both count as malformed.
    return remade && *remade == n;
}

// An empty value would make DOMAIN-KEYWORD (or DOMAIN-SUFFIX) match every host, while the
// firewall's matcher matches none; a value that is not a safe token could end its field early.
bool isWritableValue(std::string_view value) { return !value.empty() && isSafeToken(value); }

// Items a and b become "(a),(b)"; an empty list gives an empty text.
std::string joinEnclosed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += '(' + items[i] + ')';
    }
    return out;
}

// The outer parentheses hold the operand list and the inner ones its single rule: "NETWORK,udp"
// becomes "NOT,((NETWORK,udp))".
std::string negationOfOne(const std::string& rule) { return "NOT,((" + rule + "))"; }
std::string negationOfAlternatives(const std::vector<std::string>& alternatives) {
    // True when none of the alternatives matches: a and b become "NOT,((OR,((a),(b))))".
    return "NOT,((OR,(" + joinEnclosed(alternatives) + ")))";
}

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The text is "NOT,((OR,((IN-TYPE,TUN),(IN-TYPE,REDIR))))".
const std::string& inboundException() {
    static const std::string text = [] {
        std::vector<std::string> elements;
        for (std::string_view type : filterJudgedInboundTypes) elements.push_back("IN-TYPE," + std::string(type));
        return negationOfAlternatives(elements);
    }();
    return text;
}

// Host, port and transport tokens of a rule, in that order.
void appendRuleTokens(std::vector<std::string>& tokens, const NetworkRule& rule) {
    // An unsupported host adds no token, just like "any host". Callers must therefore have passed
    // the rule through isProxyEnforceable or isExactlyExpressible first.
    if (auto t = hostTokens(rule.host)) tokens.push_back(std::move(*t));
    if (auto t = portTokens(rule.port)) tokens.push_back(std::move(*t));
    if (auto t = transportTokens(rule.transport)) tokens.push_back(std::move(*t));
}

// Sorted by the Unicode scalar values of the NFC forms, canonical duplicates removed.
void sortUnique(std::vector<std::string>& lines) {
    // Sorting and removal use the same comparison, because std::unique only drops neighbours.
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return text::compareCanonical(a, b) < 0; });
    lines.erase(std::unique(lines.begin(), lines.end(),
                            [](const std::string& a, const std::string& b) { return text::compareCanonical(a, b) == 0; }),
                lines.end());
}

}  // namespace

bool isSafeToken(std::string_view s) {
    bool ascii = true;
    for (const char byte : s) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x80) {
            ascii = false;
            continue;
        }
        // Byte tests are scalar tests here: in UTF-8 ASCII bytes never occur inside another scalar.
        if (c < 0x20 || c == 0x7F || c == ',' || c == '(' || c == ')' || c == '\'') return false;
    }
    if (ascii) return true;
    const auto scalars = utf8::decode(s);
    if (!scalars) return false;
    // These characters take several bytes in UTF-8, so the byte loop above cannot recognise them.
    for (const char32_t c : *scalars)
        if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    return true;
}

// Judges the text alone: "/A/X.app" qualifies, "/A/X.app/" does not.
bool isBundleDirectory(std::string_view path) { return endsWith(path, ".app"); }

std::string processToken(std::string_view forPath) {
    if (isBundleDirectory(forPath)) return "PROCESS-PATH-WILDCARD," + std::string(forPath) + "/*";
    return "PROCESS-PATH," + std::string(forPath);
}

bool processPath(std::string_view path, std::string_view isGovernedBy) {
    // The slash after the prefix is required so that "/A/X.app" governs "/A/X.app/Contents/x" but
    // not "/A/X.app2/x". The size test also keeps the index in range.
    if (isBundleDirectory(isGovernedBy))
        return path.size() > isGovernedBy.size() && path.substr(0, isGovernedBy.size()) == isGovernedBy &&
               path[isGovernedBy.size()] == '/';
    return path == isGovernedBy;
}

HostExport hostExport(const HostMatcher& host) {
    const HostExport unsupported{HostExport::Case::unsupported, {}};
    switch (host.kind()) {
        case HostMatcher::Case::any: return {HostExport::Case::anyHost, {}};
        case HostMatcher::Case::localNetwork: return unsupported;
        case HostMatcher::Case::domain: {
            const auto& d = *host.as<HostMatcher::Domain>();
            if (!isWritableValue(d.name.name)) return unsupported;
            return {HostExport::Case::token, (d.includesSubdomains ? "DOMAIN-SUFFIX," : "DOMAIN,") + d.name.name};
        }
        case HostMatcher::Case::address: {
            const IPAddress& a = host.as<HostMatcher::Address>()->address;
            // A full-length prefix makes the network rule match exactly one address. With
            // "no-resolve", the proxy does not look up a host name merely to test this rule.
            if (a.isIPv6()) return {HostExport::Case::token, "IP-CIDR6," + a.description() + "/128,no-resolve"};
            return {HostExport::Case::token, "IP-CIDR," + a.description() + "/32,no-resolve"};
        }
        case HostMatcher::Case::range: {
            const IPNetwork& n = host.as<HostMatcher::Range>()->network;
            if (!isWellFormed(n)) return unsupported;
            return {HostExport::Case::token,
                    (n.address.isIPv6() ? "IP-CIDR6," : "IP-CIDR,") + n.description() + ",no-resolve"};
        }
        case HostMatcher::Case::keyword: {
            const std::string& k = host.as<HostMatcher::Keyword>()->text;
            if (!isWritableValue(k)) return unsupported;
            return {HostExport::Case::token, "DOMAIN-KEYWORD," + k};
        }
    }
    return unsupported;
}

std::optional<std::string> hostTokens(const HostMatcher& host) {
    HostExport e = hostExport(host);
    // Empty for both "any host" and "unsupported"; code that must tell them apart uses hostExport.
    if (e.kind != HostExport::Case::token) return std::nullopt;
    return std::move(e.token);
}

std::optional<std::string> portTokens(const PortMatcher& port) {
    switch (port.kind) {
        // No token means no restriction on the port.
        case PortMatcher::Case::any: return std::nullopt;
        case PortMatcher::Case::single: return "DST-PORT," + std::to_string(port.port());
        case PortMatcher::Case::range:
            // Bounds 8000 and 8010 give "DST-PORT,8000-8010".
            return "DST-PORT," + std::to_string(port.lowerBound) + "-" + std::to_string(port.upperBound);
    }
    return std::nullopt;
}

std::optional<std::string> transportTokens(NetworkProtocol transport) {
    switch (transport) {
        case NetworkProtocol::any: return std::nullopt;
        case NetworkProtocol::tcp: return "NETWORK,tcp";
        case NetworkProtocol::udp: return "NETWORK,udp";
    }
    return std::nullopt;
}

std::string combine(const std::vector<std::string>& tokens) {
    // Expects at least one token. "PROCESS-PATH,/x" and "NETWORK,tcp" give
    // "AND,((PROCESS-PATH,/x),(NETWORK,tcp))".
    if (tokens.size() == 1) return tokens.front();
    return "AND,(" + joinEnclosed(tokens) + ")";
}

bool isProxyEnforceable(const NetworkRule& rule, bool scopedToApp) {
    if (!rule.isExportable() || rule.direction == NetworkDirection::inbound) return false;
    switch (hostExport(rule.host).kind) {
        case HostExport::Case::unsupported: return false;
        case HostExport::Case::token: return true;
        case HostExport::Case::anyHost:
            // Outside an application, a rule for every host, port and transport has no token of
            // its own to write. Within one, the process token still limits the line.
            return scopedToApp || rule.port.kind != PortMatcher::Case::any || rule.transport != NetworkProtocol::any;
    }
    return false;
}

bool isExactlyExpressible(const HostMatcher& host) {
    switch (host.kind()) {
        case HostMatcher::Case::domain: {
            const auto& d = *host.as<HostMatcher::Domain>();
            // hostExport ignores this flag and would still write a token, so an allow list has to
            // turn such names away here.
            return !d.name.isWildcardParent && isWritableValue(d.name.name);
        }
        case HostMatcher::Case::address: return true;
        case HostMatcher::Case::range: return isWellFormed(host.as<HostMatcher::Range>()->network);
        case HostMatcher::Case::keyword: {
            const std::string& k = host.as<HostMatcher::Keyword>()->text;
            // Stricter than hostExport, which also writes "Ads" or non-ASCII text; here only a
            // keyword already in lower case passes.
            return isWritableValue(k) && text::isAscii(k) && text::lowercased(k) == k;
        }
        case HostMatcher::Case::any: return true;
        case HostMatcher::Case::localNetwork: return false;
    }
    return false;
}

AllowListExport allowListExport(const EffectiveNetworkPolicy& policy) {
    if (policy.isForcedIsolated || policy.mode.value != NetworkMode::allowListOnly)
        return AllowListExport::notApplicable();
    bool lossy = false;
    std::vector<NetworkRule> admitted;
    for (const auto& entry : policy.whitelist) {
        const NetworkRule& rule = entry.value;
        // Skipped rules admit no outbound traffic, so leaving them out loses nothing.
        if (!rule.isEnabled || rule.direction == NetworkDirection::inbound) continue;
        if (rule.expiresAt || !isExactlyExpressible(rule.host)) {
            // Dropping an admitting rule from the line would block traffic the firewall allows, so
            // the whole list is given up. The loop still goes on, because a later rule that admits
            // everything settles the result.
            lossy = true;
            continue;
        }
        if (hostExport(rule.host).kind == HostExport::Case::anyHost && rule.port.kind == PortMatcher::Case::any &&
            rule.transport == NetworkProtocol::any)
            return AllowListExport::allowsEverything();
        admitted.push_back(rule);
    }
    if (lossy) return AllowListExport::notExportable();
    // An empty list is valid here and means that nothing is admitted.
    return AllowListExport::denyUnless(std::move(admitted));
}

std::string allowListLine(const std::string& process, const std::vector<NetworkRule>& allowed) {
    std::vector<std::string> alternatives;
    alternatives.reserve(allowed.size());
    for (const NetworkRule& rule : allowed) {
        std::vector<std::string> tokens;
        appendRuleTokens(tokens, rule);
        // Every admitted rule is exactly expressible and not "every host, port and transport",
        // so it has at least one token.
        if (!tokens.empty()) alternatives.push_back(combine(tokens));
    }
    // Must run before the count below, since removing duplicates can leave a single alternative,
    // which is written without OR.
    sortUnique(alternatives);

    // The line matches when the process matches, the connection came in by another inbound type
    // than the excepted ones, and no allowed rule fits. With no alternatives the first two
    // conditions stand alone, so everything else from that process is matched.
    std::vector<std::string> parts{process, inboundException()};
    if (alternatives.size() == 1)
        parts.push_back(negationOfOne(alternatives.front()));
    else if (alternatives.size() > 1)
        parts.push_back(negationOfAlternatives(alternatives));
    return combine(parts);
}

ClassicalPayload classicalPayload(const std::vector<NetworkRule>& globalBlacklist, const std::vector<App>& apps,
                                  const std::vector<std::string>& optedOutBundlePaths) {
    ClassicalPayload result;

    std::vector<std::string> exemptions;
    for (const std::string& path : optedOutBundlePaths)
        if (isWritableValue(path)) exemptions.push_back(negationOfOne(processToken(path)));

    for (const NetworkRule& rule : globalBlacklist) {
        if (!isProxyEnforceable(rule, false)) continue;
        std::vector<std::string> tokens;
        appendRuleTokens(tokens, rule);
        // Every global line carries one negation per exempted path, so it does not match
        // connections of those applications.
        tokens.insert(tokens.end(), exemptions.begin(), exemptions.end());
        result.lines.push_back(combine(tokens));
    }

    for (const App& app : apps) {
        // An empty path would name the connections whose process is unknown.
        if (!isWritableValue(app.bundlePath)) {
            result.skippedBundlePaths.push_back(app.bundlePath);
            continue;
        }
        const std::string p = processToken(app.bundlePath);
        if (app.policy.isNetworkBlocked()) {
            // The process token alone matches all of the application's connections, so narrower
            // lines would add nothing.
            result.lines.push_back(p);
            continue;
        }
        for (const auto& entry : app.policy.blacklist) {
            // Global rules are covered by the global lines.
            if (entry.source == PolicySource::global || !isProxyEnforceable(entry.value, true)) continue;
            // The process comes first and guarantees a token even for a rule with no host, port or
            // transport limit.
            std::vector<std::string> tokens{p};
            appendRuleTokens(tokens, entry.value);
            result.lines.push_back(combine(tokens));
        }
        const AllowListExport allowList = allowListExport(app.policy);
        // The other outcomes add no line; blacklist lines written above stay in either case.
        if (allowList.kind == AllowListExport::Case::denyUnless)
            result.lines.push_back(allowListLine(p, allowList.allowed));
    }

    // Makes the lines independent of the order of rules and applications; `skippedBundlePaths`
    // keeps its input order.
    sortUnique(result.lines);
    return result;
}

}  // namespace harrowmet::ProxyRuleCompiler
