/*
 * Looks at one proxied connection from two sides: event() records what the controller did with it,
 * isBlocked() says whether the given policies call for stopping it. Both take REJECT in the chains
 * as the controller's refusal and pass over connections of type "Inner". Nothing is kept between
 * calls. In isBlocked() the order of the tests is itself the policy: the governing app's rules,
 * then the opt-outs, then the global blacklist, and the first test that decides ends the matter.
 */
#include "Application/Services/ProxyBridge/ProxyConnectionMapper.h"

#include <algorithm>
#include <cctype>

namespace harrowmet::ProxyConnectionMapper {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::toupper() is undefined for negative values, which bytes
    // of non-ASCII text can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// A match anywhere in the text and in any case: "REJECT-DROP" counts, and so does a group called
// "my-reject".
bool mentionsReject(std::string_view text) { return upper(text).find("REJECT") != std::string::npos; }

bool chainsReject(const ProxyConnection& c) {
    if (!c.chains) return false;
    return std::any_of(c.chains->begin(), c.chains->end(), [](const std::string& e) { return mentionsReject(e); });
}

// Treats an absent text and an empty one alike. The pointer leads into the connection and is good
// only as long as that lives.
const std::string* nonEmpty(const std::optional<std::string>& text) { return text && !text->empty() ? &*text : nullptr; }

}  // namespace

std::optional<ActivityEvent> event(const ProxyConnection& connection, Date date, const Attribute& attribution) {
    const auto& m = connection.metadata;
    if (m.type && *m.type == "Inner") return std::nullopt;
    const std::string* executable = nonEmpty(m.processPath);
    const std::string* processName = nonEmpty(m.process);
    std::optional<Attribution> attributed;
    if (executable && attribution) attributed = attribution(*executable);

    std::string target = "?";
    if (const std::string* host = nonEmpty(m.host))
        target = *host;
    else if (m.destinationIP)
        target = *m.destinationIP;

    bool blocked = chainsReject(connection);
    // The rule's own text is a second sign of refusal, asked only when the chains show none.
    if (!blocked && connection.rule) blocked = mentionsReject(*connection.rule);

    // The best name available wins: the attribution, then the program's path, then the process
    // name. An attribution that finds nothing falls back to the path.
    std::string subject = "?";
    std::optional<std::string> team;
    if (attributed) {
        subject = attributed->first;
        team = attributed->second;
    } else if (executable) {
        subject = *executable;
    } else if (processName) {
        subject = *processName;
    }
    std::optional<std::uint16_t> port;
    // A port that was sent but could not be read ends up empty here, just like one that was not
    // sent.
    if (m.destinationPort) port = m.destinationPort->value;
    return ActivityEvent(date, ActivityEvent::Kind::network, std::move(subject), std::move(team), std::nullopt,
                         std::move(target), port, std::nullopt,
                         blocked ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed,
                         PolicySource::external, NetworkDirection::outbound, 1, false, std::nullopt, std::nullopt, {});
}

IPAddress unmappingIPv4(const IPAddress& address) {
    if (!address.isIPv6()) return address;
    const IPv6Address v6 = address.v6();
    // An IPv4-mapped address has 64 zero bits, then 0x0000FFFF, then the IPv4 address. A low half
    // of 0x0000FFFF0A000001 gives 0xFFFF when shifted and leaves 0x0A000001, written out as
    // 10.0.0.1.
    if (v6.high != 0 || (v6.low >> 32) != 0xFFFFu) return address;
    const auto v4 = static_cast<std::uint32_t>(v6.low & 0xFFFFFFFFu);
    const std::string dotted = std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." +
                               std::to_string((v4 >> 8) & 0xFF) + "." + std::to_string(v4 & 0xFF);
    if (std::optional<IPAddress> parsed = IPAddress::parse(dotted)) return *parsed;
    return address;
}

