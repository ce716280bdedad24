#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FirewallCore/Network/IPAddress.h"
#include "NetworkFilterKit/Flow/FilterFlow.h"

namespace harrowmet {

/// The remote endpoint of a flow as a host name or an address, and a port.
namespace EndpointParser {

struct Parsed {
    std::optional<std::string> host;
    std::optional<IPAddress> address;
    std::optional<std::uint16_t> port;

    friend bool operator==(const Parsed&, const Parsed&) = default;
};

/// Port 0 gives no port. A host name written as an address becomes that address; an IPv4-mapped IPv6
/// address becomes the IPv4 address.
Parsed parse(const FlowEndpoint& endpoint);

}  // namespace EndpointParser

}  // namespace harrowmet
