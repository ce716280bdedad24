#include "EndpointKit/Enforcer/EndpointEnforcer.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "EndpointKit/Enforcer/EnforcerSupport.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

std::size_t EndpointEnforcer::TrustedKeyHash::operator()(const TrustedKey& key) const noexcept {
    return hashValues(key.subject, key.executable, key.originBundle.has_value(),
                      key.originBundle ? std::hash<FilePath>{}(*key.originBundle) : 0, static_cast<int>(key.kind),
                      key.minute);
}

std::size_t EndpointEnforcer::FileAskKeyHash::operator()(const FileAskKey& key) const noexcept {
    return hashValues(key.app, key.rulePath, key.operations);
}

EndpointEnforcer::EndpointEnforcer(EndpointEventSource& source, Executor& executor, Clock& clock,
                                   AskForwarder askForwarder, FileAskForwarder fileAskForwarder,
                                   ActivitySink activitySink, Options options)
    : source_(source),
      executor_(executor),
      clock_(clock),
      askForwarder_(std::move(askForwarder)),
      fileAskForwarder_(std::move(fileAskForwarder)),
      activitySink_(std::move(activitySink)),
      log_(Log::endpointSecurity()),
      options_(Options{options.highWaterMark == 0 ? 1 : options.highWaterMark,
                       options.batchSize == 0 ? 1 : options.batchSize, options.watchdog,
                       options.decidesOpensOnArrival}) {
    inbox_->watchdog = options_.watchdog;
    if (options_.decidesOpensOnArrival) inbox_->fast = std::make_shared<EndpointFastDecider>();
}

EndpointEnforcer::~EndpointEnforcer() {
    // Nothing more is decided on arrival: later events find the inbox closed and get the fallback. What
    // was decided is still reported.
    if (inbox_->fast) {
        inbox_->fast->setEnvelope(nullptr);
        // An open decided just before is answered already: its record must not be lost on its way.
        if (!inbox_->fast->settle(std::chrono::seconds(1)))
            log_.error("An open decided on arrival was still on its way as the enforcer stopped; its record is lost");
        reportDecidedOnArrival();
    }
    // Events still waiting would hold their processes until the kernel gives up: answer them now.
    std::deque<Inbox::Queued> waiting;
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->closed = true;
        waiting.swap(inbox_->auths);
        inbox_->notifications.clear();
    }
    for (const auto& [id, verdict] : askedEvents_) {
        try {
            source_.respond(id, verdict);
        } catch (...) {
            // Nothing more can be done for it while going away.
        }
    }
    const int mode = inbox_->overflowAnswer.load(std::memory_order_relaxed);
    for (const Inbox::Queued& queued : waiting) {
        const auto& auth = std::get<EndpointMessage::Auth>(queued.message);
        try {
            source_.respond(auth.id, overflowVerdict(mode, auth.request));
        } catch (...) {
            // Nothing more can be done for it while going away.
        }
    }
}

// ---- Envelope and muting ----

void EndpointEnforcer::update(const SnapshotEnvelope& envelope) {
    if (envelope_ && envelope_->version() >= envelope.version()) return;
    update(std::make_shared<const SnapshotEnvelope>(envelope));
}

void EndpointEnforcer::update(std::shared_ptr<const SnapshotEnvelope> envelope) {
    if (!envelope) return;
    if (envelope_ && envelope_->version() >= envelope->version()) return;
    envelope_ = std::move(envelope);
    if (inbox_->fast) inbox_->fast->setEnvelope(envelope_);
    fileAskMemo_.clear();
    memoSweepAt_ = 64;
    const EnforcementSettings& settings = envelope_->settings;
    int mode = allowEverything;
    if (settings.isEndpointEnforcementEnabled) {
        switch (settings.askFallbackVerdict) {
            case NetworkVerdict::allow: mode = fallbackAllow; break;
            case NetworkVerdict::ask: mode = fallbackAsk; break;
            case NetworkVerdict::block: mode = fallbackBlock; break;
        }
    }
    if (inbox_->overflowAnswer.exchange(mode, std::memory_order_relaxed) != mode || !fallbackTold_) {
        // What the source answers by itself (overdue events, unreadable processes) follows the policy.
        fallbackTold_ = true;
        try {
            source_.setFallback(mode != fallbackBlock, mode == allowEverything || mode == fallbackAllow);
        } catch (const std::exception& error) {
            log_.error("The source's fallback was not set", error);
        }
    }
    applyMuting(*envelope_);
}

