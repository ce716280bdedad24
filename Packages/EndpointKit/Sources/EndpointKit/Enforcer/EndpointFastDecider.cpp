/*
 * Answers plain file opens from attributions made earlier, using a generation counter to tell
 * which of them still hold. News raise the counter, each event carries the value it was handed on
 * with, and fill compares the two before it stores anything. Lookups and fills share mutex_, while
 * waiting records have recordMutex_ to themselves, so queueing does not block a lookup. To shut
 * down, the envelope is set to null first, then settle waits for decisions under way, and only
 * then are the last records taken.
 */
#include "EndpointKit/Enforcer/EndpointFastDecider.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"

namespace harrowmet {

void EndpointFastDecider::setEnvelope(std::shared_ptr<const SnapshotEnvelope> envelope) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    forgetAll();
}

void EndpointFastDecider::advance() {
    std::lock_guard lock(mutex_);
    forgetAll();
}

void EndpointFastDecider::forgetAll() {
    // Raising both together shuts out every earlier event: from generation 7 both become 8, so a
    // fill under 7 is refused and one under 8 may pass. The floor covers all older news, which is
    // why news_ can be emptied.
    floor_ = ++generation_;
    byProcess_.clear();
    restingOn_.clear();
    news_.clear();
}

void EndpointFastDecider::advance(std::int32_t processID) {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (news_.size() >= newsMemory && !news_.contains(processID)) {
        // What was handed on before now may rest on news no longer remembered.
        news_.clear();
        // The cached attributions may stay: they passed the news check when stored, and restingOn_
        // still finds them for later news.
        floor_ = generation_;
    }
    news_.insert_or_assign(processID, generation_);
    const auto resting = restingOn_.find(processID);
    if (resting == restingOn_.end()) return;
    // A dropped pid can remain in the lists of other processes. Later news there may then drop a
    // newer entry for it, which costs only a fresh attribution.
    for (const std::int32_t pid : resting->second) byProcess_.erase(pid);
    restingOn_.erase(resting);
}

std::uint64_t EndpointFastDecider::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool EndpointFastDecider::wants(std::uint64_t generation, const ProcessIdentity& process,
                                std::uint64_t snapshotVersion) const {
    std::lock_guard lock(mutex_);
    // Lets the caller skip building an attribution that would be refused. It does not look at
    // news_, so true is no promise, and fill checks again under its own lock.
    if (generation < floor_ || !envelope_ || envelope_->version() != snapshotVersion) return false;
    const auto found = byProcess_.find(process.processID());
    return found == byProcess_.end() || found->second->snapshotVersion != snapshotVersion ||
           !(found->second->process == process);
}

bool EndpointFastDecider::fill(std::uint64_t generation, std::shared_ptr<const Attributed> attributed) {
    if (!attributed) return false;
    std::lock_guard lock(mutex_);
    if (generation < floor_ || !envelope_ || envelope_->version() != attributed->snapshotVersion) return false;
    // For an event handed on under 10, news at 12 about a process it rests on refuses the fill,
    // while news at 10 were already in when it was handed on.
    for (const std::int32_t pid : attributed->restsOn) {
        // News the enforcer had not applied when it attributed the event.
        if (const auto news = news_.find(pid); news != news_.end() && news->second > generation) return false;
    }
    const std::int32_t pid = attributed->process.processID();
    // Replacing a known pid does not grow the map, so only a new one can empty it.
    if (byProcess_.size() >= capacity_ && !byProcess_.contains(pid)) {
        byProcess_.clear();
        restingOn_.clear();
    }
    for (const std::int32_t on : attributed->restsOn) {
        std::vector<std::int32_t>& resting = restingOn_[on];
        if (std::find(resting.begin(), resting.end(), pid) != resting.end()) continue;
        // A process many rest on (the first of all) collects the gone ones too: dropped as it fills.
        if (resting.size() >= capacity_) std::erase_if(resting, [&](std::int32_t held) { return !byProcess_.contains(held); });
        resting.push_back(pid);
    }
    byProcess_.insert_or_assign(pid, std::move(attributed));
    return true;
}

std::optional<EndpointFastDecider::Decision> EndpointFastDecider::decide(const EndpointAuthRequest& request) const {
    const auto* open = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
    if (!open) return std::nullopt;
    // Sharing ownership keeps the attribution alive through the check outside the lock, even if
    // news drop it from the cache meanwhile.
    std::shared_ptr<const Attributed> attributed;
    {
        std::lock_guard lock(mutex_);
        // Without a snapshot, or with enforcement off, the enforcer answers without a record: its way.
        if (!envelope_ || !envelope_->settings.isEndpointEnforcementEnabled) return std::nullopt;
        const auto found = byProcess_.find(open->process.processID());
        if (found == byProcess_.end() || found->second->snapshotVersion != envelope_->version()) return std::nullopt;
        attributed = found->second;
    }
    // Another identity under the same pid may be trusted, or attributed otherwise.
    if (!(attributed->process == open->process)) return std::nullopt;
    const EndpointEnforcer::FileCheck check = EndpointEnforcer::policyCheck(
        open->path, open->operations, attributed->attribution.policy().file(), attributed->appKey);
    // Anything asked, even when a remembered answer would settle it, is the enforcer's.
    if (!check.asked.isEmpty()) return std::nullopt;
    const EndpointEnforcer::FileVerdictRule rule{EndpointEnforcer::FileVerdictRule::Kind::partialOpen, open->path,
                                                 open->operations};
    const std::vector<EndpointEnforcer::FileCheck> checks{check};
    EndpointVerdict verdict = rule.verdict(checks);
    decided_.fetch_add(1, std::memory_order_relaxed);
    return Decision{verdict, EndpointEnforcer::reportSource(checks), rule.reportedPath, rule.reportedOperations,
                    std::move(attributed)};
}

EndpointActivityRecord EndpointFastDecider::Decision::record() const {
    // The event named the very identity the attribution was made for.
    return EndpointActivityRecord{EndpointActivityRecord::File{attributed->process, path, operations, verdict, source,
                                                               attributed->attribution.governingApp(),
                                                               attributed->lineage}};
}

std::size_t EndpointFastDecider::queueRecord(Decision record) {
    std::lock_guard lock(recordMutex_);
    if (records_.size() >= recordLimit) {
        ++droppedRecords_;
        return 0;
    }
    records_.push_back(std::move(record));
    return records_.size();
}

bool EndpointFastDecider::settle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is read before the clock, so even a zero timeout succeeds when no decision is
    // under way.
    while (deciding_.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<EndpointFastDecider::Decision> EndpointFastDecider::takeRecords() {
    std::lock_guard lock(recordMutex_);
    // Leaves an empty list behind, so the next queued record returns 1 again and prompts a new
    // pickup.
    return std::exchange(records_, {});
}

std::uint64_t EndpointFastDecider::droppedRecords() const {
    std::lock_guard lock(recordMutex_);
    return droppedRecords_;
}

std::size_t EndpointFastDecider::cachedCount() const {
    std::lock_guard lock(mutex_);
    return byProcess_.size();
}

}  // namespace harrowmet
