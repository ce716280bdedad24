#pragma once

// Where the proxy core's controller listens. The bridge only ever talks to a controller on this
// machine: the secret it sends would otherwise cross the network, and a remote "controller" could
// feed it anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

struct ControllerEndpoint {
    /// "127.0.0.1", "::1" (without brackets) or "localhost" (lower case).
    std::string host;
    std::uint16_t port = 0;

    /// "http://127.0.0.1:9090/", "http://[::1]:9090/".
    std::string baseURL() const;
    /// The host as a URL or a Host header writes it ("[::1]").
    std::string hostForURL() const;

    /// host:port where the host is an IPv4 address in 127.0.0.0/8 (four plain decimal parts),
    /// "[::1]" (any spelling of that address), or "localhost" in any letter case; the port is
    /// decimal with an optional leading "+", 1 to 65535. "0.0.0.0" (a core listening everywhere) is
    /// reached as 127.0.0.1. Anything else gives none.
    static std::optional<ControllerEndpoint> parse(std::string_view endpoint);

    friend bool operator==(const ControllerEndpoint&, const ControllerEndpoint&) = default;
};

/// The settings' own form check of an endpoint typed by the user: a ":" that is not first, then a
/// decimal number 0-65535 with an optional sign.
bool hasEndpointForm(std::string_view endpoint);

}  // namespace harrowmet
