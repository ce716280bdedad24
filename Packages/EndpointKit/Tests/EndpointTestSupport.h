/*
 * Builds process identities for tests from a pid and an executable path, with code identifiers
 * absent and pid 1 as parent unless the caller passes them.
 */
#pragma once

#include <optional>
#include <string>

#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet::testing {

/// A process with the given executable and, optionally, its code identifiers.
inline ProcessIdentity process(std::int32_t pid, const std::string& executable,
                               std::optional<std::string> bundleIdentifier = std::nullopt,
                               std::optional<std::string> signingIdentifier = std::nullopt,
                               std::optional<std::string> teamIdentifier = std::nullopt, std::int32_t parent = 1) {
    // The parent pid moves from last parameter to second argument; swapping the two pids would
    // still compile. The tenth argument, empty here, is the responsible process's pid.
    return ProcessIdentity(pid, parent, FilePath(executable), std::move(bundleIdentifier), std::move(signingIdentifier),
                           std::move(teamIdentifier), false, CodeIdentity::unknown, std::nullopt, std::nullopt,
                           std::nullopt);
}

}  // namespace harrowmet::testing
