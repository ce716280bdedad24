/*
 * Sorts a flow's host into a name or an address, not both, folding raw address bytes into
 * integers.
 */
#include "NetworkFilterKit/Flow/EndpointParser.h"

namespace harrowmet::EndpointParser {

namespace {

IPAddress convert(const std::array<std::uint8_t, 4>& bytes) {
    std::uint32_t value = 0;
    // The first byte ends up most significant: 192, 168, 1, 2 folds to 0xC0A80102.
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return IPAddress(IPv4Address{value});
}

IPAddress convert(const std::array<std::uint8_t, 16>& bytes) {
    // ::ffff:a.b.c.d is an IPv4 peer reached through an IPv6 socket.
    bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
    // The ten leading bytes must be zero as well; one that is not keeps the address IPv6.
    for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
    if (mapped) return convert(std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]});
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | bytes[i];
    return IPAddress(IPv6Address{high, low});
}

}  // namespace

Parsed parse(const FlowEndpoint& endpoint) {
    Parsed parsed;
    if (endpoint.port != 0) parsed.port = endpoint.port;
    if (const auto* name = std::get_if<std::string>(&endpoint.host)) {
        if (auto address = IPAddress::parse(*name)) parsed.address = *address;
        else if (!name->empty()) parsed.host = *name;
    } else if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&endpoint.host)) {
        parsed.address = convert(*v4);
    } else if (const auto* v6 = std::get_if<std::array<std::uint8_t, 16>>(&endpoint.host)) {
        parsed.address = convert(*v6);
    }
    return parsed;
}

}  // namespace harrowmet::EndpointParser
