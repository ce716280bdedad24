#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Enforcement/ExtensionStatus.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace harrowmet {

/// The pure rules by which the extension manager turns request answers into statuses and decides on
/// replacing or activating a service build. Usable from any thread.
namespace SystemExtensionOutcome {

enum class Replacement { replace, keep, versionMismatch };
enum class Order { ascending = -1, same = 0, descending = 1 };

/// Orders two dotted build numbers: pieces split at ".", empty pieces dropped, each read as a signed
/// 64-bit decimal (anything else, or out of range, counts 0), missing positions count 0.
Order compare(std::string_view a, std::string_view b);

Replacement replacement(std::string_view existingVersion, std::string_view bundledVersion, ExtensionKind kind,
                        bool existingIsRunning);

/// 1 gives requiresReboot; every other result installed.
ExtensionStatus statusForResult(std::int64_t result);
ExtensionStatus statusForError(const SystemExtensionError& error);
/// As statusForError, except that a cancellation keeps a version mismatch.
ExtensionStatus statusForError(const SystemExtensionError& error, const ExtensionStatus& current);

bool needsActivationForBundledBuild(const std::optional<std::string>& activatedBuild, std::string_view bundledBuild,
                                    bool isEnforcing);

}  // namespace SystemExtensionOutcome

}  // namespace harrowmet
