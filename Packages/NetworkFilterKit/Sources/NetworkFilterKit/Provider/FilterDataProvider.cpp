#include "NetworkFilterKit/Provider/FilterDataProvider.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {

namespace {

const std::optional<AppIdentity> noApp;

/// The attribution's governing application, without a copy.
const std::optional<AppIdentity>& governingOf(const ProcessPolicyResolver::Attribution* attribution) {
    return attribution ? attribution->governingApp() : noApp;
}

NewFlowVerdict fallbackVerdict(NetworkVerdict fallback) {
    return fallback == NetworkVerdict::block ? NewFlowVerdict::drop : NewFlowVerdict::allow;
}

/// A flow whose owner cannot be established: the strictest decision any policy of the snapshot could
/// give it (the default's and every application's), never the default allow. An ask gets the fallback,
/// since no application can be named in it.
NetworkDecision strictestDecision(const SnapshotEnvelope& envelope, const NetworkAccessRequest& request, Date at) {
    const auto rank = [](NetworkVerdict verdict) {
        return verdict == NetworkVerdict::block ? 2 : verdict == NetworkVerdict::ask ? 1 : 0;
    };
    NetworkDecision strictest = envelope.snapshot.defaultPolicy().network().decide(request, at);
    for (const auto& [identity, policy] : envelope.snapshot.appPolicies()) {
        if (rank(strictest.verdict) == 2) break;
        NetworkDecision decision = policy.network().decide(request, at);
        if (rank(decision.verdict) > rank(strictest.verdict)) strictest = std::move(decision);
    }
    if (strictest.verdict == NetworkVerdict::ask) strictest.verdict = envelope.settings.askFallbackVerdict == NetworkVerdict::allow
                                                                          ? NetworkVerdict::allow
                                                                          : NetworkVerdict::block;
    return strictest;
}

/// The names the flow's address had besides the one decided by: a block rule matching any of them
/// blocks the flow, so no alias answered for the same address lifts a block. An address that may have
/// had a name not kept gets the fallback when it has none (a lookup itself excepted).
template <typename Decide>
void weighOtherNames(const FilterFlow& flow, const NetworkAccessRequest& request, const EnforcementSettings& settings,
                     const Decide& decide, NetworkDecision& decision) {
    if (decision.verdict == NetworkVerdict::block) return;
    for (const auto& name : flow.otherHostnames) {
        NetworkAccessRequest other = request;
        other.remoteDomain = name;
        NetworkDecision byName = decide(other);
        const auto kind = byName.reason.kind;
        if (byName.verdict == NetworkVerdict::block &&
            (kind == NetworkDecisionReason::Case::blacklist || kind == NetworkDecisionReason::Case::forcedBlacklist)) {
            decision = std::move(byName);
            return;
        }
    }
    if (flow.hostnameUncertain && !flow.remoteHostname && request.remotePort != 53)
        decision.verdict = settings.askFallbackVerdict == NetworkVerdict::allow ? NetworkVerdict::allow : NetworkVerdict::block;
}

}  // namespace

std::shared_ptr<FilterDataProvider> FilterDataProvider::make(std::shared_ptr<FlowSource> source, FlowClassifier classifier,
                                                             std::shared_ptr<SnapshotHolder> holder,
                                                             ProviderIPC::Environment environment,
                                                             std::size_t maximumPausedFlows) {
    return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(
        std::move(source), std::move(classifier), std::move(holder), std::move(environment), maximumPausedFlows));
}

FilterDataProvider::FilterDataProvider(std::shared_ptr<FlowSource> source, FlowClassifier classifier,
                                       std::shared_ptr<SnapshotHolder> holder, ProviderIPC::Environment environment,
                                       std::size_t maximumPausedFlows)
    : source_(std::move(source)),
      classifier_(std::move(classifier)),
      holder_(std::move(holder)),
      environment_(std::move(environment)),
      maximumPausedFlows_(maximumPausedFlows) {}

std::shared_ptr<ProviderIPC> FilterDataProvider::ipc() const {
    std::lock_guard guard(ipcLock_);
    return ipc_;
}

void FilterDataProvider::startFilter() {
    auto ipc = ProviderIPC::make(holder_, environment_);
    std::shared_ptr<ProviderIPC> previous;
    {
        std::lock_guard guard(ipcLock_);
        previous = std::exchange(ipc_, ipc);
    }
    if (previous) previous->stopListening();

    const std::optional<SnapshotEnvelope> cached =
        SnapshotCache(environment_.stateFolder / SnapshotCache::fileName).load();
    if (cached) {
        ipc->mirror(*cached);
        ipc->adopt(*cached);
        Log::network().notice("Loaded cached snapshot v" + std::to_string(cached->version()));
    }
    ipc->startListening();
    Log::network().notice("Filter started; awaiting snapshot");
}

