#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Process/ProcReader.h"

namespace harrowmet {

/// Who a running process is: its executable, its code identity, whether it is platform code and
/// its parent, from /proc and the code identity of the file the kernel loaded for it.
///
/// Thread-safe; nothing throws or logs: every failure gives an absent value or an empty list.
class ProcessInspector {
public:
    /// A process together with the start time that pins it (ticks since boot): the key under which
    /// it may be cached, since a later process with the same pid has another start time.
    struct Inspection {
        ProcessIdentity identity;
        std::uint64_t startTimeTicks;
    };

    ProcessInspector(std::shared_ptr<const ProcReader> proc, std::shared_ptr<ExecutableIdentitySource> code);

    /// The inspector over /proc and the process-wide code-signing reader.
    static const ProcessInspector& system();

    /// Every process identifier above 0, in the order /proc lists them.
    std::vector<std::int32_t> runningProcessIDs() const;

    /// None for identifiers of 0 or less and for processes whose executable cannot be read (kernel
    /// threads, processes that ended, processes we may not inspect). A process whose stat cannot be
    /// read still gets an identity, with parent 0 and no terminal information.
    std::optional<ProcessIdentity> identity(std::int32_t of) const;

    /// identity(of:) and the start time read before it. None also when the pid changed hands while
    /// it was read (the start time read after the executable differs), so that an identity never
    /// mixes two processes.
    std::optional<Inspection> inspect(std::int32_t processID) const;

    /// Start in whole seconds since 1970. Too coarse to tell a reused pid from its predecessor:
    /// caches use startTimeTicks.
    std::optional<std::int64_t> startTime(std::int32_t of) const;
    /// Start in clock ticks since boot.
    std::optional<std::int64_t> startTimeTicks(std::int32_t of) const;

    const ProcReader& proc() const { return *proc_; }

private:
    std::shared_ptr<const ProcReader> proc_;
    std::shared_ptr<ExecutableIdentitySource> code_;
};

}  // namespace harrowmet
