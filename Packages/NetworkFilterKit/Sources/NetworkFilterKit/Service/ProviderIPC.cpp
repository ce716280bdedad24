/*
 * Links the network filter to the application: it admits peers, takes in rule snapshots, asks for
 * verdicts and sends activity. Each connection gets a number that keys its entries in the
 * connection tables, so its end can clear them all. lock_ guards those tables, the mirrored
 * envelope, the batcher and the trusted counts; calls into links, the listener and the holder are
 * made after it is released. A delivered snapshot goes to the mirror, then the disk cache, then
 * the holder. Events gather in the batcher until a timed flush hands them to the current link.
 */
#include "NetworkFilterKit/Service/ProviderIPC.h"

#include <cmath>

#include "FirewallCore/Identity/ApplicationBundle.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/SystemExtensions/FilterSwitch.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "SharedModels/Snapshot/SnapshotCache.h"
#include "SharedModels/Snapshot/SnapshotVersionStep.h"

namespace harrowmet {

namespace {

/// Lets the first of time-out, reply and failure answer an ask; later answers do nothing.
class OnceBox {
public:
    explicit OnceBox(ProviderIPC::AskCompletion completion) : completion_(std::move(completion)) {}

    void setTimer(Timer timer) {
        std::lock_guard guard(lock_);
        timer_ = std::move(timer);
    }

