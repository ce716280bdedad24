#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// One network rule; its identity in lists is its `id`.
struct NetworkRule {
    Uuid id;
    HostMatcher host;
    PortMatcher port;
    NetworkProtocol transport;
    NetworkDirection direction;
    std::optional<std::string> note;
    bool isEnabled = true;
    /// Temporary rules stop applying at this instant; absent for a permanent rule.
    std::optional<Date> expiresAt;

    NetworkRule(Uuid id, HostMatcher host, PortMatcher port, NetworkProtocol transport, NetworkDirection direction,
                std::optional<std::string> note = std::nullopt, bool isEnabled = true,
                std::optional<Date> expiresAt = std::nullopt)
        : id(id),
          host(std::move(host)),
          port(port),
          transport(transport),
          direction(direction),
          note(std::move(note)),
          isEnabled(isEnabled),
          expiresAt(expiresAt) {}

    /// At the expiry instant itself the rule has already expired.
    bool isExpired(Date at) const { return expiresAt && *expiresAt <= at; }
    bool isActive(Date at) const { return isEnabled && !isExpired(at); }
    /// Enabled and permanent: the only rules the proxy export writes.
    bool isExportable() const { return isEnabled && !expiresAt; }

    /// Activity, transport, direction and port first; the host test last.
    bool matches(const NetworkAccessRequest& request, Date at) const;
    bool matches(const PreparedNetworkRequest& request, Date at) const;

    /// Notes compare as canonically equivalent texts; an absent note differs from an empty one.
    friend bool operator==(const NetworkRule& a, const NetworkRule& b);
};

/// Keys "id", "host", "port", "transport", "direction", "note" (when present), "isEnabled"
/// (missing or null: true), "expiresAt" (when present; the channel's date form).
template <>
struct JsonCodec<NetworkRule> {
    static Json encode(const NetworkRule& v, JsonChannel channel);
    static NetworkRule decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::NetworkRule> {
    std::size_t operator()(const harrowmet::NetworkRule& r) const noexcept;
};
