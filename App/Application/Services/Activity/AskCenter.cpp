/*
 * Answers each ask in stages, going on to the next only while there is no final verdict: the
 * catalog's policy, the automatic decider, then a queue of callers parked on OneShots. The user's
 * answer, a time-out and a policy that now decides a queued ask all end in finish, which clears
 * the entries kept under the ask's id in queue_, continuations_ and timeoutTasks_. There is no
 * lock, so this state relies on everything running on the main executor. A suspension may outlive
 * the centre, so coroutines test a weak pointer to lifetime_ before using members again.
 */
#include "Application/Services/Activity/AskCenter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/Support/Text.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/Concurrency/Sleep.h"

namespace harrowmet {

namespace {

// Absent text stays absent and valid text is left as it is, so later tests for a missing field
// keep their meaning.
void repair(std::optional<std::string>& text) {
    if (text && !text::isValidUtf8(*text)) text = logging_detail::validUtf8(*text);
}

/// The services send paths and names as the system gave them, which may be any bytes; from here on
/// (logs, rules, the database, the prompt) they are valid UTF-8, stray bytes shown as U+FFFD.
AskRequest withValidTexts(AskRequest request) {
    repair(request.bundleIdentifier);
    repair(request.teamIdentifier);
    repair(request.remoteDomain);
    repair(request.remoteAddress);
    repair(request.childDescription);
    repair(request.filePath);
    repair(request.accessedPath);
    return request;
}

bool isFinal(const std::optional<NetworkVerdict>& verdict) {
    return verdict && (*verdict == NetworkVerdict::allow || *verdict == NetworkVerdict::block);
}

// Stands in when the settings cannot be read, so that an ask still gets a finite time-out.
EnforcementSettings defaultSettings() {
    return EnforcementSettings(EnforcementSettings::defaultAskTimeoutSeconds, EnforcementSettings::defaultAskFallbackVerdict,
                               true, {}, EnforcementSettings::defaultTrustsAndHidesApple);
}

// Keeps fractions: 1500 ms becomes 1.5, not 1.
double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

AskCenter::AskCenter(PolicyStore& policyStore, ApplicationRegistry* registry, SettingsProvider settingsProvider,
                     Executor& mainExecutor, Clock& clock)
    : policyStore_(policyStore),
      registry_(registry),
      settingsProvider_(std::move(settingsProvider)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      log_(Log::activity()) {}

AskCenter::~AskCenter() {
    // Expired before any caller is resolved, so that a coroutine resumed by this, at once or
    // later, already sees the centre as gone and leaves its members alone.
    lifetime_.reset();
    for (auto& [id, waiting] : continuations_)
        for (auto& caller : waiting) caller.resolve(std::nullopt);
    continuations_.clear();
}

AskCenter::AskHandler AskCenter::askHandler() {
    // The handler holds only a weak pointer, so a copy kept elsewhere does not prolong the
    // lifetime; the raw pointer is used only after the weak one has been tested.
    std::weak_ptr<Lifetime> lifetime = lifetime_;
    AskCenter* center = this;
    return [lifetime, center](AskRequest request) { return handleWhileAlive(lifetime, center, std::move(request)); };
}

// Static, with parameters taken by value: the coroutine frame owns the weak pointer and the
// request, and neither depends on the function object that started it.
Task<std::optional<AskResponse>> AskCenter::handleWhileAlive(std::weak_ptr<Lifetime> lifetime, AskCenter* center,
                                                             AskRequest request) {
    if (lifetime.expired()) co_return std::nullopt;
    std::optional<AskResponse> response = co_await center->handle(std::move(request));
    co_return response;
}

// ---- answering -------------------------------------------------------------------------------------

Task<std::optional<AskResponse>> AskCenter::handle(AskRequest received) {
    AskRequest request = withValidTexts(std::move(received));

    // 1. The policy in force now: the user may have changed the rules since the service's snapshot.
    if (const std::optional<NetworkVerdict> verdict = policyVerdict(request); isFinal(verdict)) {
        co_return AskResponse(*verdict);
    }

    // Copied to a local before the first suspension, because after one lifetime_ itself may belong
    // to a destroyed object.
    const std::weak_ptr<Lifetime> alive = lifetime_;

    // 2. The automatic decider.
    if (automaticDecider) {
        const AutomaticDecider decider = automaticDecider;  // the member may be replaced meanwhile
        std::optional<NetworkVerdict> decision;
        try {
            Task<std::optional<NetworkVerdict>> deciding = decider(request);
            decision = co_await std::move(deciding);
        } catch (const TaskCancelled&) {
            // Cancellation passes through instead of counting as a failed decider, which would put
            // the ask of a cancelled caller in the queue.
            throw;
        } catch (const std::exception& error) {
            if (!alive.expired()) log_.error("Automatic decider failed", error);
            decision.reset();
        }
        if (alive.expired()) co_return std::nullopt;
        // A decision of ask, none or a failure falls through to the queue; only allow and block
        // are counted and returned.
        if (isFinal(decision)) {
            automaticDecisionCount_.set(automaticDecisionCount_.value() + 1);
            log_.notice("Automatic decision (" + std::string(json::enumName(*decision, networkVerdictNames)) + ") for " +
                        request.bundleIdentifier.value_or("?"));
            co_return AskResponse(*decision);
        }
    }

    // 3. The queue.
    std::optional<EnforcementSettings> settings;
    try {
        Task<EnforcementSettings> reading = settingsProvider_();
        settings.emplace(co_await std::move(reading));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        if (!alive.expired()) log_.error("Reading the ask time-out failed; using the default", error);
        settings.reset();
    }
    if (alive.expired()) co_return std::nullopt;
    if (!settings) settings.emplace(defaultSettings());

    const Duration timeout = settings->askTimeout();
    // Read after both waits, so time spent in the decider does not shorten the user's. With a
    // time-out of 30 seconds and a clock at 100, the deadline is 130.
    const Date now = clock_.currentDate();
    PendingAsk ask(Uuid::random(), std::move(request), now, now.addingTimeInterval(seconds(timeout)));

    // From here to the wait nothing suspends, so two matching asks never both enter the queue.
    const std::string key = ask.coalescingKey();
    // Searched before the size is tested, so a matching ask can still join when the queue is full.
    // It waits under the queued ask's id and deadline, and its own are dropped.
    const auto joined =
        std::find_if(queue_.begin(), queue_.end(), [&](const PendingAsk& queued) { return queued.coalescingKey() == key; });
    OneShot<std::optional<AskResponse>> answer;
    if (joined != queue_.end()) {
        answer = wait(joined->id);
    } else if (queue_.size() >= maximumQueuedAsks) {
        logRefusal(ask.request);
        co_return std::nullopt;
    } else {
        // Copied because the ask is moved into the queue on the next line, while its timer and
        // caller still have to be filed under the id.
        const Uuid id = ask.id;
        queue_.push_back(std::move(ask));
        queueChanged();
        timeoutTasks_.insert_or_assign(id, scope_.spawn(mainExecutor_, expire(id, timeout)));
        answer = wait(id);
    }
    // No member is used after this wait, so no lifetime test is needed here.
    std::optional<AskResponse> response = co_await answer.wait();
    co_return response;
}

OneShot<std::optional<AskResponse>> AskCenter::wait(const Uuid& id) {
    OneShot<std::optional<AskResponse>> caller;
    // The map entry is created by the first caller; callers that join later are added to the same
    // list, and finish resolves them together.
    continuations_[id].push_back(caller);
    return caller;
}

void AskCenter::logRefusal(const AskRequest& request) {
    // Only the first refusal is logged by itself; later ones are counted until finish frees a
    // place. Five refusals in a row give one warning now and a total of 5 afterwards.
    if (refusedWhileFull_++ == 0) {
        log_.warning("Ask queue full (" + std::to_string(maximumQueuedAsks) + " waiting); an ask for " +
                     request.bundleIdentifier.value_or("?") + " gets no answer");
    }
}

Task<void> AskCenter::expire(Uuid id, Duration after) {
    // Both results are kept: g++ 12 mislays the frame of a coroutine that discards the sleep's result
    // and then awaits inside a condition (a crash in debug builds, a timer that never fires in release).
    const SleepResult slept = co_await sleepFor(clock_, after);
    const bool cancelled = co_await taskIsCancelled();
    // Either sign of cancellation ends the timer without touching the ask.
    if (slept == SleepResult::cancelled || cancelled) co_return;
    // The task belongs to the centre's scope: it never runs on once the centre is gone.
    finish(id, std::nullopt);
}

// Brings the centre's own state up to date before any caller is resolved. An id that is no longer
// queued resolves nobody, though queueChanged is still called.
void AskCenter::finish(const Uuid& id, const std::optional<AskResponse>& response) {
    if (const auto timer = timeoutTasks_.find(id); timer != timeoutTasks_.end()) {
        const TaskHandle task = timer->second;
        timeoutTasks_.erase(timer);
        // When the time-out itself is the caller, this cancels the running timer, which is already
        // past its cancellation test and so still completes.
        task.cancel();
    }

    // Erasing shifts the queue's elements, so id must not refer into queue_; callers pass an id
    // from their own copy.
    std::erase_if(queue_, [&](const PendingAsk& ask) { return ask.id == id; });
    if (refusedWhileFull_ > 0 && queue_.size() < maximumQueuedAsks) {
        if (refusedWhileFull_ > 1) {
            log_.warning(std::to_string(refusedWhileFull_) + " asks got no answer while the ask queue was full");
        }
        refusedWhileFull_ = 0;
    }
    queueChanged();

    std::vector<OneShot<std::optional<AskResponse>>> waiting;
    if (auto found = continuations_.find(id); found != continuations_.end()) {
        // Taken out of the map before anyone is resolved, so a resumed caller that changes
        // continuations_ cannot disturb the loop.
        waiting = std::move(found->second);
        continuations_.erase(found);
    }
    for (const auto& caller : waiting) caller.resolve(response);
}

void AskCenter::queueChanged() {
    if (!queueDidChange) return;
    // An exception leaving here would stop finish before it resolves the waiting callers.
    try {
        queueDidChange();
    } catch (const std::exception& error) {
        log_.error("Showing the ask queue failed", error);
    }
}

// ---- the user's answer -----------------------------------------------------------------------------

Task<void> AskCenter::resolve(Uuid id, NetworkVerdict verdict, RememberScope remember) {
    const auto found = std::find_if(queue_.begin(), queue_.end(), [&](const PendingAsk& ask) { return ask.id == id; });
    if (found == queue_.end()) co_return;  // already finished, by its time-out for instance
    // A copy, because finish erases the queued element while the rule still has to be made from
    // it.
    PendingAsk ask = *found;

    // Everyone waiting hears the answer before anything is written.
    finish(id, AskResponse(verdict));
    if (remember == RememberScope::onlyThisTime) co_return;

    const std::weak_ptr<Lifetime> alive = lifetime_;
    co_await this->remember(std::move(ask), verdict, remember);
    if (alive.expired()) co_return;
    settleQuestionsAnsweredByPolicy();
}

void AskCenter::settleQuestionsAnsweredByPolicy() {
    // Iterates over a copy, since finish removes elements from queue_. If a new rule decides two
    // of three queued asks, those two are answered and the third keeps waiting.
    const std::vector<PendingAsk> asked = queue_;
    for (const auto& ask : asked) {
        if (const std::optional<NetworkVerdict> verdict = policyVerdict(ask.request); isFinal(verdict)) {
            finish(ask.id, AskResponse(*verdict));
        }
    }
}

// ---- the policy in force ---------------------------------------------------------------------------

AppIdentity AskCenter::identity(const std::string& bundle, const std::optional<std::string>& team) const {
    if (registry_) return registry_->identityForBundle(bundle, team);
    return AppIdentity(bundle, team, std::nullopt);
}

std::optional<NetworkVerdict> AskCenter::policyVerdict(const AskRequest& request) {
    // This test also lets decidedByPolicy dereference the bundle identifier without one of its
    // own.
    if (!request.bundleIdentifier) return std::nullopt;
    try {
        return decidedByPolicy(request);
    } catch (const std::exception& error) {
        // No verdict: the ask goes on to the decider and the user rather than failing the caller.
        log_.error("Deciding an ask from the policy failed", error);
        return std::nullopt;
    }
}

std::optional<NetworkVerdict> AskCenter::decidedByPolicy(const AskRequest& request) const {
    // The catalog, not the last snapshot: an edit counts from the moment it reaches the catalog.
    const EffectivePolicy policy = policyStore_.catalog().effectivePolicy(
        identity(*request.bundleIdentifier, request.teamIdentifier), policyStore_.compiler().resolver);

    switch (request.resolvedKind()) {
        case AskKind::fileAccess: {
            if (!request.accessedPath || !request.fileOperations) return std::nullopt;
            const FileAccessDecision::Split split =
                policy.file().access(FilePath(*request.accessedPath)).split(*request.fileOperations);
            // Denial is tested first: if one requested operation is denied and another is to be
            // asked about, the whole request is blocked without a prompt. Allow needs both sets to
            // be empty.
            if (!split.denied.isEmpty()) return NetworkVerdict::block;
            if (!split.asked.isEmpty()) return NetworkVerdict::ask;
            return NetworkVerdict::allow;
        }
        case AskKind::processLaunch:
            switch (policy.childProcess().value) {
                case ChildProcessPolicy::ask: return NetworkVerdict::ask;
                case ChildProcessPolicy::block: return NetworkVerdict::block;
                case ChildProcessPolicy::followParent:
                case ChildProcessPolicy::independent: return NetworkVerdict::allow;
            }
            return std::nullopt;
        case AskKind::network: {
            NetworkAccessRequest access;
            access.remoteDomain = request.remoteDomain;
            if (request.remoteAddress) access.remoteAddress = IPAddress::parse(*request.remoteAddress);
            access.remotePort = request.remotePort;
            access.transport = request.transport;
            access.direction = request.direction;
            access.isNameResolution = false;
            // The verdict may be ask, which handle treats as undecided and passes on.
            return policy.network().decide(access, clock_.currentDate()).verdict;
        }
    }
    return std::nullopt;
}

}  // namespace harrowmet