    // Takes the completion and the timer under the lock but runs them outside it, so a completion
    // is free to do anything without blocking another finisher. With a reply after 3 s and a
    // time-out at 30 s, the reply takes the completion and any later call returns at the null
    // test.
    void finish(std::optional<NetworkVerdict> verdict) {
        ProviderIPC::AskCompletion taken;
        Timer timer;
        {
            std::lock_guard guard(lock_);
            taken = std::move(completion_);
            // Null is the mark that an answer was given, so it is set outright and not left to
            // whatever the move leaves behind.
            completion_ = nullptr;
            timer = std::move(timer_);
        }
        if (!taken) return;
        timer.cancel();  // a reply came first: the pending time-out need not hold memory until it is due
        taken(verdict);
    }

private:
    std::mutex lock_;
    ProviderIPC::AskCompletion completion_;
    Timer timer_;
};

// Keeps "no path" distinct from an empty path.
std::optional<std::string> text(const std::optional<FilePath>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

// The parameters of these coroutines are taken by value, so they live in the coroutine's frame; a
// reference could dangle once the caller has gone on during a suspension.
Task<void> adoptEnvelope(std::shared_ptr<SnapshotHolder> holder, SnapshotEnvelope envelope) {
    (void)co_await holder->update(std::move(envelope));
}

// The locked pointer stays in the frame across the co_await, so the service cannot be destroyed
// halfway through receive. If it is already gone the answer is version 0, the same as for a
// service that holds no snapshot.
Task<std::optional<std::string>> deliverSnapshotCall(std::weak_ptr<ProviderIPC> service, std::string payload) {
    std::shared_ptr<ProviderIPC> ipc = service.lock();
    if (!ipc) co_return xpc::encodeSnapshotVersion(0);
    const std::uint64_t held = co_await ipc->receive(std::move(payload));
    co_return xpc::encodeSnapshotVersion(held);
}

Task<std::optional<std::string>> currentVersionCall(std::weak_ptr<ProviderIPC> service) {
    const std::shared_ptr<ProviderIPC> ipc = service.lock();
    co_return xpc::encodeSnapshotVersion(ipc ? ipc->mirroredVersion() : 0);
}

// A service that is gone still yields a report, with version 0. If the report cannot be encoded,
// the reply is empty and no exception leaves the coroutine.
Task<std::optional<std::string>> reportHealthCall(std::weak_ptr<ProviderIPC> service) {
    const std::shared_ptr<ProviderIPC> ipc = service.lock();
    const ExtensionHealth health(ipc ? ipc->mirroredVersion() : 0, ExtensionHealth::Client::running());
    std::optional<std::string> reply;
    try {
        reply = health.encoded();
    } catch (...) {
        reply.reset();
    }
    co_return reply;
}

// Shares ownership of the switch, so unlike the snapshot calls it does not depend on the service
// still being alive.
Task<std::optional<std::string>> loadFilterCall(std::shared_ptr<FilterSwitch> filterSwitch) {
    co_return filterSwitch->load();
}

// save reads the payload through a string_view, and the text it points at is held by this frame.
Task<std::optional<std::string>> saveFilterCall(std::shared_ptr<FilterSwitch> filterSwitch, std::string payload) {
    co_return filterSwitch->save(payload);
}

}  // namespace

// Folds the four parts into one seed. The shifts make the order count, so swapping two parts gives
// a different mix.
std::size_t ProviderIPC::TrustedKeyHash::operator()(const TrustedKey& k) const noexcept {
    std::size_t seed = std::hash<std::string>{}(k.subject);
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<FilePath>{}(k.executable));
    // The added 1 keeps a bundle whose path hashes to 0 apart from no bundle, which mixes in 0.
    mix(k.originBundle ? std::hash<FilePath>{}(*k.originBundle) + 1 : 0);
    mix(std::hash<std::int64_t>{}(k.minute));
    return seed;
}

// The object has a shared owner from the start. weak_from_this, which the listener, the exported
// calls and the flush timer rely on, would otherwise give an empty pointer and their callbacks
// would do nothing.
std::shared_ptr<ProviderIPC> ProviderIPC::make(std::shared_ptr<SnapshotHolder> holder, Environment environment) {
    return std::shared_ptr<ProviderIPC>(new ProviderIPC(std::move(holder), std::move(environment)));
}

// gate_ reads the member environment_, since the parameter has been moved from by then;
// environment_ must therefore be declared before gate_ in the class.
ProviderIPC::ProviderIPC(std::shared_ptr<SnapshotHolder> holder, Environment environment)
    : holder_(std::move(holder)), environment_(std::move(environment)), gate_(environment_.stateFolder.string()) {}

// No lock is needed, as no owner is left and the weak callbacks can no longer reach the object.
// After stopListening the pointer is empty and nothing is stopped twice.
ProviderIPC::~ProviderIPC() {
    if (listener_) listener_->stop();
}

// MARK: listening

void ProviderIPC::startListening() {
    const std::string name = IPCConstants::declaredFilterMachServiceName(environment_.informationDictionary)
                                 .value_or(std::string(IPCConstants::legacyFilterMachServiceName));
    // Without a socket folder nothing is started and listener_ stays empty, which the stop and
    // accept paths test for.
    if (environment_.socketFolder.empty()) return;
    ResilientXPCListener::Configuration configuration;
    configuration.machServiceName = name;
    configuration.relaunchesOnFailure = false;
    configuration.stateFolder = environment_.stateFolder.string();
    // This object owns the listener, so a strong pointer back would keep both alive for ever.
    std::weak_ptr<ProviderIPC> weak = weak_from_this();
    auto listener = ResilientXPCListener::make(
        configuration, weak,
        ResilientXPCListener::socketBackend(environment_.socketFolder, environment_.connections, environment_.clock),
        environment_.clock, environment_.connections, [name](const ResilientXPCListener::Event& event) {
            // The callback has its own copy of name, because it runs after startListening has
            // returned.
            const auto [level, line] = listenerEventLine(event, name);
            switch (level) {
                case LogLevel::debug: Log::network().debug(line); break;
                case LogLevel::info: Log::network().info(line); break;
                case LogLevel::notice: Log::network().notice(line); break;
                case LogLevel::warning: Log::network().warning(line); break;
                case LogLevel::error: Log::network().error(line); break;
                case LogLevel::fault: Log::network().fault(line); break;
            }
        });
    {
        // Stored before start, so that a connection accepted straight away finds listener_ set for
        // peerAccepted. start itself runs outside the lock, which the accept path takes too.
        std::lock_guard guard(lock_);
        listener_ = listener;
    }
    listener->start();
}

// Depends on nothing but its arguments. A stillUnregistered event with consecutiveFailures 2, for
// example, gives an error line with the service name and "(attempt 2)".
std::pair<LogLevel, std::string> ProviderIPC::listenerEventLine(const ResilientXPCListener::Event& event,
                                                                const std::string& serviceName) {
    using Kind = ResilientXPCListener::Event::Kind;
    const std::string count = std::to_string(event.consecutiveFailures);
    switch (event.kind) {
        case Kind::registered: return {LogLevel::info, "XPC listener registration verified"};
        case Kind::reregistering:
            return {LogLevel::notice, "XPC endpoint not registered; re-registering (attempt " + count + ")"};
        case Kind::stillUnregistered:
            return {LogLevel::error, "XPC endpoint " + serviceName + " still not registered (attempt " + count +
                                         "); the app cannot reach this extension"};
        case Kind::relaunching:
            return {LogLevel::fault, "XPC endpoint could not be registered (upgrade race); relaunching the extension"};
        case Kind::relaunchSuppressed:
            return {LogLevel::error, "XPC endpoint still not registered; relaunch suppressed (cooldown)"};
    }
    // Reached for a kind that none of the cases names. The switch has no default label, so a
    // compiler with that warning on can point out a newly added kind.
    return {LogLevel::error, "XPC listener event " + std::to_string(static_cast<int>(event.kind))};
}

// Moves everything out under the lock and ends it afterwards: ending a connection may run its end
// handler, and appConnectionInvalidated needs the same lock. connectionUsers_ is left alone,
// because that handler looks there for the user whose claim it must release. A second call finds
// everything empty and does nothing.
void ProviderIPC::stopListening() {
    std::shared_ptr<ResilientXPCListener> listener;
    std::map<std::uint64_t, std::shared_ptr<AppLink>> links;
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> open;
    {
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
        listener_.reset();
        links = appConnections_.takeAll();
        open.swap(openConnections_);
    }
    if (listener) listener->stop();
    for (auto& [identifier, link] : links) link->invalidate();
    for (auto& [identifier, accepted] : open) accepted->invalidate();
}

// Only asks the gate; the claim on a connection slot is made later, in shouldAcceptNewConnection.
XPCAdmission ProviderIPC::admitPeer(const XPCPeerCredentials& peer) { return gate_.admit(peer); }

// Runs the checks in order: owner, verifier at hand, connection limit, peer verification, accept.
// Once the claim is made, each way out must either release it or record the user in
// connectionUsers_ so that the connection's end does.
void ProviderIPC::shouldAcceptNewConnection(XPCIncomingConnection connection) {
    const XPCPeerCredentials peer = connection.peer();
    std::uint64_t identifier = 0;
    {
        std::lock_guard guard(lock_);
        // Taken before the connection is accepted, because the end handler has to carry the
        // number. A peer refused later just leaves a gap in the numbering.
        identifier = nextConnectionID_++;
    }
    std::weak_ptr<ProviderIPC> weak = weak_from_this();
    auto onEnd = [weak, identifier](XPCDisconnectReason) {
        if (auto self = weak.lock()) self->appConnectionInvalidated(identifier);
    };

    // The listener's own health probe: served (its calls are small), but never checked and never the
    // application.
    if (ResilientXPCListener::isSelfProbe(peer)) {
        auto accepted = connection.accept(environment_.connections, exportedInterface(), onEnd);
        if (!accepted) return;
        std::lock_guard guard(lock_);
        // The probe is entered in this table only. Its end therefore finds no user and releases no
        // claim, and it can never be picked as the link for asks or activity.
        openConnections_[identifier] = std::move(accepted);
        return;
    }

    const std::string pid = std::to_string(peer.pid);
    // The accept path let only the owner and root through; checked again, as the owner may have changed.
    if (!gate_.admit(peer).admitted) return;
    // With nothing to verify against, the peer is refused and not let through unchecked.
    if (!environment_.verifier) {
        Log::ipc().warning("Rejected XPC peer pid " + pid + ": no code requirement available");
        return;
    }
    // The cast singles out the one verifier type with a requirement text; a verifier of another
    // type passes this test and is judged by verify alone.
    if (auto* verifier = dynamic_cast<XPCPeerVerifier*>(environment_.verifier.get());
        verifier && !verifier->requirementText()) {
        Log::ipc().warning("Rejected XPC peer pid " + pid + ": no code requirement available");
        return;
    }
    // Claimed before verification, so that connections still being verified count towards the
    // user's limit as well.
    if (!gate_.claimConnection(peer.uid)) {
        Log::ipc().warning("Rejected XPC peer pid " + pid + ": uid " + std::to_string(peer.uid) +
                           " already holds the most connections allowed");
        return;
    }
    const XPCPeerOutcome outcome = environment_.verifier->verify(peer);
    if (!outcome.isAccepted()) {
        gate_.releaseConnection(peer.uid);
        Log::ipc().warning("Rejected XPC peer pid " + pid + ": " + outcome.reason);
        return;
    }

    // The frame limit is passed explicitly for a verified peer, while the probe's accept above
    // leaves it at the default.
    auto accepted = connection.accept(environment_.connections, exportedInterface(), onEnd, XPCFrame::maximumLength);
    if (!accepted) {
        gate_.releaseConnection(peer.uid);
        return;
    }
    auto link = std::make_shared<SocketAppLink>(accepted, environment_.clock, environment_.connections);
    std::shared_ptr<ResilientXPCListener> listener;
    {
        // All three entries are made in one locked step, so other threads see either none or all
        // of them. The listener is copied out here and called once the lock is released.
        std::lock_guard guard(lock_);
        openConnections_[identifier] = std::move(accepted);
        connectionUsers_[identifier] = peer.uid;
        appConnections_.add(identifier, std::move(link));
        listener = listener_;
    }
    if (listener) listener->peerAccepted();
}

// Adds a link without any of the peer checks and without a socket connection or a user claim. The
// returned number is what appConnectionInvalidated needs to remove it again.
std::uint64_t ProviderIPC::acceptAppConnection(std::shared_ptr<AppLink> link) {
    std::lock_guard guard(lock_);
    const std::uint64_t identifier = nextConnectionID_++;
    appConnections_.add(identifier, std::move(link));
    return identifier;
}

// Each table may lack the number: the probe has no user, and a link from acceptAppConnection has
// neither a user nor a connection. The user entry is erased when it is read, so a repeated call
// cannot release the same claim twice.
void ProviderIPC::appConnectionInvalidated(std::uint64_t identifier) {
    std::shared_ptr<AppLink> ended;  // released outside the lock
    std::shared_ptr<XPCConnection> closed;
    std::optional<uid_t> user;
    {
        std::lock_guard guard(lock_);
        if (auto found = openConnections_.find(identifier); found != openConnections_.end()) {
            closed = std::move(found->second);
            openConnections_.erase(found);
        }
        if (auto found = connectionUsers_.find(identifier); found != connectionUsers_.end()) {
            user = found->second;
            connectionUsers_.erase(found);
        }
        ended = appConnections_.remove(identifier);
    }
    if (user) gate_.releaseConnection(*user);
}

XPCInterface ProviderIPC::exportedInterface() {
    // The handlers hold the service weakly, because it owns the connections that these interfaces
    // are given to.
    std::weak_ptr<ProviderIPC> weak = weak_from_this();
    XPCInterface exported;
    exported.onCall(std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name),
                    [weak](std::string payload) { return deliverSnapshotCall(weak, std::move(payload)); });
    exported.onCall(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name),
                    [weak](std::string) { return currentVersionCall(weak); });
    exported.onCall(std::string(ExtensionXPCProtocol::Method::reportHealth.name),
                    [weak](std::string) { return reportHealthCall(weak); });
    // Without a switch the two filter methods are not registered at all. With one, the handlers
    // own it jointly, so it outlives the calls that use it.
    if (const std::shared_ptr<FilterSwitch> filterSwitch = environment_.filterSwitch) {
        exported.onCall(FilterSwitchMethod::load, [filterSwitch](std::string) { return loadFilterCall(filterSwitch); });
        exported.onCall(FilterSwitchMethod::save, [filterSwitch](std::string payload) {
            return saveFilterCall(filterSwitch, std::move(payload));
        });
    }
    return exported;
}