std::uint64_t EndpointEnforcer::currentVersion() const { return envelope_ ? envelope_->version() : 0; }

std::vector<FilePath> EndpointEnforcer::mutedPrefixes(const SnapshotEnvelope& in) {
    std::vector<FilePath> prefixes;
    for (const MonitoringExclusion& exclusion : in.settings.excludedApps) {
        if (!exclusion.path) continue;
        if (in.snapshot.policy(exclusion.app).hasForcedRestrictions()) continue;
        prefixes.push_back(*exclusion.path);
    }
    return prefixes;
}

void EndpointEnforcer::applyMuting(const SnapshotEnvelope& envelope) {
    std::vector<FilePath> wanted = mutedPrefixes(envelope);
    if (wanted == mutedPrefixes_) return;
    bool applied = false;
    try {
        applied = source_.mute(wanted);
    } catch (const std::exception& error) {
        log_.error("Kernel muting failed", error);
    }
    if (applied) {
        mutedPrefixes_ = std::move(wanted);
    } else {
        // The stored list still differs, so the next envelope tries again.
        log_.warning("Kernel muting for trusted apps not fully applied; will retry");
    }
}

// ---- Processes and attribution ----

void EndpointEnforcer::apply(const EndpointNotification& notification) {
    std::visit(
        [this](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, EndpointNotification::Exec>) {
                if (n.creationLost) {
                    // A pid may have been reused unseen: no exited entry stands for it any more.
                    tree_.forgetExited();
                    tree_.recordWithoutLineage(n.process);
                } else {
                    tree_.recordExec(n.process);
                }
            } else if constexpr (std::is_same_v<N, EndpointNotification::Fork>) {
                tree_.recordFork(n.parentProcessID, n.childProcessID);
            } else {
                tree_.recordExit(n.processID);
            }
        },
        notification.value);
}

std::optional<ProcessIdentity> EndpointEnforcer::actingProcess(const EndpointAuthRequest& of) {
    if (const auto* exec = std::get_if<EndpointAuthRequest::Exec>(&of.value)) {
        completeAncestry(exec->parentProcessID, ancestryDepth);
        return tree_.identity(exec->parentProcessID);
    }
    return std::visit(
        [](const auto& request) -> std::optional<ProcessIdentity> {
            using R = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<R, EndpointAuthRequest::Exec>) {
                return std::nullopt;
            } else {
                return request.process;
            }
        },
        of.value);
}

void EndpointEnforcer::recordUnknown(const ProcessIdentity& process) {
    if (newsLost_) {
        tree_.recordWithoutLineage(process);
    } else {
        tree_.recordExec(process);
    }
}

void EndpointEnforcer::completeAncestry(std::int32_t from, int maxDepth) {
    if (maxDepth < 1) return;
    if (newsLost_ && !tree_.find(from)) {
        // Its parents now need not be the ones it was made by.
        if (std::optional<ProcessIdentity> looked = source_.identityOfRunningProcess(from);
            looked && looked->processID() == from)
            tree_.recordWithoutLineage(*looked);
        return;
    }
    std::int32_t current = from;
    int steps = 0;
    // Recorded together at the end, parents first, so that each carries its parent's lineage.
    std::vector<ProcessIdentity> found;
    while (steps < maxDepth) {
        const ProcessIdentity* known = tree_.find(current);
        if (!known) {
            std::optional<ProcessIdentity> looked = source_.identityOfRunningProcess(current);
            // A source answering for another pid would make this look up the same pid for ever.
            if (!looked || looked->processID() != current) break;
            found.push_back(std::move(*looked));
            known = &found.back();
        }
        const std::int32_t parent = known->parentProcessID();
        if (parent < 2 || parent == current) break;
        current = parent;
        ++steps;
    }
    if (!found.empty()) tree_.recordRunning(found);
}

