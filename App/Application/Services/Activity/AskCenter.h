#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Application/Services/Activity/PendingAsk.h"
#include "Application/Services/Activity/RememberedAnswers.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Support/Uuid.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/Settings/EnforcementSettings.h"

namespace harrowmet {

class ApplicationRegistry;
class PolicyStore;

/// The application's side of the ask protocol. An ask is answered from the policy in force now, else
/// by the automatic decider, else it waits in `queue` for the user's answer (or for an edit that
/// settles it) until its time-out, after which it gets no answer and the service applies its fallback.
/// Asks that one answer settles wait together: only the first is queued.
///
/// Belongs to the main executor: construct, call and destroy it there. Works without a prompt: asks
/// then wait for their time-out.
class AskCenter {
public:
    using RememberScope = harrowmet::RememberScope;
    using SettingsProvider = std::function<Task<EnforcementSettings>()>;
    /// Allow and block are final; ask or none is no decision.
    using AutomaticDecider = std::function<Task<std::optional<NetworkVerdict>>(AskRequest)>;
    /// The type of AppXPCReceiver::AskHandler.
    using AskHandler = std::function<Task<std::optional<AskResponse>>(AskRequest)>;

    /// Asks waiting for the user beyond this many get no answer at once (and are logged): a service
    /// cannot grow the queue, its timers and the prompt without bound.
    static constexpr std::size_t maximumQueuedAsks = 256;

    /// `registry` may be null: identities are then made of the request's bundle and team identifiers.
    /// The store and the registry must outlive the centre.
    AskCenter(PolicyStore& policyStore, ApplicationRegistry* registry, SettingsProvider settingsProvider,
              Executor& mainExecutor, Clock& clock);
    AskCenter(const AskCenter&) = delete;
    AskCenter& operator=(const AskCenter&) = delete;
    /// Callers still waiting receive no answer.
    ~AskCenter();

    // ---- state -----------------------------------------------------------------------------------

    /// Asks waiting for an answer, in arrival order.
    const std::vector<PendingAsk>& queue() const { return queue_; }
    /// Called after every write of `queue`, also one that leaves it equal.
    std::function<void()> queueDidChange;
    /// None: every ask not settled by policy goes to the queue.
    AutomaticDecider automaticDecider;
    /// Asks the automatic decider answered since start.
    std::int64_t automaticDecisionCount() const { return automaticDecisionCount_.value(); }
    Subscription observeAutomaticDecisionCount(std::function<void(const std::int64_t&)> observer) {
        return automaticDecisionCount_.observe(std::move(observer));
    }

    // ---- operations ------------------------------------------------------------------------------

    /// Answers one ask; none means no answer (time-out, full queue, centre gone). Texts of the
    /// request that are not valid UTF-8 are repaired first (U+FFFD), before they reach a log, a rule
    /// or the prompt.
    Task<std::optional<AskResponse>> handle(AskRequest request);

    /// The user's answer to the queued ask `id`: every caller waiting for it receives it first; then,
    /// unless `remember` is onlyThisTime, it is written as a rule and the queued asks the new policy
    /// decides are answered too. An ask no longer queued changes nothing.
    Task<void> resolve(Uuid id, NetworkVerdict verdict, RememberScope remember);

    /// For AppXPCReceiver::setAskHandler: calls handle() while the centre exists, and answers with
    /// none once it is gone.
    AskHandler askHandler();

private:
    struct Lifetime {};

    /// None when the request lacks what the policy needs; a failure counts as none (and is logged).
    std::optional<NetworkVerdict> policyVerdict(const AskRequest& request);
    std::optional<NetworkVerdict> decidedByPolicy(const AskRequest& request) const;
    AppIdentity identity(const std::string& bundle, const std::optional<std::string>& team) const;

    void finish(const Uuid& id, const std::optional<AskResponse>& response);
    void settleQuestionsAnsweredByPolicy();
    /// Tells the prompt; its failure stays here.
    void queueChanged();
    Task<void> expire(Uuid id, Duration after);
    /// A new waiting caller of the queued ask `id`.
    OneShot<std::optional<AskResponse>> wait(const Uuid& id);
    void logRefusal(const AskRequest& request);

    // Remembered answers (RememberedAnswers.cpp).
    Task<void> remember(PendingAsk ask, NetworkVerdict verdict, RememberScope scope);
    static std::optional<HostMatcher> rememberedHost(const AskRequest& request, RememberScope scope);

    static Task<std::optional<AskResponse>> handleWhileAlive(std::weak_ptr<Lifetime> lifetime, AskCenter* center,
                                                             AskRequest request);

    PolicyStore& policyStore_;
    ApplicationRegistry* registry_;
    SettingsProvider settingsProvider_;
    Executor& mainExecutor_;
    Clock& clock_;
    const Log& log_;

    std::vector<PendingAsk> queue_;
    Observable<std::int64_t> automaticDecisionCount_{0};
    std::unordered_map<Uuid, std::vector<OneShot<std::optional<AskResponse>>>> continuations_;
    std::unordered_map<Uuid, TaskHandle> timeoutTasks_;
    std::size_t refusedWhileFull_ = 0;

    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
    TaskScope scope_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
