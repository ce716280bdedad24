// Handling one authorisation event, and program launches.

#include <exception>
#include <stdexcept>
#include <utility>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "EndpointKit/Enforcer/EnforcerSupport.h"
#include "Platform/Concurrency/Timeout.h"

namespace harrowmet {

namespace {

/// Holds the forwarder in the frame for as long as its task runs.
Task<std::optional<NetworkVerdict>> forwardLaunch(EndpointEnforcer::AskForwarder forwarder, ProcessIdentity child,
                                                  std::optional<AppIdentity> parentApp) {
    Task<std::optional<NetworkVerdict>> reply = forwarder(std::move(child), std::move(parentApp));
    // An empty task stands for a forwarder with nothing to say. It is turned into no verdict here
    // because there is nothing to await, and askExec then falls back.
    if (!reply) co_return std::nullopt;
    std::optional<NetworkVerdict> verdict = co_await std::move(reply);
    co_return verdict;
}

// Only a fallback setting of block denies. Every other value, ask included, allows, so the result
// is a final verdict and never another question.
EndpointVerdict launchFallback(const EnforcementSettings& settings) {
    return settings.askFallbackVerdict == NetworkVerdict::block ? EndpointVerdict::deny() : EndpointVerdict::allow();
}

}  // namespace

// Each event is decided inside one try block, and handlingAnswered_ is cleared before it and read
// after it. That flag tells the failure path whether an answer already went out, so a late
// exception is only logged and does not lead to a second response.
void EndpointEnforcer::handle(std::uint64_t id, const EndpointAuthRequest& request, Instant deadline) {
    handlingID_ = id;
    handlingAnswered_ = false;
    std::exception_ptr failure;
    try {
        // The local copy pins one snapshot for the whole decision: the trust tests, the policy
        // walk and an ask that outlives this call all see the same rules even if envelope_ is
        // replaced meanwhile.
        const std::shared_ptr<const SnapshotEnvelope> envelope = envelope_;
        if (!envelope || !envelope->settings.isEndpointEnforcementEnabled) {
            answer(id, EndpointVerdict::allow());
        } else {
            // Filled only for an acting process that the first trust test did not settle. It is
            // handed on below so that the launch and file paths need not attribute the same
            // process again.
            std::optional<ProcessPolicyResolver::Attribution> actingAttribution;
            bool decided = false;
            if (const std::optional<ProcessIdentity> acting = actingProcess(request)) {
                // This test needs only the identity, so it runs before the costlier attribution.
                // The second test below needs the attribution as well.
                if (envelope->isTrusted(*acting)) {
                    answer(id, EndpointVerdict::allow());
                    decided = true;
                } else {
                    actingAttribution.emplace(attribution(*acting, *envelope));
                    if (envelope->isTrustedApple(*acting, *actingAttribution)) {
                        answer(id, EndpointVerdict::allow());
                        // Counted after the answer, so the waiting event is not held up. If
                        // counting throws, the failure is logged as one that came after the
                        // answer.
                        countTrustedApple(*acting, *actingAttribution, request);
                        decided = true;
                    }
                }
            }
            if (!decided) {
                if (std::holds_alternative<EndpointAuthRequest::UnnamedFile>(request.value)) {
                    // No path to match a rule against.
                    answer(id, fallbackFor(request));
                } else if (const auto* exec = std::get_if<EndpointAuthRequest::Exec>(&request.value)) {
                    decideLaunch(id, *exec, deadline, envelope, std::move(actingAttribution));
                } else if (auto dispatch = fileDispatch(request)) {
                    // The lambda names its return type so that process stays a reference into the
                    // request and is not a copy. Exec and UnnamedFile were taken by the branches
                    // above, but std::visit still needs a result for each alternative. The throw
                    // would end in the catch below and so in the fallback answer.
                    const ProcessIdentity& process = std::visit(
                        [](const auto& r) -> const ProcessIdentity& {
                            using R = std::decay_t<decltype(r)>;
                            if constexpr (std::is_same_v<R, EndpointAuthRequest::Exec>) {
                                return r.child;
                            } else if constexpr (std::is_same_v<R, EndpointAuthRequest::UnnamedFile>) {
                                throw std::logic_error("an unnamed file has no file rules");
                            } else {
                                return r.process;
                            }
                        },
                        request.value);
                    decideFile(id, process, dispatch->first, deadline, envelope, dispatch->second,
                               actingAttribution ? &*actingAttribution : nullptr);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const bool answered = handlingAnswered_;
    handlingID_.reset();
    if (!failure) return;
    // The event must still be answered once, whatever went wrong while deciding it.
    if (!answered) {
        // decideLaunch enters the id before it spawns the task, so a spawn that throws leaves an
        // entry behind.
        askedEvents_.erase(id);  // an ask task that may have been started answers nothing now
        try {
            // Has its own try so that a source that throws here cannot hide the first failure,
            // which is still logged below.
            source_.respond(id, fallbackFor(request));
        } catch (...) {
            // Already logged below; the source could not take the answer either.
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        log_.error(answered ? "Deciding an authorisation event failed after it was answered"
                            : "Deciding an authorisation event failed; answered with the fallback",
                   error);
    } catch (...) {
        log_.error(answered ? "Deciding an authorisation event failed after it was answered: unknown error"
                            : "Deciding an authorisation event failed; answered with the fallback: unknown error");
    }
}

void EndpointEnforcer::decideLaunch(std::uint64_t id, const EndpointAuthRequest::Exec& exec, Instant deadline,
                                    const std::shared_ptr<const SnapshotEnvelope>& envelope,
                                    std::optional<ProcessPolicyResolver::Attribution> parentAttribution) {
    // Must come first: both the decision and the lineage read tree_ from the parent upwards.
    completeAncestry(exec.parentProcessID, ancestryDepth);
    const ProcessPolicyResolver::TrustTest isTrusted = trustTest(*envelope);
    ProcessPolicyResolver::ExecDecision decision =
        ProcessPolicyResolver::decideExec(exec.child, exec.parentProcessID, tree_, envelope->snapshot, isTrusted);
    // The parent's attribution from the handling above is the same walk over the same tree.
    Lineage lineage = parentAttribution ? Lineage(*parentAttribution)
                                        : Lineage(ProcessPolicyResolver::attribution(
                                              exec.parentProcessID, tree_, envelope->snapshot, isTrusted));
    switch (decision.verdict) {
        case NetworkVerdict::allow:
        case NetworkVerdict::block: {
            const EndpointVerdict verdict =
                decision.verdict == NetworkVerdict::allow ? EndpointVerdict::allow() : EndpointVerdict::deny();
            answer(id, verdict);
            // A denied exec leaves the process running its earlier program, so only an allowed one
            // may change the tree.
            if (verdict == EndpointVerdict::allow()) noteLaunched(exec.child);
            report(EndpointActivityRecord{EndpointActivityRecord::Exec{exec.child, std::move(decision.parentApp),
                                                                       verdict, decision.source, std::move(lineage)}});
            return;
        }
        case NetworkVerdict::ask:
            // The entry goes in before the spawn, so it exists however early the task runs.
            askedEvents_.insert_or_assign(id, launchFallback(envelope->settings));
            // The task can outlive this call and the request, so it gets its own child, decision
            // and lineage, and a share of the envelope.
            tasks_.spawn(executor_,
                         launchAskTask(id, exec.child, std::move(decision), deadline, envelope, std::move(lineage)));
            return;
    }
}

// Failures are caught in two stages. One while asking leaves the fallback in verdict and the event
// is still answered; one while answering or reporting is logged and does not leave the task.
Task<void> EndpointEnforcer::launchAskTask(std::uint64_t id, ProcessIdentity child,
                                           ProcessPolicyResolver::ExecDecision decision, Instant deadline,
                                           std::shared_ptr<const SnapshotEnvelope> envelope, Lineage lineage) {
    EndpointVerdict verdict = launchFallback(envelope->settings);
    try {
        // askExec holds the settings by reference, which the envelope in this frame keeps alive
        // across the wait. The parent application is copied because the record below needs it
        // again.
        verdict = co_await askExec(child, decision.parentApp, deadline, envelope->settings);
    } catch (const std::exception& error) {
        log_.error("Launch ask failed; answered with the fallback", error);
    } catch (...) {
        log_.error("Launch ask failed; answered with the fallback: unknown error");
    }
    try {
        answer(id, verdict);
        if (verdict == EndpointVerdict::allow()) noteLaunched(child);
        // The record pairs the verdict that came out of the ask with the source of the policy
        // decision that led to asking.
        report(EndpointActivityRecord{EndpointActivityRecord::Exec{std::move(child), std::move(decision.parentApp),
                                                                   verdict, decision.source, std::move(lineage)}});
    } catch (const std::exception& error) {
        log_.error("Answering an asked launch failed", error);
    } catch (...) {
        log_.error("Answering an asked launch failed: unknown error");
    }
}

void EndpointEnforcer::noteLaunched(const ProcessIdentity& program) {
    // The process runs the program from now on. Its exec's news name the program the process runs
    // when they are read, which may already be the next one (an exec in place at once) or nothing
    // (the process has gone): the image the launch allowed must still stand in its lineage.
    tree_.recordExec(program);
    // Follows the tree update, so attributions resting on the old program are dropped and those
    // made for events handed on earlier are refused.
    if (inbox_->fast) inbox_->fast->advance(program.processID());
}

Task<EndpointVerdict> EndpointEnforcer::askExec(ProcessIdentity child, std::optional<AppIdentity> parentApp,
                                                Instant deadline, const EnforcementSettings& settings) {
    const EndpointVerdict fallback = launchFallback(settings);
    if (!askForwarder_) co_return fallback;
    // The smaller limit wins. With a settings limit of 30 s, a deadline 20 s away and a margin of
    // 2 s, the budget is 18 s; with the deadline 1 s away it is -1 s and nobody is asked.
    const Duration budget =
        enforcer::askBudget(settings.askTimeoutSeconds, deadline, deadlineMargin, clock_.now());
    if (budget <= Duration::zero()) co_return fallback;
    // The outer level stays empty when an exception ends the wait, the inner one when the
    // forwarder gave no verdict. Both must be tested, the outer first.
    std::optional<std::optional<NetworkVerdict>> reply;
    try {
        reply = co_await withTimeout(clock_, budget, forwardLaunch(askForwarder_, std::move(child), std::move(parentApp)));
    } catch (const TaskCancelled&) {
        // A forwarder that dropped its reply: no answer.
    } catch (const std::exception&) {
        // A failed forwarder is no answer, like a lost connection.
    }
    if (!reply || !*reply) co_return fallback;
    switch (**reply) {
        case NetworkVerdict::allow: co_return EndpointVerdict::allow();
        case NetworkVerdict::block: co_return EndpointVerdict::deny();
        // A reply of ask settles nothing, so it ends in the fallback like no reply at all.
        case NetworkVerdict::ask: break;
    }
    co_return fallback;
}

}  // namespace harrowmet