ProcessPolicyResolver::TrustTest EndpointEnforcer::trustTest(const SnapshotEnvelope& envelope) const {
    return [&envelope](const ProcessIdentity& process) { return envelope.isTrusted(process); };
}

ProcessPolicyResolver::Attribution EndpointEnforcer::attribution(const ProcessIdentity& process,
                                                                 const SnapshotEnvelope& in) {
    const std::int32_t pid = process.processID();
    const ProcessIdentity* held = tree_.find(pid);
    if (!held) {
        recordUnknown(process);
    } else if (held->executablePath() != process.executablePath()) {
        // The event names another program than the tree holds: its exec's news were lost (dropped
        // here, or lost by the kernel). It is taken as the exec in place it was, and nothing decided
        // on arrival for the old program may stand.
        tree_.recordExec(process);
        if (inbox_->fast) inbox_->fast->advance(pid);
    }
    completeAncestry(pid, ancestryDepth);
    if (const auto responsible = process.responsibleProcessID(); responsible && *responsible != pid) {
        completeAncestry(*responsible, ancestryDepth);
    }
    return ProcessPolicyResolver::attribution(pid, tree_, in.snapshot, trustTest(in));
}

// ---- Reporting and trusted platform counts ----

void EndpointEnforcer::report(const EndpointActivityRecord& record) {
    if (!activitySink_) return;
    try {
        activitySink_(record);
    } catch (const std::exception& error) {
        log_.error("Activity record not delivered", error);
    } catch (...) {
        log_.error("Activity record not delivered: unknown error");
    }
}

void EndpointEnforcer::countTrustedApple(const ProcessIdentity& process,
                                         const ProcessPolicyResolver::Attribution& attribution,
                                         const EndpointAuthRequest& request) {
    using Kind = EndpointActivityRecord::TrustedActivityKind;
    const Kind kind =
        isLaunch(request) ? Kind::processLaunch : Kind::fileAccess;
    const std::int64_t minute = enforcer::minuteOf(clock_.currentDate());
    if (minute != trustedMinute_) {
        flushTrustedCounts();
        trustedMinute_ = minute;
    }
    std::string subject;
    const auto& origin = attribution.origin();
    if (origin && origin->process.signingIdentifier()) {
        subject = *origin->process.signingIdentifier();
    } else if (process.signingIdentifier()) {
        subject = *process.signingIdentifier();
    } else {
        subject = process.executablePath().string();
    }
    TrustedKey key{std::move(subject), process.executablePath(),
                   origin ? std::optional<FilePath>(origin->bundlePath) : std::nullopt, kind, minute};
    ++trustedCounts_[std::move(key)];
}

void EndpointEnforcer::flushTrustedCounts() {
    if (trustedCounts_.empty()) return;
    auto counts = std::exchange(trustedCounts_, {});
    for (const auto& [key, count] : counts) {
        report(EndpointActivityRecord{
            EndpointActivityRecord::TrustedApple{key.subject, key.executable, key.originBundle, key.kind, count}});
    }
}

PolicySource EndpointEnforcer::reportSource(const std::vector<FileCheck>& checks) {
    for (const FileCheck& check : checks) {
        if (!check.isFullyAllowed()) return check.source;
    }
    return checks.empty() ? PolicySource::global : checks.front().source;
}

// ---- Answering ----

void EndpointEnforcer::answer(std::uint64_t id, const EndpointVerdict& verdict) {
    // Marked first: a source that throws has still been asked once, and a second answer is not tried.
    if (handlingID_ == id) handlingAnswered_ = true;
    if (!askedEvents_.empty()) askedEvents_.erase(id);
    source_.respond(id, verdict);
}

EndpointVerdict EndpointEnforcer::fallbackFor(const EndpointAuthRequest& request) const {
    int mode = allowEverything;
    if (envelope_ && envelope_->settings.isEndpointEnforcementEnabled) {
        mode = envelope_->settings.askFallbackVerdict == NetworkVerdict::allow  ? fallbackAllow
               : envelope_->settings.askFallbackVerdict == NetworkVerdict::ask ? fallbackAsk
                                                                                : fallbackBlock;
    }
    return overflowVerdict(mode, request);
}

