#pragma once

// Rule lines for a local mihomo proxy core (classical rule syntax, no target policy), so that
// block rules also hold for connections made through that proxy. Another program parses these
// lines: a value that could break out of its field (a comma, a parenthesis, a quote, a line
// break) is never written; what cannot be written safely or exactly is left out, not escaped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet::ProxyRuleCompiler {

/// One application: its bundle directory (or single executable) and its effective policy.
struct App {
    std::string bundlePath;
    EffectiveNetworkPolicy policy;

    App(std::string bundlePath, EffectiveNetworkPolicy policy)
        : bundlePath(std::move(bundlePath)), policy(std::move(policy)) {}

    friend bool operator==(const App&, const App&) = default;
};

/// How an application's allow list carries into the proxy.
struct AllowListExport {
    enum class Case : std::uint8_t { notApplicable, allowsEverything, notExportable, denyUnless };

    Case kind;
    /// The rules to admit; `denyUnless` only.
    std::vector<NetworkRule> allowed;

    static AllowListExport notApplicable() { return {Case::notApplicable, {}}; }
    static AllowListExport allowsEverything() { return {Case::allowsEverything, {}}; }
    static AllowListExport notExportable() { return {Case::notExportable, {}}; }
    static AllowListExport denyUnless(std::vector<NetworkRule> rules) { return {Case::denyUnless, std::move(rules)}; }

    friend bool operator==(const AllowListExport&, const AllowListExport&) = default;
};

/// What a host matcher becomes in a line.
struct HostExport {
    enum class Case : std::uint8_t { token, anyHost, unsupported };
    Case kind;
    std::string token;  // `token` only

    friend bool operator==(const HostExport&, const HostExport&) = default;
};

/// The payload lines and what had to be left out.
struct ClassicalPayload {
    /// De-duplicated, sorted ascending.
    std::vector<std::string> lines;
    /// Bundle paths of applications that got no line because their path is empty or not a safe
    /// token, in input order: the caller must not take such an application as covered by the proxy.
    std::vector<std::string> skippedBundlePaths;

    friend bool operator==(const ClassicalPayload&, const ClassicalPayload&) = default;
};

/// The proxy inbound types whose connections the network filter judges itself.
inline constexpr std::array<std::string_view, 2> filterJudgedInboundTypes = {"TUN", "REDIR"};

ClassicalPayload classicalPayload(const std::vector<NetworkRule>& globalBlacklist, const std::vector<App>& apps,
                                  const std::vector<std::string>& optedOutBundlePaths);

/// False when the text holds a comma, "(", ")", "'", a control character (C0 including NUL, tab,
/// line feed and carriage return; DEL; C1 including U+0085), a line or paragraph separator
/// (U+2028, U+2029), or is not valid UTF-8: any of them can end a field or a line, or make the
/// proxy refuse the whole rule file. The empty text is safe; spaces are (paths hold them).
bool isSafeToken(std::string_view s);
bool isProxyEnforceable(const NetworkRule& rule, bool scopedToApp);
AllowListExport allowListExport(const EffectiveNetworkPolicy& policy);
/// Inside a ".app" bundle directory (not the directory itself), or exactly the executable path.
bool processPath(std::string_view path, std::string_view isGovernedBy);

// The pieces of a line; exposed for the proxy bridge's live judgement and for tests.
HostExport hostExport(const HostMatcher& host);
std::optional<std::string> hostTokens(const HostMatcher& host);
std::optional<std::string> portTokens(const PortMatcher& port);
std::optional<std::string> transportTokens(NetworkProtocol transport);
/// One token unchanged; several as "AND,((a),(b),...)".
std::string combine(const std::vector<std::string>& tokens);
std::string processToken(std::string_view forPath);
bool isBundleDirectory(std::string_view path);
bool isExactlyExpressible(const HostMatcher& host);
std::string allowListLine(const std::string& process, const std::vector<NetworkRule>& allowed);

}  // namespace harrowmet::ProxyRuleCompiler

template <>
struct std::hash<harrowmet::ProxyRuleCompiler::App> {
    std::size_t operator()(const harrowmet::ProxyRuleCompiler::App& a) const noexcept {
        return harrowmet::hashValues(a.bundlePath, a.policy);
    }
};
template <>
struct std::hash<harrowmet::ProxyRuleCompiler::AllowListExport> {
    std::size_t operator()(const harrowmet::ProxyRuleCompiler::AllowListExport& e) const noexcept {
        std::size_t seed = harrowmet::hashValues(static_cast<int>(e.kind));
        if (e.kind == harrowmet::ProxyRuleCompiler::AllowListExport::Case::denyUnless)
            for (const auto& r : e.allowed) harrowmet::hashCombine(seed, r);
        return seed;
    }
};