// MARK: snapshots

void ProviderIPC::mirror(const SnapshotEnvelope& envelope) { mirror(std::make_shared<const SnapshotEnvelope>(envelope)); }

// The mirrored version only ever rises: holding 7, it drops 6 and another 7 and takes 8. Test and
// swap share one lock, so two deliveries at once cannot leave the older one in place. The envelope
// must not be null.
void ProviderIPC::mirror(std::shared_ptr<const SnapshotEnvelope> envelope) {
    std::lock_guard guard(lock_);
    if (latestEnvelope_ && latestEnvelope_->version() >= envelope->version()) return;
    latestEnvelope_ = std::move(envelope);
}

// Hands the envelope to the holder only, touching neither the mirror nor the cache, and returns
// without waiting for the update.
void ProviderIPC::adopt(SnapshotEnvelope envelope) {
    spawn(environment_.connections, adoptEnvelope(holder_, std::move(envelope)));
}

// Answers with the version held afterwards, which need not be the one sent, so the sender can tell
// whether its snapshot was taken. Text that cannot be decoded changes nothing and gets the
// mirrored version.
Task<std::uint64_t> ProviderIPC::receive(std::string data) {
    std::optional<SnapshotEnvelope> decoded;
    try {
        decoded = SnapshotEnvelope::decode(data);
    } catch (...) {
        decoded.reset();
    }
    if (!decoded) {
        Log::ipc().error("Received undecodable snapshot envelope");
        co_return mirroredVersion();
    }
    const std::uint64_t current = mirroredVersion();
    // As the mirror accepts only rising versions, a single absurdly high number would shut out the
    // ordinary ones that follow it.
    if (!isPlausibleSnapshotVersion(current, decoded->version())) {
        Log::ipc().fault("Refused snapshot v" + std::to_string(decoded->version()) + ": more than 2^32 above v" +
                         std::to_string(current));
        co_return current;
    }
    // One envelope, shared by the mirror and the holder: a copy of thousands of rules is not free.
    const auto envelope = std::make_shared<const SnapshotEnvelope>(std::move(*decoded));
    // The mirror comes before the slower steps, so currentSnapshotVersion can already report this
    // version while the holder is still being updated.
    mirror(envelope);
    try {
        // The text as it came: it decoded to this envelope, and encoding it again costs time.
        (void)SnapshotCache(environment_.stateFolder / SnapshotCache::fileName).store(*envelope, data);
    } catch (...) {
        // The envelope is in force in memory; the next delivery tries the cache again.
    }
    const std::uint64_t version = envelope->version();
    // The holder has the last word: if it answers 8 to a delivered 6, the log says v6 was ignored
    // and the caller is told 8.
    const std::uint64_t held = co_await holder_->update(envelope);
    if (held == version) {
        Log::ipc().info("Snapshot v" + std::to_string(version) + " applied");
    } else {
        Log::ipc().warning("Ignored snapshot v" + std::to_string(version) + "; still on v" + std::to_string(held));
    }
    co_return held;
}