EndpointVerdict EndpointEnforcer::overflowVerdict(int mode, const EndpointAuthRequest& request) {
    if (mode == allowEverything) return EndpointVerdict::allow();
    // A launch is refused only when the fallback is block; a file operation passes only when it is allow.
    if (isLaunch(request)) {
        return mode == fallbackBlock ? EndpointVerdict::deny() : EndpointVerdict::allow();
    }
    return mode == fallbackAllow ? EndpointVerdict::allow() : EndpointVerdict::deny();
}

// ---- The message loop ----

Task<void> EndpointEnforcer::run() {
    if (running_) co_return;
    running_ = true;
    OneShot<bool> finished;
    streamFinished_.emplace(finished.producer());

    std::shared_ptr<Inbox> inbox = inbox_;
    EndpointEventSource* source = &source_;
    Executor* executor = &executor_;
    const std::size_t highWaterMark = options_.highWaterMark;
    std::weak_ptr<EndpointEnforcer*> owner = alive_;
    source_.messages(
        [inbox, source, executor, highWaterMark, owner](EndpointMessage message) {
            enqueue(inbox, *source, *executor, highWaterMark, std::move(message), owner);
        },
        [inbox, executor, owner] {
            bool post = false;
            {
                std::lock_guard lock(inbox->mutex);
                inbox->streamEnded = true;
                if (!inbox->closed && !inbox->drainPosted) post = inbox->drainPosted = true;
            }
            if (post) postDrain(*executor, owner);
        });
    // Subscribed first: reading the running processes can take a while (the package index), and what
    // arrives meanwhile waits in the inbox to be decided by the snapshot held, in order, after this. The
    // stream's fork, exec and exit news of that time are applied after the table; they only repeat
    // what it shows or bring it forward.
    try {
        // Parents first, so that each process carries its lineage from the start.
        tree_.recordRunning(source_.runningProcesses());
    } catch (const std::exception& error) {
        log_.error("Running processes not read; the tree fills as events arrive", error);
    }
    co_await finished.waitThroughCancel();
}

namespace {

// The process whose entry in the tree a notification changes.
std::int32_t changedProcess(const EndpointNotification& notification) {
    return std::visit(
        [](const auto& n) -> std::int32_t {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, EndpointNotification::Exec>) {
                return n.process.processID();
            } else if constexpr (std::is_same_v<N, EndpointNotification::Fork>) {
                return n.childProcessID;
            } else {
                return n.processID;
            }
        },
        notification.value);
}

}  // namespace

bool EndpointEnforcer::decideOnArrival(const std::shared_ptr<Inbox>& inbox, EndpointEventSource& source,
                                       Executor& executor, const EndpointMessage::Auth& auth,
                                       const std::weak_ptr<EndpointEnforcer*>& owner) {
    // From before the decision until its record is queued: the enforcer going away waits for it.
    struct Deciding {
        EndpointFastDecider& fast;
        explicit Deciding(EndpointFastDecider& decider) : fast(decider) { fast.beginDecision(); }
        ~Deciding() { fast.endDecision(); }
    } deciding(*inbox->fast);
    std::optional<EndpointFastDecider::Decision> decision;
    try {
        decision = inbox->fast->decide(auth.request);
    } catch (...) {
        return false;  // the enforcer decides it, and logs what fails there
    }
    if (!decision) return false;
    try {
        source.respond(auth.id, decision->verdict);
    } catch (...) {
        // On the source's own thread: it must never see an exception of ours.
    }
    const std::size_t waiting = inbox->fast->queueRecord(std::move(*decision));
    if (waiting == 1) {
        executor.post([owner] {
            if (auto self = owner.lock()) (*self)->scheduleArrivalReport();
        });
    } else if (waiting == arrivalReportBatch) {
        executor.post([owner] {
            if (auto self = owner.lock()) (*self)->reportDecidedOnArrival();
        });
    }
    return true;
}

void EndpointEnforcer::scheduleArrivalReport() {
    if (arrivalReportTimer_.isPending()) return;
    std::weak_ptr<EndpointEnforcer*> owner = alive_;
    arrivalReportTimer_ = ScopedTimer(clock_.schedule(clock_.now() + arrivalReportDelay, executor_, [owner] {
        if (auto self = owner.lock()) (*self)->reportDecidedOnArrival();
    }));
}

