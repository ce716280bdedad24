#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"

namespace harrowmet {

/// The lineage of every process, kept from the news of its creation, for a service that does not keep
/// a process tree of its own (the network filter): whoever governs a process is then decided by the
/// same rule as in the endpoint service (ProcessTree), not by the chain of parents still running when a
/// flow comes.
///
/// Thread-safe: one lock guards the tree and the lineages handed out; what is handed out never changes.
class ProcessLineages {
public:
    /// Lineages handed out kept at most; past it they are made anew as asked for.
    static constexpr std::size_t cacheLimit = 4096;

    void recordFork(std::int32_t parentProcessID, std::int32_t childProcessID);
    void recordExec(const ProcessIdentity& identity);
    void recordExit(std::int32_t processID);
    /// The running processes as read now: those not listed are gone, the others recorded as
    /// ProcessTree::recordRunning does (another program at a known pid is an exec in place).
    void resynchronise(const std::vector<ProcessIdentity>& running);

    /// The lineage of `process` as a tree of its own, or none when no news of it came. When the
    /// process runs another program than the one recorded, the exec's news were lost: it is recorded
    /// as the exec in place it was. The same tree is handed out while nothing about the process changes.
    std::shared_ptr<const ProcessTree> lineageFor(const ProcessIdentity& process);

    std::size_t count() const;

private:
    void forget(std::int32_t processID);  // under mutex_

    mutable std::mutex mutex_;
    ProcessTree tree_;
    std::unordered_map<std::int32_t, std::shared_ptr<const ProcessTree>> handedOut_;
};

}  // namespace harrowmet