bool isBlocked(const ProxyConnection& connection, const ProxyEnforcementInput& input, const std::function<Date()>& now) {
    // Already refused by the controller, so there is nothing left to stop.
    if (chainsReject(connection)) return false;
    const auto& m = connection.metadata;
    if (m.type && *m.type == "Inner") return false;

    NetworkAccessRequest request;
    // The sniffed name goes before the stated host; the request carries only one of them.
    if (const std::string* sniffed = nonEmpty(m.sniffHost))
        request.remoteDomain = *sniffed;
    else if (const std::string* host = nonEmpty(m.host))
        request.remoteDomain = *host;
    if (const std::string* ip = nonEmpty(m.destinationIP)) request.remoteAddress = IPAddress::parse(*ip);
    if (m.destinationPort) request.remotePort = m.destinationPort->value;
    // Anything but UDP is judged as TCP, a missing network included.
    request.transport = m.network && upper(*m.network) == "UDP" ? NetworkProtocol::udp : NetworkProtocol::tcp;
    request.direction = NetworkDirection::outbound;
    request.isNameResolution = false;

    if (const std::string* executable = nonEmpty(m.processPath)) {
        const ProxyRuleCompiler::App* governing = nullptr;
        // The first app whose bundle path fits governs, so the order of input.apps decides where
        // paths overlap.
        for (const auto& app : input.apps) {
            if (ProxyRuleCompiler::isSafeToken(app.bundlePath) &&
                ProxyRuleCompiler::processPath(*executable, app.bundlePath)) {
                governing = &app;
                break;
            }
        }
        if (governing) {
            const EffectiveNetworkPolicy& policy = governing->policy;
            if (policy.isForcedIsolated || policy.mode.value == NetworkMode::blockAll) return true;
            for (const auto& sourced : policy.blacklist) {
                // Global entries wait for the last loop, after the opt-outs; judged here, they
                // would block an app that has opted out of them.
                if (sourced.source == PolicySource::global) continue;
                if (ProxyRuleCompiler::isProxyEnforceable(sourced.value, true) && sourced.value.matches(request, now()))
                    return true;
            }
            const ProxyRuleCompiler::AllowListExport exported = ProxyRuleCompiler::allowListExport(policy);
            if (exported.kind == ProxyRuleCompiler::AllowListExport::Case::denyUnless) {
                // For these inbound types only the allow list is passed over; the opt-outs and the
                // global blacklist below still apply.
                const bool judgedByFilter =
                    m.type && std::any_of(ProxyRuleCompiler::filterJudgedInboundTypes.begin(),
                                          ProxyRuleCompiler::filterJudgedInboundTypes.end(),
                                          [&](std::string_view t) { return equalsIgnoringCase(*m.type, t); });
                if (!judgedByFilter) {
                    if (exported.allowed.empty()) return true;
                    // A second form of the request with a mapped address turned into plain IPv4,
                    // so that an allow rule written for either form admits the connection.
                    std::optional<NetworkAccessRequest> unmapped;
                    if (request.remoteAddress) {
                        unmapped = request;
                        unmapped->remoteAddress = unmappingIPv4(*request.remoteAddress);
                    }
                    bool admitted = false;
                    for (const NetworkRule& rule : exported.allowed) {
                        if (rule.matches(request, now()) || (unmapped && rule.matches(*unmapped, now()))) {
                            admitted = true;
                            break;
                        }
                    }
                    // Being admitted does not end the matter: the global blacklist can still block
                    // the connection.
                    if (!admitted) return true;
                }
            }
        }
        // An opt-out lifts only the global blacklist, as the app's own policy has been applied by
        // now.
        for (const std::string& optedOut : input.optedOutBundlePaths)
            if (ProxyRuleCompiler::processPath(*executable, optedOut)) return false;
    }
    // Connections without a process path come straight here, so the global rules hold for unknown
    // programs too.
    for (const NetworkRule& rule : input.globalBlacklist)
        if (ProxyRuleCompiler::isProxyEnforceable(rule, false) && rule.matches(request, now())) return true;
    return false;
}

}  // namespace harrowmet::ProxyConnectionMapper