void EndpointEnforcer::reportDecidedOnArrival() {
    if (!inbox_->fast) return;
    for (const EndpointFastDecider::Decision& decided : inbox_->fast->takeRecords()) report(decided.record());
}

void EndpointEnforcer::enqueue(const std::shared_ptr<Inbox>& inbox, EndpointEventSource& source, Executor& executor,
                               std::size_t highWaterMark, EndpointMessage message,
                               std::weak_ptr<EndpointEnforcer*> owner) {
    const bool isAuth = std::holds_alternative<EndpointMessage::Auth>(message.value);
    // A notification with more on its way leaves the executor asleep: the run wakes it once.
    const bool quiet = !isAuth && message.moreFollows;
    std::uint64_t generation = 0;
    if (inbox->fast) {
        // Forks, execs and exits reach the tree in this order, so they move the generation here.
        if (!isAuth) {
            inbox->fast->advance(changedProcess(std::get<EndpointMessage::Notify>(message.value).notification));
        } else if (!source.hasMoreWaiting() &&
                   decideOnArrival(inbox, source, executor, std::get<EndpointMessage::Auth>(message.value), owner)) {
            if (inbox->unposted.load(std::memory_order_relaxed)) wakeForUnposted(inbox, executor, owner);
            return;
        }
        generation = inbox->fast->generation();
    }
    std::vector<EndpointMessage::Auth> shed;
    bool post = false;
    bool droppedAny = false;
    {
        std::lock_guard lock(inbox->mutex);
        if (inbox->closed) {
            if (auto* auth = std::get_if<EndpointMessage::Auth>(&message.value)) shed.push_back(std::move(*auth));
        } else {
            Inbox::Queued queued{inbox->nextSequence++, std::move(message.value), generation};
            (isAuth ? inbox->auths : inbox->notifications).push_back(std::move(queued));
            // Past the mark the oldest waiting events are answered now rather than wait behind the rest.
            while (inbox->auths.size() > highWaterMark) {
                shed.push_back(std::move(std::get<EndpointMessage::Auth>(inbox->auths.front().message)));
                inbox->auths.pop_front();
            }
            // Notifications need no answer, but must not grow without bound either.
            std::uint64_t dropped = 0;
            while (inbox->notifications.size() > highWaterMark * notificationsPerHighWaterMark) {
                inbox->notifications.pop_front();
                ++dropped;
            }
            if (dropped) inbox->droppedNotifications.fetch_add(dropped, std::memory_order_relaxed);
            droppedAny = dropped != 0;
            if (!inbox->drainPosted) {
                if (quiet) {
                    inbox->unposted = true;
                } else {
                    post = inbox->drainPosted = true;
                    inbox->unposted = false;
                }
            }
            if (inbox->watchdog) inbox->watchdog->waiting(EventPathWatchdog::Stage::enforcer, ContinuousClock::now());
        }
    }
    // The tree misses what was dropped: nothing attributed before may be kept.
    if (droppedAny && inbox->fast) inbox->fast->advance();
    if (!shed.empty()) {
        const int mode = inbox->overflowAnswer.load(std::memory_order_relaxed);
        for (const EndpointMessage::Auth& auth : shed) {
            try {
                source.respond(auth.id, overflowVerdict(mode, auth.request));
            } catch (...) {
                // On the source's own thread: it must never see an exception of ours.
            }
        }
        inbox->overflowAnswered.fetch_add(shed.size(), std::memory_order_relaxed);
    }
    if (post) postDrain(executor, owner);
}

void EndpointEnforcer::wakeForUnposted(const std::shared_ptr<Inbox>& inbox, Executor& executor,
                                       const std::weak_ptr<EndpointEnforcer*>& owner) {
    bool post = false;
    {
        std::lock_guard lock(inbox->mutex);
        if (inbox->unposted && !inbox->drainPosted && !inbox->closed) post = inbox->drainPosted = true;
        inbox->unposted = false;
    }
    if (post) postDrain(executor, owner);
}

void EndpointEnforcer::postDrain(Executor& executor, const std::weak_ptr<EndpointEnforcer*>& owner) {
    executor.post([owner] {
        if (auto self = owner.lock()) (*self)->drain();
    });
}

