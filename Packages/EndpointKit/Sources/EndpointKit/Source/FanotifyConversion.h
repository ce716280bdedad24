#pragma once

// The pure conversions between fanotify's view of an event and the enforcer's values.

#include <cstdint>

#include "EndpointKit/Messages/EndpointVerdict.h"
#include "EndpointKit/Service/EndpointSetupError.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "Platform/EndpointSecurity/KernelClientError.h"

namespace harrowmet::FanotifyConversion {

/// What an open asks for, from its open(2) flags: `read` for read access; `modify` for write access,
/// for O_TRUNC (Linux truncates even a read-only open) and for O_APPEND with write access; `create`
/// for O_CREAT (the kernel has made the file by the time fanotify reports its open). The access mode 3
/// (both permissions checked, neither granted) counts as read and write.
FileOperationSet operations(std::uint64_t openFlags);

/// What an open whose flags could not be read is decided as: read and write together.
inline constexpr FileOperationSet unreadableFlagsOperations = FileOperationSet::presetGoverned;

/// Whether a verdict lets the kernel go on. fanotify answers an open whole: `allowOperations` allows
/// an open only when it grants everything the open asked for, and allows any exec.
bool allows(const EndpointVerdict& verdict, FileOperationSet requested, bool isExec);

/// The service's setup error for a failed kernel client call, with the call's own description.
EndpointSetupError setupError(const KernelClientError& error);

}  // namespace harrowmet::FanotifyConversion
