/*
 * Runs each flow through the handler on the caller's thread and records a verdict per identifier,
 * where a stored pause marks a flow still waiting. One mutex guards the handler, both maps and the
 * stray count, but it is free while the handler runs. A resume can therefore arrive before its
 * pause is recorded; it is parked in earlyResumes_ until deliver collects it.
 */
#include "NetworkFilterKit/Flow/ScriptedFlowSource.h"

namespace harrowmet {

void ScriptedFlowSource::start(FlowHandler onFlow) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(onFlow);
}

void ScriptedFlowSource::stop() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

NewFlowVerdict ScriptedFlowSource::deliver(const FilterFlow& flow) {
    FlowHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // The handler runs outside the lock: it may resume another flow from this thread.
    const NewFlowVerdict verdict = handler ? handler(flow) : NewFlowVerdict::allow;
    std::lock_guard lock(mutex_);
    // A resume from another thread may come before the pause is noted here.
    if (auto early = earlyResumes_.find(flow.identifier); early != earlyResumes_.end()) {
        // With a parked drop, a pause is stored as drop though the caller still gets pause; an
        // allow stays allow and the resume counts as stray.
        verdicts_[flow.identifier] = verdict == NewFlowVerdict::pause ? early->second : verdict;
        if (verdict != NewFlowVerdict::pause) ++strayResumes_;
        earlyResumes_.erase(early);
        return verdict;
    }
    // Delivering the same identifier again replaces its earlier verdict.
    verdicts_[flow.identifier] = verdict;
    return verdict;
}

void ScriptedFlowSource::resumeFlow(std::uint64_t flowIdentifier, NewFlowVerdict verdict) {
    std::lock_guard lock(mutex_);
    const NewFlowVerdict final = verdict == NewFlowVerdict::drop ? NewFlowVerdict::drop : NewFlowVerdict::allow;
    auto found = verdicts_.find(flowIdentifier);
    if (found == verdicts_.end()) {
        // emplace keeps the first parked verdict if several arrive early.
        earlyResumes_.emplace(flowIdentifier, final);
        return;
    }
    if (found->second != NewFlowVerdict::pause) {
        ++strayResumes_;
        return;
    }
    found->second = final;
}

std::optional<NewFlowVerdict> ScriptedFlowSource::finalVerdict(std::uint64_t flowIdentifier) const {
    std::lock_guard lock(mutex_);
    auto found = verdicts_.find(flowIdentifier);
    if (found == verdicts_.end() || found->second == NewFlowVerdict::pause) return std::nullopt;
    return found->second;
}

std::size_t ScriptedFlowSource::pausedCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [id, verdict] : verdicts_)
        if (verdict == NewFlowVerdict::pause) ++count;
    return count;
}

std::size_t ScriptedFlowSource::strayResumes() const {
    std::lock_guard lock(mutex_);
    return strayResumes_;
}

}  // namespace harrowmet
