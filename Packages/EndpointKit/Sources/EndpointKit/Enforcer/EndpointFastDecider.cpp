#include "EndpointKit/Enforcer/EndpointFastDecider.h"

#include <utility>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"

namespace harrowmet {

void EndpointFastDecider::setEnvelope(std::shared_ptr<const SnapshotEnvelope> envelope) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    ++generation_;
    byProcess_.clear();
}

void EndpointFastDecider::advance() {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (!byProcess_.empty()) byProcess_.clear();
}

std::uint64_t EndpointFastDecider::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool EndpointFastDecider::wants(std::uint64_t generation, const ProcessIdentity& process,
                                std::uint64_t snapshotVersion) const {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !envelope_ || envelope_->version() != snapshotVersion) return false;
    const auto found = byProcess_.find(process.processID());
    return found == byProcess_.end() || found->second->snapshotVersion != snapshotVersion ||
           !(found->second->process == process);
}

bool EndpointFastDecider::fill(std::uint64_t generation, std::shared_ptr<const Attributed> attributed) {
    if (!attributed) return false;
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !envelope_ || envelope_->version() != attributed->snapshotVersion) return false;
    if (byProcess_.size() >= capacity_ && !byProcess_.contains(attributed->process.processID())) byProcess_.clear();
    const std::int32_t pid = attributed->process.processID();
    byProcess_.insert_or_assign(pid, std::move(attributed));
    return true;
}

std::optional<EndpointFastDecider::Decision> EndpointFastDecider::decide(const EndpointAuthRequest& request) const {
    const auto* open = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
    if (!open) return std::nullopt;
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

std::vector<EndpointFastDecider::Decision> EndpointFastDecider::takeRecords() {
    std::lock_guard lock(recordMutex_);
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