// The caller gets shared ownership of a const envelope, so it can go on reading without the lock
// even after mirror has put a newer one in place.
std::shared_ptr<const SnapshotEnvelope> ProviderIPC::latestEnvelope() const {
    std::lock_guard guard(lock_);
    return latestEnvelope_;
}

// 0 stands for "no snapshot yet".
std::uint64_t ProviderIPC::mirroredVersion() const {
    std::lock_guard guard(lock_);
    return latestEnvelope_ ? latestEnvelope_->version() : 0;
}

bool ProviderIPC::isAppReachable() const {
    std::lock_guard guard(lock_);
    return !appConnections_.empty();
}

// MARK: asks

void ProviderIPC::ask(const FlowClassifier::Classified& classified, double timeoutSeconds, AskCompletion completion) {
    // Every answer reaches the caller through a job on `answers`, never on the asking thread.
    Executor& answers = environment_.answers;
    // The executor is captured by reference and must therefore outlive each pending ask.
    auto deliver = [&answers, completion = std::move(completion)](std::optional<NetworkVerdict> verdict) {
        answers.post([completion, verdict] { completion(verdict); });
    };

    std::shared_ptr<AppLink> connection;
    {
        std::lock_guard guard(lock_);
        // The copied pointer keeps the link alive for this ask even if its connection ends
        // meanwhile. With no link the caller gets an empty verdict at once and no timer is
        // started.
        connection = appConnections_.current();
    }
    if (!connection) {
        deliver(std::nullopt);
        return;
    }

    const auto& process = classified.process;
    std::optional<std::string> bundle;
    std::optional<std::string> team;
    if (process) {
        bundle = process->bundleIdentifier();
        // A program without a bundle identifier is named by its path, such as /usr/bin/curl. The
        // root path counts as no path, which leaves the field empty.
        if (!bundle && !process->executablePath().isRoot()) bundle = process->executablePath().string();
        team = process->teamIdentifier();
    }
    const NetworkAccessRequest& request = classified.request;
    const AskRequest ask(bundle, team, request.remoteDomain,
                         request.remoteAddress ? std::optional<std::string>(request.remoteAddress->description())
                                               : std::nullopt,
                         request.remotePort, request.transport, request.direction, AskKind::network, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);

    // The box is shared by the timer and the reply handler, so it lives until both have let go of
    // it.
    auto box = std::make_shared<OnceBox>(std::move(deliver));
    const Duration timeout = EnforcementSettings::askTimeoutDuration(timeoutSeconds);
    // The timer is set before the request goes out, so a reply can never find it missing.
    box->setTimer(environment_.clock.scheduleAfter(timeout, environment_.answers, [box] { box->finish(std::nullopt); }));

    std::string data;
    // A request that cannot be encoded is answered straight away, which also cancels the timer
    // just set.
    try {
        data = xpc::encodePayload(ask);
    } catch (...) {
        box->finish(std::nullopt);
        return;
    }
    // A missing reply and one that cannot be decoded both end as an empty verdict, the same as a
    // time-out, so the caller has a single "no answer" case to handle.
    connection->requestVerdict(std::move(data), timeout, [box](std::optional<std::string> reply) {
        if (!reply) {
            box->finish(std::nullopt);
            return;
        }
        std::optional<NetworkVerdict> verdict;
        try {
            verdict = xpc::decodePayload<AskResponse>(*reply).verdict;
        } catch (...) {
            verdict.reset();
        }
        box->finish(verdict);
    });
}

