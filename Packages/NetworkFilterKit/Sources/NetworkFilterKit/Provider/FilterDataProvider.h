#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "NetworkFilterKit/Flow/FlowClassifier.h"
#include "NetworkFilterKit/Flow/FlowSource.h"
#include "NetworkFilterKit/Provider/AddressVerdicts.h"
#include "NetworkFilterKit/Provider/FlowAttributions.h"
#include "NetworkFilterKit/Service/ProviderIPC.h"
#include "SharedModels/Snapshot/SnapshotHolder.h"

namespace harrowmet {

/// Decides every new flow: allowed, dropped, or paused while the application is asked, in a fixed
/// order of tests, against the newest snapshot envelope the service holds; records each decision as
/// activity and resumes a paused flow when the answer (or the time-out) comes.
///
/// handleNewFlow may run on several threads at once and never waits for the application.
class FilterDataProvider final : public std::enable_shared_from_this<FilterDataProvider> {
public:
    /// Paused flows waiting for an answer at most at once; a flow beyond it gets the fallback at once.
    /// Each holds a packet in the kernel's queue and a timer here.
    static constexpr std::size_t defaultMaximumPausedFlows = 1024;

    static std::shared_ptr<FilterDataProvider> make(std::shared_ptr<FlowSource> source, FlowClassifier classifier,
                                                    std::shared_ptr<SnapshotHolder> holder,
                                                    ProviderIPC::Environment environment,
                                                    std::size_t maximumPausedFlows = defaultMaximumPausedFlows);

    /// Loads the cached snapshot (decided against from the first flow on), creates the service and
    /// starts it listening. Never fails: without a cache every flow is allowed until a snapshot comes.
    void startFilter();
    /// Stops the service; flows are allowed unrecorded afterwards. Paused flows still get their answer.
    void stopFilter(int reason);

    NewFlowVerdict handleNewFlow(const FilterFlow& flow);

    /// The verdict of a new flow whose owner is not looked up yet, when its addresses, ports and host
    /// name give every possible owner the same one under the snapshot held (AddressVerdicts); none when
    /// the owner could change it. Records nothing: recordDecidedByAddress does, once the owner is known.
    std::optional<NewFlowVerdict> decideByAddress(const FilterFlow& flow);
    /// Records a flow decideByAddress settled as handleNewFlow would have recorded it, with its owner
    /// when the flow carries one; the verdict is the one given.
    void recordDecidedByAddress(const FilterFlow& flow, NewFlowVerdict verdict);

    /// The running service; none before startFilter and after stopFilter.
    std::shared_ptr<ProviderIPC> ipc() const;
    /// The attributions kept per process for the flows it opens.
    const FlowAttributions& attributions() const { return attributions_; }
    std::size_t pausedFlowCount() const { return paused_.load(); }
    /// Flows that found the paused set full and got the fallback at once.
    std::uint64_t overflowedFlowCount() const { return overflowed_.load(); }

private:
    FilterDataProvider(std::shared_ptr<FlowSource> source, FlowClassifier classifier,
                       std::shared_ptr<SnapshotHolder> holder, ProviderIPC::Environment environment,
                       std::size_t maximumPausedFlows);

    /// handleNewFlow, or with `settled` only its record (the verdict stays the settled one, never an ask).
    NewFlowVerdict judge(const FilterFlow& flow, std::optional<NewFlowVerdict> settled);
    /// The verdict of a flow whose decision failed: the strictest policy's, recorded unless a record
    /// was tried already (`classified` as far as the decision got); a drop when that fails too.
    NewFlowVerdict undecided(const FilterFlow& flow, const std::optional<FlowClassifier::Classified>& classified,
                             bool recordTried) noexcept;
    std::shared_ptr<const AddressVerdicts> addressVerdicts(const std::shared_ptr<const SnapshotEnvelope>& envelope);

    NewFlowVerdict handleAsk(const FilterFlow& flow, const FlowClassifier::Classified& classified,
                             const EnforcementSettings& settings, const std::optional<AppIdentity>& governing,
                             const std::shared_ptr<const ProcessPolicyResolver::Attribution>& attribution,
                             const NetworkDecision& decision, ProviderIPC& ipc);

    const std::shared_ptr<FlowSource> source_;
    const FlowClassifier classifier_;
    const std::shared_ptr<SnapshotHolder> holder_;
    const ProviderIPC::Environment environment_;
    const std::size_t maximumPausedFlows_;

    mutable std::mutex ipcLock_;  // guards the pointer only
    std::shared_ptr<ProviderIPC> ipc_;
    std::mutex addressLock_;  // guards the two pointers below
    std::shared_ptr<const SnapshotEnvelope> addressEnvelope_;
    std::shared_ptr<const AddressVerdicts> addressVerdicts_;
    FlowAttributions attributions_;
    std::atomic<std::size_t> paused_{0};
    std::atomic<std::uint64_t> overflowed_{0};
};

}  // namespace harrowmet
