#pragma once

#include "Platform/XPC/XPCError.h"

#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// Where services listen: "<folder>/<service-name>.sock".
namespace XPCSocketPath {

/// The folder of the installed services: root-owned, 0755, so only root can place or replace a socket.
inline constexpr std::string_view defaultFolder = "/run/harrowmet";

/// Names travel into file names: only [A-Za-z0-9._-], not empty, no "." or "..", at most 100 bytes.
bool isValidServiceName(std::string_view serviceName);

/// The socket path of `serviceName` in `folder`, or none for an invalid name or a path too long for a
/// Unix socket address.
std::optional<std::string> path(std::string_view folder, std::string_view serviceName);

/// Makes `folder` ready for listening: creates it (0755) when missing, then requires a real folder (not a
/// link) owned by the effective user and writable by nobody else, so no other user can plant or swap a
/// socket in it. Production passes `defaultFolder` as root; tests a private temporary folder.
std::optional<XPCError> prepareFolder(const std::string& folder);

}  // namespace XPCSocketPath

}  // namespace harrowmet