// MARK: activity

std::string ProviderIPC::subject(const std::optional<ProcessIdentity>& of) {
    // Tries the bundle identifier, then the executable path. The root path is treated as no path,
    // so it gives "unknown" and not "/".
    if (!of) return "unknown";
    if (of->bundleIdentifier()) return *of->bundleIdentifier();
    if (of->executablePath().isRoot()) return "unknown";
    return of->executablePath().string();
}

// Builds one event for a decided flow. The subject comes from the governing application if there
// is one, else from the attribution's origin, else from the process itself. governing may be empty
// and attribution null. The event is put together before the lock is taken, so only adding it to
// the batcher holds up other threads.
void ProviderIPC::recordActivity(const FlowClassifier::Classified& classified, const std::optional<AppIdentity>& governing,
                                 const ProcessPolicyResolver::Attribution* attribution, const NetworkDecision& decision) {
    // Null both when there is no attribution and when it names no origin, so one test below covers
    // the two cases.
    const auto* origin = attribution && attribution->origin() ? &*attribution->origin() : nullptr;
    const auto& process = classified.process;

    std::string subjectIdentifier;
    if (governing) {
        subjectIdentifier = governing->signingIdentifier().value_or(governing->bundleIdentifier());
    } else if (origin) {
        const ProcessIdentity& p = origin->process;
        if (p.signingIdentifier()) subjectIdentifier = *p.signingIdentifier();
        else if (p.bundleIdentifier()) subjectIdentifier = *p.bundleIdentifier();
        else subjectIdentifier = p.executablePath().string();
    } else {
        subjectIdentifier = subject(process);
    }

    std::optional<std::string> team;
    // The first source that has a team wins, so it may differ from the source of the subject: a
    // governing application without a team leaves the origin's team to be used.
    if (governing && governing->teamIdentifier()) team = governing->teamIdentifier();
    else if (origin && origin->process.teamIdentifier()) team = origin->process.teamIdentifier();
    else if (process) team = process->teamIdentifier();

    const NetworkAccessRequest& request = classified.request;
    // The domain is preferred over the address, and "?" marks a request with neither.
    std::string target = request.remoteDomain   ? *request.remoteDomain
                         : request.remoteAddress ? request.remoteAddress->description()
                                                 : std::string("?");

    std::optional<std::string> executable;
    // Recorded only when the program's outermost bundle is not the origin's: /usr/bin/curl run on
    // behalf of /Applications/A.app is named, while a program of that bundle itself would add
    // nothing new.
    if (process && origin && ApplicationBundle::outermost(process->executablePath()) != origin->bundlePath)
        executable = process->executablePath().string();

    std::vector<std::string> chain;
    if (attribution) {
        chain.reserve(attribution->chain().size());
        for (const ProcessIdentity& link : attribution->chain()) chain.push_back(link.executablePath().string());
    }

    // A verdict that is neither allow nor block is recorded as asked.
    const ActivityEvent::Outcome outcome = decision.verdict == NetworkVerdict::allow   ? ActivityEvent::Outcome::allowed
                                           : decision.verdict == NetworkVerdict::block ? ActivityEvent::Outcome::blocked
                                                                                       : ActivityEvent::Outcome::asked;
    // A single flow passes a count of 1 and false after it, where the summaries in
    // countTrustedApple pass their tally and true.
    ActivityEvent event(environment_.clock.currentDate(), ActivityEvent::Kind::network, std::move(subjectIdentifier),
                        std::move(team), governing ? std::optional<std::string>(governing->bundleIdentifier()) : std::nullopt,
                        std::move(target), request.remotePort, std::nullopt, outcome, decision.source, request.direction, 1,
                        false, std::move(executable),
                        origin ? std::optional<std::string>(origin->bundlePath.string()) : std::nullopt, std::move(chain));

    bool added = false;
    double interval = 0;
    {
        std::lock_guard guard(lock_);
        added = batcher_.add(std::move(event));
        interval = batcher_.flushInterval();
    }
    if (added) scheduleFlush(interval);
}

