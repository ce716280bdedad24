#pragma once

// Who listens on a loopback port, as the kernel's socket tables say. The controller secret is a key to
// the user's proxy core: it goes only to a listener of the same user, never to whatever another user
// has bound to the port while the core is down.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harrowmet::ListenerOwner {

/// The owners of the TCP sockets listening on `port` that a connection to `address` (an IPv4 or IPv6
/// address in text) can reach: those bound to the address itself or to a wildcard address. None when
/// the kernel's tables cannot be read or the address does not parse.
std::optional<std::vector<uid_t>> owners(const std::string& address, std::uint16_t port);

/// Whether a listener reachable at address:port exists and every one of them belongs to `uid`.
bool isOwnedBy(const std::string& address, std::uint16_t port, uid_t uid);

}  // namespace harrowmet::ListenerOwner
