#pragma once

#include <cstdint>
#include <functional>

#include "NetworkFilterKit/Flow/FilterFlow.h"

namespace harrowmet {

/// What the filter answers for a new flow. A paused flow waits until resumeFlow gives it allow or drop.
enum class NewFlowVerdict { allow, drop, pause };

/// Where new flows come from: the packet queue in the service, a scripted source in tests.
class FlowSource {
public:
    using FlowHandler = std::function<NewFlowVerdict(const FilterFlow&)>;

    virtual ~FlowSource() = default;

    /// Starts handing every new flow to `onFlow`, possibly from several threads at once, until stop().
    /// The handler answers at once; it never waits for anything slow.
    virtual void start(FlowHandler onFlow) = 0;
    /// No flow reaches the handler after this returns. Paused flows may still be resumed.
    virtual void stop() = 0;

    /// Ends a paused flow with allow or drop (a pause is taken as allow). Any thread; a flow that is not
    /// paused, or was already resumed, is left alone.
    virtual void resumeFlow(std::uint64_t flowIdentifier, NewFlowVerdict verdict) = 0;

    /// Runs `work` (the record of a decision) once the verdict of the flow the handler is deciding on
    /// this thread has gone out, so the flow does not wait for it; at once where verdicts are not sent
    /// apart from the handler's return. An exception from it is dropped: it never changes a verdict.
    /// True where afterVerdict really waits for the verdict; elsewhere a caller may as well do the work
    /// itself, without handing it over.
    virtual bool defersUntilVerdict() const { return false; }
    virtual void afterVerdict(std::function<void()> work) {
        try {
            work();
        } catch (...) {
        }
    }
};

}  // namespace harrowmet