// Tallies flows by subject, executable, origin bundle and minute in place of an event for each.
// The tally leaves with the first call from another minute: 40 equal flows in minute 100 and one
// in minute 102 give a single event with count 40, dated 6000 s, and a new tally of 1.
void ProviderIPC::countTrustedApple(const ProcessIdentity& process, const ProcessPolicyResolver::Attribution& attribution) {
    const double now = environment_.clock.currentDate().secondsSince1970;
    // 125 s falls in minute 2. Converting a value that is not finite to an integer is undefined,
    // so such a clock reading counts as minute 0.
    const std::int64_t minute = std::isfinite(now) ? static_cast<std::int64_t>(std::trunc(now / 60)) : 0;
    const auto& origin = attribution.origin();
    const std::string subjectText = origin && origin->process.signingIdentifier() ? *origin->process.signingIdentifier()
                                                                                   : subject(process);
    TrustedKey key{subjectText, process.executablePath(), origin ? std::optional<FilePath>(origin->bundlePath) : std::nullopt,
                   minute};

    bool anyAdded = false;
    double interval = 0;
    {
        std::lock_guard guard(lock_);
        // Tests for a different minute and not a later one, so a clock set back closes the tally
        // too. After this block, the keys held all belong to trustedMinute_.
        if (minute != trustedMinute_) {
            for (const auto& [held, count] : trustedCounts_) {
                ActivityEvent summary(Date::fromSecondsSince1970(static_cast<double>(held.minute) * 60),
                                      ActivityEvent::Kind::network, held.subject, std::nullopt, std::nullopt,
                                      held.executable.string(), std::nullopt, std::nullopt,
                                      ActivityEvent::Outcome::allowed, PolicySource::global, std::nullopt, count, true,
                                      held.executable.string(), text(held.originBundle), {});
                // add must stay on the left: with the operands swapped, the first true would
                // short-circuit the rest and the remaining summaries would never be added.
                anyAdded = batcher_.add(std::move(summary)) || anyAdded;
            }
            trustedCounts_.clear();
            trustedMinute_ = minute;
        }
        // A new key starts from zero, so its first flow makes the count 1.
        ++trustedCounts_[std::move(key)];
        interval = batcher_.flushInterval();
    }
    if (anyAdded) scheduleFlush(interval);
}

// No handle to the timer is kept, so nothing here calls a flush off. If the service is gone when
// it is due, the job does nothing.
void ProviderIPC::scheduleFlush(double after) {
    std::weak_ptr<ProviderIPC> weak = weak_from_this();
    environment_.clock.scheduleAfter(durationFromSeconds(after), environment_.utility, [weak] {
        if (auto self = weak.lock()) self->flushActivity();
    });
}

// Empties the batcher and picks the current link in one locked step, then sends outside the lock.
void ProviderIPC::flushActivity() {
    ActivityBatcher::Drained drained;
    std::shared_ptr<AppLink> connection;
    {
        std::lock_guard guard(lock_);
        drained = batcher_.drain();
        connection = appConnections_.current();
    }
    // Without the application the events are lost: they are not kept for a later connection.
    if (!connection) return;
    // The number of dropped events travels with the batch. If no text comes back, nothing is sent.
    if (auto data = activityBatchText(std::move(drained.events), drained.dropped))
        connection->deliverActivityEvents(std::move(*data));
}

}  // namespace harrowmet
