#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "SharedModels/Asks/AskKind.h"

namespace harrowmet {

/// One ask from a service: a network connection, a program launch or a file access. The kind says
/// which fields are filled; transport and direction are `any` for launch and file asks.
struct AskRequest {
    /// The application asked about (for a network ask the process's bundle identifier, else its
    /// executable path; for a launch the launching application; for a file access the governing
    /// application, else the process's signing identifier).
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> remoteDomain;
    std::optional<std::string> remoteAddress;
    std::optional<std::uint16_t> remotePort;
    NetworkProtocol transport;
    NetworkDirection direction;
    /// When absent, resolvedKind() gives the kind.
    std::optional<AskKind> kind;
    /// The program launched; for a file access without governing application, the accessing executable.
    std::optional<std::string> childDescription;
    /// The path of the rule asked about, and whether that rule covers its subpaths.
    std::optional<std::string> filePath;
    std::optional<bool> fileIncludesSubpaths;
    /// The path actually accessed.
    std::optional<std::string> accessedPath;
    std::optional<FileOperationSet> fileOperations;

    AskRequest(std::optional<std::string> bundleIdentifier, std::optional<std::string> teamIdentifier,
               std::optional<std::string> remoteDomain, std::optional<std::string> remoteAddress,
               std::optional<std::uint16_t> remotePort, NetworkProtocol transport, NetworkDirection direction,
               std::optional<AskKind> kind, std::optional<std::string> childDescription,
               std::optional<std::string> filePath, std::optional<bool> fileIncludesSubpaths,
               std::optional<std::string> accessedPath, std::optional<FileOperationSet> fileOperations)
        : bundleIdentifier(std::move(bundleIdentifier)),
          teamIdentifier(std::move(teamIdentifier)),
          remoteDomain(std::move(remoteDomain)),
          remoteAddress(std::move(remoteAddress)),
          remotePort(remotePort),
          transport(transport),
          direction(direction),
          kind(kind),
          childDescription(std::move(childDescription)),
          filePath(std::move(filePath)),
          fileIncludesSubpaths(fileIncludesSubpaths),
          accessedPath(std::move(accessedPath)),
          fileOperations(fileOperations) {}

    /// `kind` when present; else network when a remote domain or address is present (even empty),
    /// else processLaunch. A request without kind never resolves to fileAccess.
    AskKind resolvedKind() const;

    friend bool operator==(const AskRequest&, const AskRequest&) = default;
};

/// Keys are the field names; absent fields are left out, a missing or null key reads as absent.
/// "transport" and "direction" are required; an unknown "kind" text refuses the whole request.
/// Texts must be valid UTF-8 to be sent (xpc::encodePayload throws otherwise).
template <>
struct JsonCodec<AskRequest> {
    static Json encode(const AskRequest& v, JsonChannel channel);
    static AskRequest decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AskRequest> {
    std::size_t operator()(const harrowmet::AskRequest& r) const noexcept;
};
