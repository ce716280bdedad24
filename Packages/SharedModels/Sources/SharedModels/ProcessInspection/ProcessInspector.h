#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/EndpointSecurity/ProcessNewsRing.h"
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

    /// What the kernel told of an exec as it happened: the process, its parent and start time, and the
    /// file it loaded (`path` as the kernel named it, any bytes, empty when none reached it; `device`
    /// and `inode` as stat reports them).
    struct ExecImage {
        std::int32_t processID = 0;
        std::int32_t parentProcessID = 0;
        std::uint64_t startTimeTicks = 0;
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool hasControllingTerminal = false;

        /// The image an exec's eBPF process news name; none for other news or an exec without one.
        static std::optional<ExecImage> of(const ProcessNews& news) {
            if (news.kind != ProcessNews::Kind::exec || !news.image) return std::nullopt;
            return ExecImage{news.processID, news.parentProcessID, news.startTicks, news.image->path,
                             news.image->device, news.image->inode, news.image->hasControllingTerminal};
        }
    };
    /// The identity of the image an exec loaded, read now, when the process may run another program
    /// since: the code of the file still at its path, else of the file the process still runs (same
    /// start time and file), else known by its path alone (unsigned: a replaced file earns no trust).
    /// None when no path reached the file and the process no longer runs it.
    std::optional<ProcessIdentity> identityAtExec(const ExecImage& image) const;
    /// The identity of the image an exec loaded whose code is known already (the file was judged at the
    /// path the image names, and is the image's file).
    static ProcessIdentity identityOfImage(const ExecImage& image, const ExecutableIdentity& code);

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
