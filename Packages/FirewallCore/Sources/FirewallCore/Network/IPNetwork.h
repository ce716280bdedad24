#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The mask of the top `prefixLength` bits; 0 gives no bits, 32 (or more) all of them.
std::uint32_t ipv4Mask(unsigned prefixLength);
/// (high, low) words of the mask of the top `prefixLength` of 128 bits.
std::pair<std::uint64_t, std::uint64_t> ipv6Mask(unsigned prefixLength);

/// A CIDR network. Values from `make` and `parse` have a prefix within the family's width and
/// no bits set after the prefix; values read from JSON are taken as stored.
struct IPNetwork {
    IPNetwork(IPAddress address, std::uint8_t prefixLength) : address(address), prefixLength(prefixLength) {}

    IPAddress address;
    std::uint8_t prefixLength;

    /// Nothing when the prefix exceeds 32 (IPv4) or 128 (IPv6); otherwise clears the host bits.
    static std::optional<IPNetwork> make(const IPAddress& address, std::uint8_t prefixLength);
    /// "address/prefix" with surrounding white space allowed; host bits are cleared.
    static std::optional<IPNetwork> parse(std::string_view cidr);

    /// Same family and the masked address equals the network address. A prefix beyond the
    /// family's width (only possible from JSON) contains nothing.
    bool contains(const IPAddress& address) const;
    std::string description() const;

    friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
};

template <>
struct JsonCodec<IPNetwork> {
    static Json encode(const IPNetwork& v, JsonChannel);
    static IPNetwork decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::IPNetwork> {
    std::size_t operator()(const harrowmet::IPNetwork& n) const noexcept {
        return harrowmet::hashValues(n.address, n.prefixLength);
    }
};