void FilterDataProvider::stopFilter(int reason) {
    Log::network().notice("Filter stopped (reason " + std::to_string(reason) + ")");
    std::shared_ptr<ProviderIPC> ipc;
    {
        std::lock_guard guard(ipcLock_);
        ipc = std::move(ipc_);
        ipc_.reset();
    }
    if (ipc) ipc->stopListening();
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const FilterFlow& flow) { return judge(flow, std::nullopt); }

void FilterDataProvider::recordDecidedByAddress(const FilterFlow& flow, NewFlowVerdict verdict) {
    (void)judge(flow, verdict == NewFlowVerdict::drop ? NewFlowVerdict::drop : NewFlowVerdict::allow);
}

std::shared_ptr<const AddressVerdicts> FilterDataProvider::addressVerdicts(
    const std::shared_ptr<const SnapshotEnvelope>& envelope) {
    std::lock_guard guard(addressLock_);
    if (addressEnvelope_ != envelope) {
        // Once per envelope; the readers that come meanwhile wait for it.
        addressVerdicts_ = std::make_shared<const AddressVerdicts>(*envelope);
        addressEnvelope_ = envelope;
    }
    return addressVerdicts_;
}

std::optional<NewFlowVerdict> FilterDataProvider::decideByAddress(const FilterFlow& flow) {
    try {
        // As handleNewFlow: these pass unrecorded, whoever sends them.
        if (!flow.isSocketFlow) return NewFlowVerdict::allow;
        const std::shared_ptr<ProviderIPC> ipc = this->ipc();
        if (!ipc) return NewFlowVerdict::allow;
        const std::shared_ptr<const SnapshotEnvelope> envelope = ipc->latestEnvelope();
        if (!envelope) return NewFlowVerdict::allow;
        // Several names, or a name that may be missing: the full decision weighs them.
        if (!flow.otherHostnames.empty() || (flow.hostnameUncertain && !flow.remoteHostname)) return std::nullopt;
        const auto verdict =
            addressVerdicts(envelope)->verdict(FlowClassifier::request(flow), environment_.clock.currentDate());
        if (!verdict) return std::nullopt;
        return *verdict == NetworkVerdict::block ? NewFlowVerdict::drop : NewFlowVerdict::allow;
    } catch (const std::exception& error) {
        Log::network().error("Flow decision by address failed", error);
        return std::nullopt;  // decided in full instead
    } catch (...) {
        return std::nullopt;
    }
}

NewFlowVerdict FilterDataProvider::judge(const FilterFlow& flow, std::optional<NewFlowVerdict> settled) {
    if (!flow.isSocketFlow) return NewFlowVerdict::allow;
    // What the decision got to, for deciding the flow when it fails part way.
    std::optional<FlowClassifier::Classified> classifiedSoFar;
    bool recordTried = false;
    try {
        FlowClassifier::Classified& classified = classifiedSoFar.emplace(classifier_.classify(flow));

        const std::shared_ptr<ProviderIPC> ipc = this->ipc();
        if (!ipc) return NewFlowVerdict::allow;
        const std::shared_ptr<const SnapshotEnvelope> envelope = ipc->latestEnvelope();
        if (!envelope) return NewFlowVerdict::allow;

        const auto& process = classified.process;
        if (process && envelope->isTrusted(*process)) return NewFlowVerdict::allow;

        std::shared_ptr<const ProcessPolicyResolver::Attribution> attribution;
        if (process) {
            // The ancestors are walked once per process, tree and envelope (FlowAttributions).
            const std::string* token = FlowClassifier::token(flow);
            attribution = attributions_.attribution(process->processID(),
                                                    token ? AuditTokenInspector::pidVersion(*token) : 0,
                                                    classified.tree, envelope);
        }

        const std::optional<AppIdentity>& governing = governingOf(attribution.get());
        if (attribution && envelope->isTrustedApple(*process, *attribution)) {
            ipc->countTrustedApple(*process, *attribution);
            return NewFlowVerdict::allow;
        }

        const EffectivePolicy& policy = attribution ? attribution->policy() : envelope->snapshot.defaultPolicy();
        const Date now = environment_.clock.currentDate();
        // Without an owner, or with one whose governing application cannot be established (the news of
        // its making were lost), no single policy may decide: the strictest of them does.
        const bool established = process && (!attribution || attribution->isEstablished());
        const auto decide = [&](const NetworkAccessRequest& request) {
            return established ? policy.network().decide(request, now) : strictestDecision(*envelope, request, now);
        };
        NetworkDecision decision = decide(classified.request);
        weighOtherNames(flow, classified.request, envelope->settings, decide, decision);
        if (settled) {
            // The verdict went out already: the record says what it was (the snapshot may have changed since).
            decision.verdict = *settled == NewFlowVerdict::drop ? NetworkVerdict::block : NetworkVerdict::allow;
            ipc->recordActivity(classified, governing, attribution.get(), decision);
            return *settled;
        }

        if (decision.verdict == NetworkVerdict::ask) {
            recordTried = true;
            ipc->recordActivity(classified, governing, attribution.get(), decision);
            return handleAsk(flow, classified, envelope->settings, governing, attribution, decision, *ipc);
        }
        const NewFlowVerdict verdict = decision.verdict == NetworkVerdict::block ? NewFlowVerdict::drop : NewFlowVerdict::allow;
        if (!source_->defersUntilVerdict()) {
            recordTried = true;
            ipc->recordActivity(classified, governing, attribution.get(), decision);
            return verdict;
        }
        // The record waits until the verdict is out: the flow need not wait for it.
        recordTried = true;
        source_->afterVerdict([ipc, classified = std::move(classified), attribution = std::move(attribution),
                               decision = std::move(decision)] {
            ipc->recordActivity(classified, governingOf(attribution.get()), attribution.get(), decision);
        });
        return verdict;
    } catch (const std::exception& error) {
        // Nothing may escape into the packet loop.
        Log::network().error("Flow decision failed", error);
    } catch (...) {
        Log::network().error("Flow decision failed: unknown error");
    }
    if (settled) return *settled;
    return undecided(flow, classifiedSoFar, recordTried);
}

