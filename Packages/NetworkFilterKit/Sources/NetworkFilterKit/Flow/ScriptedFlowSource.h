#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "NetworkFilterKit/Flow/FlowSource.h"

namespace harrowmet {

/// A flow source driven by its owner: each deliver() is one new flow, answered on the caller's thread.
/// It keeps the verdicts it was given, so tests and development runs can read them back.
class ScriptedFlowSource final : public FlowSource {
public:
    void start(FlowHandler onFlow) override;
    void stop() override;
    void resumeFlow(std::uint64_t flowIdentifier, NewFlowVerdict verdict) override;

    /// Hands the flow to the handler and returns its verdict; allow while the source is not started.
    NewFlowVerdict deliver(const FilterFlow& flow);

    /// The final verdict of a flow: its first answer unless that was pause, then its resume (none
    /// while it is still paused or when it never came).
    std::optional<NewFlowVerdict> finalVerdict(std::uint64_t flowIdentifier) const;
    /// Flows paused and not yet resumed.
    std::size_t pausedCount() const;
    /// resumeFlow calls for flows that were not paused or were already resumed (must stay 0).
    std::size_t strayResumes() const;

private:
    mutable std::mutex mutex_;
    FlowHandler handler_;
    std::map<std::uint64_t, NewFlowVerdict> verdicts_;  // pause until resumed
    std::map<std::uint64_t, NewFlowVerdict> earlyResumes_;
    std::size_t strayResumes_ = 0;
};

}  // namespace harrowmet
