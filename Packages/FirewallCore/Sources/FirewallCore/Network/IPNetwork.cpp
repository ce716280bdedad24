/*
 * Builds, reads, prints and tests CIDR networks on top of two mask functions. `make` clears the
 * host bits and `parse` ends in `make`, so `contains` can compare masked words directly. JSON
 * decoding bypasses `make`, which is why `contains` checks the prefix width again.
 */
#include "FirewallCore/Network/IPNetwork.h"

#include "FirewallCore/Network/NetworkText.h"

namespace harrowmet {

// Shifting by the full width is undefined, so both ends are spelled out.
std::uint32_t ipv4Mask(unsigned prefixLength) {
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return ~std::uint32_t{0};
    // A prefix of 24 shifts by 8 and gives 0xffffff00.
    return ~std::uint32_t{0} << (32 - prefixLength);
}

std::pair<std::uint64_t, std::uint64_t> ipv6Mask(unsigned prefixLength) {
    constexpr std::uint64_t ones = ~std::uint64_t{0};
    if (prefixLength == 0) return {0, 0};
    if (prefixLength < 64) return {ones << (64 - prefixLength), 0};
    // 64 needs its own case, because the next formula would still be right but the one above would
    // shift by 64.
    if (prefixLength == 64) return {ones, 0};
    if (prefixLength < 128) return {ones, ones << (128 - prefixLength)};
    return {ones, ones};
}

std::optional<IPNetwork> IPNetwork::make(const IPAddress& address, std::uint8_t prefixLength) {
    if (address.isIPv4()) {
        if (prefixLength > 32) return std::nullopt;
        return IPNetwork(IPv4Address{address.v4().rawValue & ipv4Mask(prefixLength)}, prefixLength);
    }
    if (prefixLength > 128) return std::nullopt;
    const auto [mh, ml] = ipv6Mask(prefixLength);
    const IPv6Address a = address.v6();
    return IPNetwork(IPv6Address{a.high & mh, a.low & ml}, prefixLength);
}

std::optional<IPNetwork> IPNetwork::parse(std::string_view cidr) {
    cidr = trimmingWhitespace(cidr);
    const auto slash = cidr.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view prefixText = cidr.substr(slash + 1);
    if (!isAllASCIIDigits(prefixText)) return std::nullopt;
    unsigned prefix = 0;
    for (char c : prefixText) {
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        // The bound makes the later cast to eight bits lossless; 33 to 255 go on to `make`, which
        // knows the family's limit.
        if (prefix > 255) return std::nullopt;  // also keeps long digit strings from overflowing
    }
    const auto address = IPAddress::parse(cidr.substr(0, slash));
    if (!address) return std::nullopt;
    return make(*address, static_cast<std::uint8_t>(prefix));
}

bool IPNetwork::contains(const IPAddress& other) const {
    if (other.kind() != address.kind()) return false;
    if (address.isIPv4()) {
        if (prefixLength > 32) return false;
        // Only the other address is masked; the stored one is expected to have its host bits clear
        // already.
        return (other.v4().rawValue & ipv4Mask(prefixLength)) == address.v4().rawValue;
    }
    if (prefixLength > 128) return false;
    const auto [mh, ml] = ipv6Mask(prefixLength);
    const IPv6Address a = other.v6();
    const IPv6Address n = address.v6();
    return (a.high & mh) == n.high && (a.low & ml) == n.low;
}

std::string IPNetwork::description() const { return address.description() + "/" + std::to_string(prefixLength); }

Json JsonCodec<IPNetwork>::encode(const IPNetwork& v, JsonChannel channel) {
    Json out = Json::object();
    out["address"] = JsonCodec<IPAddress>::encode(v.address, channel);
    out["prefixLength"] = v.prefixLength;
    return out;
}

IPNetwork JsonCodec<IPNetwork>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const IPAddress address = json::codedField<IPAddress>(j, "address", channel);
    const auto prefixLength = json::integerField<std::uint8_t>(j, "prefixLength");
    // Uses the constructor rather than `make`, so a stored value is neither refused nor altered
    // here.
    return IPNetwork(address, prefixLength);
}

}  // namespace harrowmet