std::size_t EndpointEnforcer::waitingMessages() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->auths.size() + inbox_->notifications.size();
}

void EndpointEnforcer::drain() {
    // Opens decided on arrival came before whatever is waiting now.
    if (inbox_->fast) reportDecidedOnArrival();
    if (const std::uint64_t dropped = inbox_->droppedNotifications.load(std::memory_order_relaxed);
        dropped != droppedSeen_) {
        // The dropped news were older than any still waiting: known before those are applied. A pid
        // whose fork was among them must not be taken for the process that exited under it.
        droppedSeen_ = dropped;
        newsLost_ = true;
        tree_.forgetExited();
    }
    std::vector<Inbox::Queued> batch;
    batch.reserve(options_.batchSize);
    bool more = false;
    bool ended = false;
    {
        std::lock_guard lock(inbox_->mutex);
        auto& auths = inbox_->auths;
        auto& notifications = inbox_->notifications;
        while (batch.size() < options_.batchSize && (!auths.empty() || !notifications.empty())) {
            // Both queues keep arrival order; the smaller sequence number came first.
            const bool takeAuth =
                !auths.empty() && (notifications.empty() || auths.front().sequence < notifications.front().sequence);
            auto& queue = takeAuth ? auths : notifications;
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        more = !auths.empty() || !notifications.empty();
        if (!more) inbox_->drainPosted = false;
        ended = !more && inbox_->streamEnded;
        if (inbox_->watchdog)
            inbox_->watchdog->progressed(EventPathWatchdog::Stage::enforcer, !batch.empty() || more, ContinuousClock::now());
    }
    for (Inbox::Queued& queued : batch) {
        EndpointMessage::Value& message = queued.message;
        if (auto* auth = std::get_if<EndpointMessage::Auth>(&message)) {
            if (inbox_->fast) handlingGeneration_ = queued.generation;
            handle(auth->id, auth->request, auth->deadline);
            handlingGeneration_.reset();
        } else {
            try {
                apply(std::get<EndpointMessage::Notify>(message).notification);
            } catch (const std::exception& error) {
                log_.error("Process notification not applied", error);
            }
        }
    }
    noteOverflowForLog();
    if (!more && !batch.empty() && inbox_->watchdog) {
        // Handled; idle again unless more arrived meanwhile (whose drain is posted already).
        std::lock_guard lock(inbox_->mutex);
        if (inbox_->auths.empty() && inbox_->notifications.empty())
            inbox_->watchdog->progressed(EventPathWatchdog::Stage::enforcer, false, ContinuousClock::now());
    }
    if (more) {
        postDrain(executor_, alive_);
    } else if (ended && streamFinished_) {
        streamFinished_->resolve(true);
    }
}

void EndpointEnforcer::noteOverflowForLog() {
    static constexpr Duration interval = std::chrono::minutes(1);
    const std::uint64_t total = inbox_->overflowAnswered.load(std::memory_order_relaxed);
    const std::uint64_t dropped = inbox_->droppedNotifications.load(std::memory_order_relaxed);
    if (total == overflowLogged_ && dropped == droppedLogged_) return;
    const Instant now = clock_.now();
    if (!overflowLoggedAt_ || now - *overflowLoggedAt_ >= interval) {
        const std::uint64_t count = total - overflowLogged_;
        const std::uint64_t droppedCount = dropped - droppedLogged_;
        log_.warning([count, droppedCount] {
            std::string message = "Answered " + std::to_string(count) +
                                  " authorisation events with the fallback because too many were waiting";
            if (droppedCount) message += "; dropped " + std::to_string(droppedCount) + " process notifications";
            return message;
        });
        overflowLogged_ = total;
        droppedLogged_ = dropped;
        overflowLoggedAt_ = now;
        return;
    }
    if (overflowLogTimer_.isPending()) return;
    std::weak_ptr<EndpointEnforcer*> owner = alive_;
    overflowLogTimer_ = ScopedTimer(clock_.schedule(*overflowLoggedAt_ + interval, executor_, [owner] {
        if (auto self = owner.lock()) (*self)->noteOverflowForLog();
    }));
}

}  // namespace harrowmet
