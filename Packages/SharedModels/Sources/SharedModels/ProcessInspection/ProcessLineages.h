#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    /// How long lineageFor waits for the news of a process made after they were followed.
    static constexpr std::chrono::milliseconds newsWait{200};

    void recordFork(std::int32_t parentProcessID, std::int32_t childProcessID);
    void recordExec(const ProcessIdentity& identity);
    void recordExit(std::int32_t processID);
    /// The processes running once the news are followed, each recorded under its parent, and when
    /// that was (`sinceTicks`, clock ticks since boot): a process started later has news of its making.
    void seed(const std::vector<ProcessIdentity>& running, std::uint64_t sinceTicks);
    /// The running processes as read after news were lost: those not listed are gone, those held are
    /// recorded as ProcessTree::recordRunning does (another program at a known pid is an exec in
    /// place), and those not held were made while the news were lost: recorded without a lineage.
    void resynchronise(const std::vector<ProcessIdentity>& running);

    /// Who reads the news: `wake` makes it read what waits now at once. Until one is set, nothing waits.
    void setNewsReader(std::function<void()> wake);
    /// A round of news was read and recorded: wakes whoever waits for a process's news.
    void newsRead();

    /// The lineage of `process` as a tree of its own, or none when no news of it came. When the
    /// process runs another program than the one recorded, the exec's news were lost: it is recorded
    /// as the exec in place it was. The same tree is handed out while nothing about the process changes.
    std::shared_ptr<const ProcessTree> lineageFor(const ProcessIdentity& process);
    /// The same for a process started at `startTicks` (ticks since boot, as far as known). One made
    /// after the news were followed whose news are not recorded yet is waited for (at most newsWait,
    /// while the reader reads what waits); when they never come, its creation's news were lost and the
    /// process is handed out alone, without a lineage (ProcessTree::lineageIsLost). None only for a
    /// process that ran before the news were followed (judged by its running parents).
    std::shared_ptr<const ProcessTree> lineageFor(const ProcessIdentity& process, std::uint64_t startTicks);

    std::size_t count() const;

private:
    void forget(std::int32_t processID);  // under mutex_
    // Under mutex_: the handed-out lineage of a held pid, after catching a lost exec.
    std::shared_ptr<const ProcessTree> heldLineage(const ProcessIdentity& process);

    mutable std::mutex mutex_;
    std::condition_variable newsRead_;
    std::uint64_t rounds_ = 0;
    std::optional<std::uint64_t> sinceTicks_;
    std::function<void()> wake_;
    ProcessTree tree_;
    std::unordered_map<std::int32_t, std::shared_ptr<const ProcessTree>> handedOut_;
};

}  // namespace harrowmet
