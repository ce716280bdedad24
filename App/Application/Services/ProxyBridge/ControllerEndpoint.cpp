/*
 * Turns the text of a controller endpoint into a loopback host and port, and such a pair back into
 * URL text. The parser and the form check both split at the last colon, so the colons of a
 * bracketed IPv6 address stay with the host. The form check looks at nothing but the port after
 * that, so it passes hosts and a port 0 that the parser turns down. Accepted hosts are stored in
 * one spelling, which the URL builders then use as it is.
 */
#include "Application/Services/ProxyBridge/ControllerEndpoint.h"

#include <algorithm>
#include <cctype>

#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"
#include "FirewallCore/Network/IPAddress.h"

namespace harrowmet {

std::string ControllerEndpoint::hostForURL() const {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string ControllerEndpoint::baseURL() const {
    return "http://" + hostForURL() + ":" + std::to_string(port) + "/";
}

bool hasEndpointForm(std::string_view endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return FlexiblePort::parseText(endpoint.substr(colon + 1)).has_value();
}

std::optional<ControllerEndpoint> ControllerEndpoint::parse(std::string_view endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view portText = endpoint.substr(colon + 1);
    if (portText.starts_with('-')) return std::nullopt;
    const std::optional<std::uint16_t> port = FlexiblePort::parseText(portText);
    if (!port || *port == 0) return std::nullopt;
    std::string_view host = endpoint.substr(0, colon);

    ControllerEndpoint out;
    out.port = *port;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string_view inner = host.substr(1, host.size() - 2);
        // Digits, hex letters and colons only: no zone, no embedded spaces.
        if (!std::all_of(inner.begin(), inner.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; }))
            return std::nullopt;
        const std::optional<IPv6Address> v6 = IPv6Address::parse(inner);
        // The parsed value is compared, not the text, so "[0:0:0:0:0:0:0:1]" passes as well and is
        // stored as "::1".
        if (!v6 || !(v6->high == 0 && v6->low == 1)) return std::nullopt;
        out.host = "::1";
        return out;
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") {
        out.host = "localhost";
        return out;
    }
    if (lower == "0.0.0.0") {
        out.host = "127.0.0.1";
        return out;
    }
    const std::optional<IPv4Address> v4 = IPv4Address::parse(host);
    if (!v4 || (v4->rawValue >> 24) != 127) return std::nullopt;
    out.host = v4->description();
    return out;
}

}  // namespace harrowmet