NewFlowVerdict FilterDataProvider::undecided(const FilterFlow& flow,
                                             const std::optional<FlowClassifier::Classified>& classified,
                                             bool recordTried) noexcept {
    // A flow whose decision failed part way is judged as one whose owner cannot be established: the
    // strictest policy of the snapshot decides, never the default allow; failing that it is dropped.
    std::shared_ptr<ProviderIPC> ipc;
    std::optional<NetworkDecision> decision;
    try {
        ipc = this->ipc();
        if (!ipc) return NewFlowVerdict::allow;  // as with no snapshot
        const std::shared_ptr<const SnapshotEnvelope> envelope = ipc->latestEnvelope();
        if (!envelope) return NewFlowVerdict::allow;
        // Never an ask: no application can be named in one, so it gives the fallback.
        decision = strictestDecision(*envelope, FlowClassifier::request(flow), environment_.clock.currentDate());
    } catch (...) {
        return NewFlowVerdict::drop;
    }
    // A record tried already (made, or what failed) is not made again.
    if (!recordTried) {
        try {
            if (classified) {
                ipc->recordActivity(*classified, std::nullopt, nullptr, *decision);
            } else {
                const FlowClassifier::Classified unknown{std::nullopt, FlowClassifier::request(flow),
                                                         FlowClassifier::emptyTree()};
                ipc->recordActivity(unknown, std::nullopt, nullptr, *decision);
            }
        } catch (...) {
            // The verdict stands without its record.
        }
    }
    return decision->verdict == NetworkVerdict::block ? NewFlowVerdict::drop : NewFlowVerdict::allow;
}

NewFlowVerdict FilterDataProvider::handleAsk(const FilterFlow& flow, const FlowClassifier::Classified& classified,
                                             const EnforcementSettings& settings,
                                             const std::optional<AppIdentity>& governing,
                                             const std::shared_ptr<const ProcessPolicyResolver::Attribution>& attribution,
                                             const NetworkDecision& decision, ProviderIPC& ipc) {
    const NetworkVerdict fallback = settings.askFallbackVerdict;
    if (!ipc.isAppReachable()) return fallbackVerdict(fallback);

    // Each paused flow holds a packet in the kernel's queue and a timer here: their number is bounded.
    if (paused_.fetch_add(1) >= maximumPausedFlows_) {
        paused_.fetch_sub(1);
        overflowed_.fetch_add(1);
        return fallbackVerdict(fallback);
    }

    std::weak_ptr<ProviderIPC> weakIPC = ipc.weak_from_this();
    auto self = shared_from_this();
    const std::uint64_t identifier = flow.identifier;
    ipc.ask(classified, settings.askTimeoutSeconds,
            [self, weakIPC, identifier, classified, governing, attribution, decision,
             fallback](std::optional<NetworkVerdict> answer) {
                const NetworkVerdict final = answer.value_or(fallback);
                self->paused_.fetch_sub(1);  // first: a failing resume must not shrink the bound for good
                try {
                    self->source_->resumeFlow(identifier, final == NetworkVerdict::block ? NewFlowVerdict::drop
                                                                                         : NewFlowVerdict::allow);
                    const NetworkDecision finalDecision{final, decision.source, decision.reason, std::nullopt};
                    if (auto service = weakIPC.lock())
                        service->recordActivity(classified, governing, attribution.get(),
                                                finalDecision);
                } catch (const std::exception& error) {
                    Log::network().error("Resuming a paused flow failed", error);
                }
            });
    return NewFlowVerdict::pause;
}

}  // namespace harrowmet
