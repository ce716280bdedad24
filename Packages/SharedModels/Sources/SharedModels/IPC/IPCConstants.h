#pragma once

// Names the application and both services must agree on: identifiers, service names and where a
// service's socket lives. Services listen on Unix sockets named after their service name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet::IPCConstants {

inline constexpr std::string_view appGroup = "group.com.qemtor.harrowmet";
inline constexpr std::string_view mainAppBundleIdentifier = "com.qemtor.harrowmet";
inline constexpr std::string_view filterExtensionBundleIdentifier = "com.qemtor.harrowmet.network";
inline constexpr std::string_view endpointExtensionBundleIdentifier = "com.qemtor.harrowmet.endpointsecurity";
inline constexpr std::string_view endpointMachServiceName = "group.com.qemtor.harrowmet.endpointsecurity";
inline constexpr std::string_view legacyFilterMachServiceName = "group.com.qemtor.harrowmet.network";

/// The one-way message a service offers an application it refuses because protection on this machine
/// belongs to another user, just before it closes the connection.
inline constexpr std::string_view protectionOwnedByAnotherUserNotice = "protectionBelongsToAnotherUser";

/// Where the services' sockets live.
inline constexpr std::string_view socketDirectory = "/run/harrowmet";

/// The network service's name for one build: the legacy name, ".", then the build text as given.
/// The result is not checked here; socketPath() and the candidate list check it.
std::string filterMachServiceName(std::string_view build);

/// The service name that the network service's information dictionary declares under
/// "NetworkExtension" / "NEMachServiceName"; none when the dictionary is missing, the value is not a
/// dictionary/text, the text is empty, or the name cannot name a socket (logged).
std::optional<std::string> declaredFilterMachServiceName(const std::optional<Json>& info);

/// The names to try, in order, when connecting to the network service: the declared name, the
/// name of the last activated build, the legacy name; each once, empty ones left out. A name that
/// cannot name a socket is skipped and logged. Always holds the legacy name.
std::vector<std::string> filterMachServiceCandidates(const std::optional<std::string>& bundledDeclared,
                                                     const std::optional<std::string>& activatedBuild);

/// Longest service name whose socket path still fits a Unix socket address under socketDirectory.
std::size_t maximumServiceNameLength();

/// A service name turns into a file name: only [A-Za-z0-9._-], not empty, never "." or "..", and
/// short enough for a socket address. Anything else could leave the socket folder or fail to bind.
bool isValidServiceName(std::string_view name);

/// "<directory>/<name>.sock"; none when the name is not valid. Tests pass their own folder.
std::optional<std::string> socketPath(std::string_view serviceName, std::string_view directory = socketDirectory);

}  // namespace harrowmet::IPCConstants
