#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

/// One connection or name lookup to be judged. It never leaves the program that built it.
struct NetworkAccessRequest {
    std::optional<std::string> remoteDomain;
    std::optional<IPAddress> remoteAddress;
    std::optional<std::uint16_t> remotePort;
    NetworkProtocol transport = NetworkProtocol::any;
    NetworkDirection direction = NetworkDirection::outbound;
    /// A name-resolution query for `remoteDomain`.
    bool isNameResolution = false;

    /// Every field; the domains are equal when canonically equivalent (precomposed "é" and "e" with a
    /// combining accent), as texts are everywhere, and the hash agrees.
    friend bool operator==(const NetworkAccessRequest& a, const NetworkAccessRequest& b);
    std::size_t hash() const noexcept;
};

/// A request with its host name normalised at most once, however many matchers look at it:
/// a decision walks whole rule lists and must not redo the Unicode work per rule.
class PreparedNetworkRequest {
public:
    explicit PreparedNetworkRequest(const NetworkAccessRequest& request) : request_(request) {}
    PreparedNetworkRequest(const PreparedNetworkRequest&) = delete;
    PreparedNetworkRequest& operator=(const PreparedNetworkRequest&) = delete;

    const NetworkAccessRequest& request() const { return request_; }
    /// `DomainName::normalize` of the remote domain, or null without one.
    const std::string* normalizedDomain() const;

private:
    const NetworkAccessRequest& request_;
    mutable std::optional<std::string> normalized_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::NetworkAccessRequest> {
    std::size_t operator()(const harrowmet::NetworkAccessRequest& r) const noexcept { return r.hash(); }
};
