/*
 * Turns short literals into the matcher, rule and request values that network tests feed in, so a
 * case fits on one line. The parsing helpers dereference their result unchecked, so they need text
 * that parses; malformed values must be built from the underlying types instead.
 */
#pragma once

// Small builders shared by the network tests.

#include <optional>
#include <string>
#include <string_view>

#include "File/CodingTestSupport.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet::testing {

inline IPAddress ip(std::string_view text) { return *IPAddress::parse(text); }
inline IPNetwork cidr(std::string_view text) { return *IPNetwork::parse(text); }
inline HostMatcher host(std::string_view userInput) { return *HostMatcher::fromUserInput(userInput); }
// The false flag leaves subdomains out: the proxy tests expect DOMAIN,b.c from this and
// DOMAIN-SUFFIX,b.c from host("b.c").
inline HostMatcher domainOnly(std::string_view name) { return HostMatcher::domain(*DomainName::parse(name), false); }

inline NetworkRule rule(std::uint8_t id, HostMatcher h, PortMatcher port = PortMatcher::any(),
                        NetworkProtocol transport = NetworkProtocol::any,
                        NetworkDirection direction = NetworkDirection::any) {
    return NetworkRule(uuid(id), std::move(h), port, transport, direction);
}

// The address text is parsed only when given, so the default sets no remoteAddress.
inline NetworkAccessRequest request(std::optional<std::string> domain, std::optional<std::string_view> address = {},
                                    std::optional<std::uint16_t> port = 443,
                                    NetworkProtocol transport = NetworkProtocol::tcp,
                                    NetworkDirection direction = NetworkDirection::outbound,
                                    bool isNameResolution = false) {
    NetworkAccessRequest r;
    r.remoteDomain = std::move(domain);
    if (address) r.remoteAddress = ip(*address);
    r.remotePort = port;
    r.transport = transport;
    r.direction = direction;
    r.isNameResolution = isNameResolution;
    return r;
}

}  // namespace harrowmet::testing
