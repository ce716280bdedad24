#pragma once

// Decides ordinary opens on the thread that hands them on, without the hop to the enforcer's executor.
//
// The enforcer stays the one place that attributes processes: after it has attributed a process on its
// executor for a file event, it leaves what the decision needed here (the process as the event named it,
// its attribution, application key and lineage, the processes the attribution rests on, and the snapshot
// version). A later open of the same process is then decided here when nothing about it can have changed
// since: the same snapshot, no fork, exec or exit of a process the attribution rests on (the process
// itself, its ancestors, the one where its ancestry stops and the process responsible for it), the same
// identity, and a path whose check asks nothing (so no ask and no remembered answer take part).
// Everything else goes the enforcer's way. News of other processes, which a busy machine brings all the
// time, leave the attribution in place.
//
// Threading: every member may be called from any thread. The snapshot and the cached attributions are
// immutable values shared under one small lock; the check itself runs outside it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "EndpointKit/Messages/EndpointActivityRecord.h"
#include "EndpointKit/Messages/EndpointAuthRequest.h"
#include "EndpointKit/Messages/EndpointVerdict.h"
#include "EndpointKit/Messages/Lineage.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/ProcessPolicyResolver.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

class EndpointFastDecider {
public:
    /// What the enforcer found for one process, for the snapshot of `snapshotVersion`.
    struct Attributed {
        /// As the event named it; a later event must name the same identity.
        ProcessIdentity process;
        ProcessPolicyResolver::Attribution attribution;
        std::string appKey;
        Lineage lineage;
        std::uint64_t snapshotVersion;
        /// The processes whose fork, exec or exit could change the attribution.
        std::vector<std::int32_t> restsOn;
    };

    /// One open decided here; its activity record is built where it is reported.
    struct Decision {
        EndpointVerdict verdict;
        PolicySource source;
        FilePath path;
        FileOperationSet operations;
        std::shared_ptr<const Attributed> attributed;

        EndpointActivityRecord record() const;
    };

    /// Processes remembered at most; past it the cache starts again empty.
    static constexpr std::size_t defaultCapacity = 4096;
    /// Processes whose latest news is remembered at most (for fills of events handed on before it);
    /// past it they are forgotten, and so is every attribution made for an event older than that.
    static constexpr std::size_t newsMemory = 16'384;
    /// Activity records waiting for the enforcer at most; past it the newest are dropped and counted.
    static constexpr std::size_t recordLimit = 65'536;

    explicit EndpointFastDecider(std::size_t capacity = defaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    EndpointFastDecider(const EndpointFastDecider&) = delete;
    EndpointFastDecider& operator=(const EndpointFastDecider&) = delete;

    /// The envelope decisions are made for; none stops deciding. Forgets every attribution.
    void setEnvelope(std::shared_ptr<const SnapshotEnvelope> envelope);

    /// Moves on with every fork, exec and exit, in the order they reach the enforcer: `processID` is the
    /// process the news changes in the enforcer's tree (a fork's child). Forgets the attributions that
    /// rest on it.
    void advance(std::int32_t processID);
    /// Whenever the enforcer's view of the processes may have moved without news (dropped
    /// notifications). Forgets every attribution.
    void advance();
    /// The generation an event is handed on with; the enforcer fills under it.
    std::uint64_t generation() const;

    /// Whether `fill` would store something new for `process`: false when everything was forgotten since
    /// `generation`, the snapshot is another, or the same identity is already held for this snapshot.
    bool wants(std::uint64_t generation, const ProcessIdentity& process, std::uint64_t snapshotVersion) const;
    /// Stores an attribution made for an event handed on under `generation`. Refused (false) when news of
    /// a process it rests on came since, everything was forgotten since, or the snapshot is not the one
    /// held.
    bool fill(std::uint64_t generation, std::shared_ptr<const Attributed> attributed);

    /// The verdict and activity record of a plain open, or none when it must go to the enforcer.
    std::optional<Decision> decide(const EndpointAuthRequest& request) const;

    /// Marks a decision under way on the source's thread, from before `decide` until its record is
    /// queued (or it declined): the enforcer going away waits for these before it takes the last records.
    void beginDecision() { deciding_.fetch_add(1, std::memory_order_seq_cst); }
    void endDecision() { deciding_.fetch_sub(1, std::memory_order_seq_cst); }
    /// After `setEnvelope(nullptr)`: waits, at most `timeout`, until no decision begun before is still on
    /// its way to `queueRecord`; false when one still is. Later decisions find no envelope.
    bool settle(std::chrono::milliseconds timeout) const;

    /// Keeps a decision for the enforcer to report: how many now wait (1: the first since the last
    /// `takeRecords`, when the caller arranges for the enforcer to take them), 0 when it was dropped.
    std::size_t queueRecord(Decision decided);
    std::vector<Decision> takeRecords();
    std::uint64_t droppedRecords() const;

    std::size_t cachedCount() const;
    /// Opens decided here since start.
    std::uint64_t decidedCount() const { return decided_.load(std::memory_order_relaxed); }

private:
    // Under mutex_.
    void forgetAll();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::shared_ptr<const SnapshotEnvelope> envelope_;
    std::uint64_t generation_ = 1;
    // Fills of events handed on before this generation are refused.
    std::uint64_t floor_ = 1;
    std::unordered_map<std::int32_t, std::shared_ptr<const Attributed>> byProcess_;
    // Process -> the attributed processes that rest on it (may name some forgotten since).
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> restingOn_;
    // Process -> the generation of its latest news.
    std::unordered_map<std::int32_t, std::uint64_t> news_;

    mutable std::mutex recordMutex_;
    std::vector<Decision> records_;
    std::uint64_t droppedRecords_ = 0;
    mutable std::atomic<std::uint64_t> decided_{0};
    std::atomic<int> deciding_{0};
};

}  // namespace harrowmet
