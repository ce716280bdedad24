/*
 * Joins the endpoint service to the application: it admits peers, takes in policy snapshots,
 * forwards asks and sends activity in batches. A snapshot goes to the attached enforcer on its
 * executor and then to the cache, or to the cache alone while no enforcer is attached. Asks and
 * activity go out over the current application link, and without one an ask ends with no verdict.
 * The shared fields are guarded by `lock_`, which is released before connections are closed, links
 * are called or a task waits. Callbacks hold the hub weakly, while its running tasks hold it
 * strongly.
 */
#include "EndpointKit/Service/EndpointIPC.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "SharedModels/Snapshot/SnapshotVersionStep.h"

namespace harrowmet {

namespace {

// The exported handlers pass a weak hub, so an open connection does not keep the service alive.
// Once locked, the strong pointer stays in the coroutine until the reply is encoded. A hub that is
// gone answers version 0.
Task<std::optional<std::string>> deliverSnapshotCall(std::weak_ptr<EndpointIPC> hub, std::string payload) {
    std::shared_ptr<EndpointIPC> ipc = hub.lock();
    if (!ipc) co_return xpc::encodeSnapshotVersion(0);
    Task<std::uint64_t> receiving = ipc->receive(std::move(payload));
    const std::uint64_t held = co_await std::move(receiving);
    co_return xpc::encodeSnapshotVersion(held);
}

Task<std::optional<std::string>> currentVersionCall(std::weak_ptr<EndpointIPC> hub) {
    std::shared_ptr<EndpointIPC> ipc = hub.lock();
    if (!ipc) co_return xpc::encodeSnapshotVersion(0);
    Task<std::uint64_t> reading = ipc->currentVersion();
    const std::uint64_t held = co_await std::move(reading);
    co_return xpc::encodeSnapshotVersion(held);
}

Task<std::optional<std::string>> reportHealthCall(std::weak_ptr<EndpointIPC> hub) {
    std::shared_ptr<EndpointIPC> ipc = hub.lock();
    if (!ipc) co_return std::nullopt;
    Task<std::optional<std::string>> probing = ipc->health();
    std::optional<std::string> reply = co_await std::move(probing);
    co_return reply;
}

std::optional<std::string> text(const std::optional<std::string>& value) { return value; }

}  // namespace

// The hub must be owned by a shared_ptr from the start: listening, accepting and every snapshot,
// version or health task take a weak or shared pointer from it.
std::shared_ptr<EndpointIPC> EndpointIPC::make(Environment environment) {
    return std::shared_ptr<EndpointIPC>(new EndpointIPC(std::move(environment)));
}

// `gate_` reads the folder from the member, because the parameter has been moved from by then.
// This needs `environment_` to be declared before `gate_`, as members are initialised in
// declaration order.
EndpointIPC::EndpointIPC(Environment environment)
    : environment_(std::move(environment)), gate_(environment_.stateFolder.string()) {}

// No lock is needed here: the last owner is gone, so the weak pointers held by callbacks can no
// longer be locked.
EndpointIPC::~EndpointIPC() {
    if (listener_) listener_->stop();
}

// MARK: fields

void EndpointIPC::markClient(ExtensionHealth::Client state) {
    std::lock_guard guard(lock_);
    clientState_ = std::move(state);
}

// Enforcer and executor are stored as one pair under one lock, so a reader cannot combine one with
// a stale other. Both are plain pointers: the hub does not own them, and `detach` must come before
// either is destroyed.
void EndpointIPC::attach(EndpointEnforcer& enforcer, Executor& executor) {
    std::lock_guard guard(lock_);
    enforcer_ = EnforcerRef{&enforcer, &executor};
}

// This does not wait for a turn already running on the executor. A turn that is queued but not
// started reads the reference again and finds no enforcer.
void EndpointIPC::detach() {
    std::lock_guard guard(lock_);
    enforcer_ = EnforcerRef{};
}

EndpointIPC::EnforcerRef EndpointIPC::enforcerRef() const {
    std::lock_guard guard(lock_);
    return enforcer_;
}

// The returned shared pointer keeps the link alive for the caller even if the connection ends and
// is removed right after the lock is released.
std::shared_ptr<EndpointAppLink> EndpointIPC::currentAppConnection() const {
    std::lock_guard guard(lock_);
    return appConnections_.current();
}

bool EndpointIPC::hasEnforcer() const { return enforcerRef().enforcer != nullptr; }

ExtensionHealth::Client EndpointIPC::currentClientState() const {
    std::lock_guard guard(lock_);
    return clientState_;
}

// MARK: listening

void EndpointIPC::startListening() {
    // An empty socket folder means the service does not listen at all; `listener_` stays null,
    // which the stopping and accepting paths allow for.
    if (environment_.socketFolder.empty()) return;
    ResilientXPCListener::Configuration configuration;
    configuration.machServiceName = std::string(IPCConstants::endpointMachServiceName);
    configuration.relaunchesOnFailure = environment_.relaunchesOnFailure;
    configuration.stateFolder = environment_.stateFolder.string();
    if (environment_.endProcess) configuration.endProcess = environment_.endProcess;
    std::weak_ptr<EndpointIPC> weak = weak_from_this();
    // The hub owns the listener, so the listener gets only weak pointers back, both as its
    // delegate and in the event callback. A strong one would form a cycle and neither would be
    // destroyed.
    auto listener = ResilientXPCListener::make(
        configuration, weak,
        ResilientXPCListener::socketBackend(environment_.socketFolder, environment_.connections, environment_.clock),
        environment_.clock, environment_.connections, [weak](const ResilientXPCListener::Event& event) {
            if (auto self = weak.lock()) self->logListenerEvent(event);
        });
    // The listener starts without `lock_` held, since accepting a peer takes that lock. A peer
    // that arrives before the assignment below finds `listener_` null, and the `peerAccepted` call
    // is skipped for it.
    listener->start();
    std::lock_guard guard(lock_);
    listener_ = std::move(listener);
}

void EndpointIPC::logListenerEvent(const ResilientXPCListener::Event& event) const {
    using Kind = ResilientXPCListener::Event::Kind;
    const Log& log = Log::endpointSecurity();
    const std::string count = std::to_string(event.consecutiveFailures);
    switch (event.kind) {
        case Kind::reregistering:
            log.notice("XPC endpoint not registered; re-registering (attempt " + count + ")");
            break;
        case Kind::stillUnregistered: log.error("XPC endpoint still not registered (attempt " + count + ")"); break;
        case Kind::registered: log.info("XPC listener registration verified"); break;
        case Kind::relaunching:
            log.fault("XPC endpoint could not be registered (upgrade race); relaunching the extension");
            break;
        case Kind::relaunchSuppressed:
            log.error("XPC endpoint still not registered; relaunch suppressed (cooldown)");
            break;
    }
}

// Everything is taken out under the lock and shut down after it. Invalidating a connection can
// lead to `appConnectionInvalidated`, which takes the same lock. `connectionUsers_` is left filled
// on purpose of that path: the end of each connection still finds its uid there and gives the gate
// its place back.
void EndpointIPC::stopListening() {
    std::shared_ptr<ResilientXPCListener> listener;
    // Never read: it only carries the links out of the locked block, so that their last references
    // are dropped after the lock is released.
    std::map<std::uint64_t, std::shared_ptr<EndpointAppLink>> links;
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> open;
    {
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
        listener_.reset();
        links = appConnections_.takeAll();
        open.swap(openConnections_);
    }
    if (listener) listener->stop();
    for (auto& [identifier, accepted] : open) accepted->invalidate();
}

// MARK: peers

XPCAdmission EndpointIPC::admitPeer(const XPCPeerCredentials& peer) { return gate_.admit(peer); }

// The checks run in a fixed order: own probe, gate, presence of a code requirement, connection
// count, verification, accept. From the successful `claimConnection` on, each early return must
// release the claim, or the uid loses one of its places for good.
void EndpointIPC::shouldAcceptNewConnection(XPCIncomingConnection connection) {
    const XPCPeerCredentials peer = connection.peer();
    std::uint64_t identifier = 0;
    {
        // The number is drawn before the connection is accepted because the end callback captures
        // it; it is the key under which all the maps file this connection.
        std::lock_guard guard(lock_);
        identifier = nextConnectionID_++;
    }
    std::weak_ptr<EndpointIPC> weak = weak_from_this();
    auto onEnd = [weak, identifier](XPCDisconnectReason) {
        if (auto self = weak.lock()) self->appConnectionInvalidated(identifier);
    };

    // The listener's own probe: served unchecked (its calls are small), never the application connection.
    if (ResilientXPCListener::isSelfProbe(peer)) {
        // No uid is recorded for the probe, as it claimed no place at the gate. Its end therefore
        // only removes it from `openConnections_` and releases nothing.
        auto accepted = connection.accept(environment_.connections, exportedInterface(), onEnd);
        if (!accepted) return;
        std::lock_guard guard(lock_);
        openConnections_[identifier] = std::move(accepted);
        return;
    }

    const std::string pid = std::to_string(peer.pid);
    // The accept path let only the owner and root through; checked again, as the owner may have changed.
    if (!gate_.admit(peer).admitted) return;
    // A build that is not an installed product binary has no team to require: it accepts nobody.
    const auto* productVerifier = dynamic_cast<const XPCPeerVerifier*>(environment_.verifier.get());
    // The cast gives null for any other kind of verifier, and such a verifier is used without
    // asking for a requirement text. A missing verifier is refused here as well.
    if (!environment_.verifier || (productVerifier && !productVerifier->requirementText())) {
        Log::ipc().warning("Rejected XPC peer pid " + pid + ": no code requirement available");
        return;
    }
    // The place is claimed before the verification, so peers still being verified already count
    // towards the limit of their uid.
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

    // The larger frame bound is given only after verification; the probe above is accepted with
    // the default argument.
    auto accepted = connection.accept(environment_.connections, exportedInterface(), onEnd, XPCFrame::maximumLength);
    if (!accepted) {
        gate_.releaseConnection(peer.uid);
        return;
    }
    // The link takes a copy of the shared pointer, which leaves `accepted` free to be moved into
    // the map below.
    auto link = std::make_shared<SocketEndpointAppLink>(accepted, environment_.clock);
    std::shared_ptr<ResilientXPCListener> listener;
    {
        // All three entries are made in one hold of the lock, so nobody sees the link as current
        // while its connection or uid is still unrecorded.
        std::lock_guard guard(lock_);
        openConnections_[identifier] = std::move(accepted);
        connectionUsers_[identifier] = peer.uid;
        appConnections_.add(identifier, std::move(link));
        listener = listener_;
    }
    if (listener) listener->peerAccepted();
}

// Takes a ready-made link with no socket connection behind it. It draws from the same counter, so
// its number cannot collide with a socket peer's. As no connection or uid is filed, ending it only
// removes the link.
std::uint64_t EndpointIPC::acceptAppConnection(std::shared_ptr<EndpointAppLink> link) {
    std::lock_guard guard(lock_);
    const std::uint64_t identifier = nextConnectionID_++;
    appConnections_.add(identifier, std::move(link));
    return identifier;
}

// Serves probes, socket peers and ready-made links alike, because each map is searched on its own.
// The uid entry is erased when found, so a second call for the same number cannot release the
// gate's place twice.
void EndpointIPC::appConnectionInvalidated(std::uint64_t identifier) {
    std::shared_ptr<EndpointAppLink> ended;  // released outside the lock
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

XPCInterface EndpointIPC::exportedInterface() {
    std::weak_ptr<EndpointIPC> weak = weak_from_this();
    XPCInterface exported;
    exported.onCall(std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name),
                    [weak](std::string payload) { return deliverSnapshotCall(weak, std::move(payload)); });
    exported.onCall(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name),
                    [weak](std::string) { return currentVersionCall(weak); });
    exported.onCall(std::string(ExtensionXPCProtocol::Method::reportHealth.name),
                    [weak](std::string) { return reportHealthCall(weak); });
    return exported;
}

// MARK: snapshots, version, health

Task<std::uint64_t> EndpointIPC::receive(std::string data) { return receiveTask(shared_from_this(), std::move(data)); }
// The strong pointer is passed by value into the coroutine's frame, so the hub stays alive across
// the waits even if its other owners let go.
Task<std::uint64_t> EndpointIPC::currentVersion() { return versionTask(shared_from_this()); }
Task<std::optional<std::string>> EndpointIPC::health() { return healthTask(shared_from_this()); }

// Returns what the cache holds afterwards, not what was offered. If storing v9 fails while v7 can
// still be loaded, the result is 7; if nothing can be loaded, it is 0.
std::uint64_t EndpointIPC::storeWithoutEnforcer(const SnapshotEnvelope& envelope, std::string_view text) const {
    const SnapshotCache snapshotCache = cache();
    try {
        if (snapshotCache.store(envelope, text)) return envelope.version();
    } catch (...) {
        // Not written: the reply says what the cache holds.
    }
    const std::optional<SnapshotEnvelope> cached = snapshotCache.load();
    return cached ? cached->version() : 0;
}

// The result is the version held after the delivery, which lets the sender tell an adopted
// snapshot from a refused or ignored one. Text that cannot be decoded gives 0 and touches neither
// cache nor enforcer.
Task<std::uint64_t> EndpointIPC::receiveTask(std::shared_ptr<EndpointIPC> self, std::string data) {
    std::optional<SnapshotEnvelope> decoded;
    try {
        decoded = SnapshotEnvelope::decode(data);
    } catch (...) {
        decoded.reset();
    }
    if (!decoded) co_return 0;

    const auto refuse = [](std::uint64_t offered, std::uint64_t current) {
        Log::ipc().fault("Refused endpoint snapshot v" + std::to_string(offered) + ": more than 2^32 above v" +
                         std::to_string(current));
    };
    EnforcerRef ref = self->enforcerRef();
    // Before the enforcer exists the cache is the only copy; the enforcer starts from it. One that was
    // attached meanwhile may have read the cache before this store: it is handed the envelope as well
    // (an envelope it holds already changes nothing).
    if (!ref.enforcer) {
        // An empty cache counts as version 0, so the very first snapshot has to pass the step
        // check measured from 0.
        const std::optional<SnapshotEnvelope> cached = self->cache().load();
        const std::uint64_t current = cached ? cached->version() : 0;
        if (!isPlausibleSnapshotVersion(current, decoded->version())) {
            refuse(decoded->version(), current);
            co_return current;
        }
        const std::uint64_t stored = self->storeWithoutEnforcer(*decoded, data);
        ref = self->enforcerRef();
        if (!ref.enforcer) co_return stored;
    }

    // Shared and constant, because the lambda uses it on the executor and the code after the wait
    // uses it here. `decoded` has been moved from and must not be read below this line.
    auto envelope = std::make_shared<const SnapshotEnvelope>(std::move(*decoded));
    // One turn on the enforcer's executor checks the version step, hands over the envelope and reads
    // the version held: every hop there and back waits for that thread to be scheduled.
    struct Adoption {
        std::uint64_t current = 0;
        std::uint64_t held = 0;
        bool refused = false;
    };
    Adoption adoption;
    try {
        // Awaiters are named: g++ 12 destroys a temporary awaiter's captures twice.
        auto adopting = runOn(*ref.executor, [self, envelope] {
            Adoption result;
            // Read again on the executor, since `detach` may have run after `ref` was copied. The
            // default result is not a refusal, so the envelope still goes to the cache and the
            // reply is 0.
            EndpointEnforcer* enforcer = self->enforcerRef().enforcer;
            if (!enforcer) return result;
            result.current = enforcer->currentVersion();
            if (!isPlausibleSnapshotVersion(result.current, envelope->version())) {
                result.refused = true;
                result.held = result.current;
                return result;
            }
            enforcer->update(envelope);
            // Read back instead of assumed: `update` may leave the old version in force, and the
            // comparison at the end relies on the true value.
            result.held = enforcer->currentVersion();
            return result;
        });
        adoption = co_await adopting;
    } catch (...) {
        co_return 0;  // the enforcer went away with the service
    }
    // A refused envelope leaves here, before the store, so the cache does not receive it either.
    if (adoption.refused) {
        refuse(envelope->version(), adoption.current);
        co_return adoption.current;
    }
    // The cache comes after the enforcer, so a failed write cannot keep a snapshot from taking
    // force.
    try {
        // The text as it came: it decoded to this envelope, and encoding it again costs time.
        (void)self->cache().store(*envelope, data);
    } catch (...) {
        // The envelope is in force; the next delivery tries the cache again.
    }
    const std::string version = std::to_string(envelope->version());
    // With v12 in force, an adopted v13 gives held 13 and is logged as applied. If v11 is offered
    // and the enforcer keeps v12, held is 12, the warning is logged and 12 is the reply.
    if (adoption.held == envelope->version()) {
        Log::ipc().info("Endpoint snapshot v" + version + " applied");
    } else {
        Log::ipc().warning("Ignored endpoint snapshot v" + version + "; still on v" + std::to_string(adoption.held));
    }
    co_return adoption.held;
}

// Reports only what an enforcer holds. Before one is attached the answer is 0 even if the cache
// has a snapshot, and a failed hop to the executor gives 0 too.
Task<std::uint64_t> EndpointIPC::versionTask(std::shared_ptr<EndpointIPC> self) {
    const EnforcerRef ref = self->enforcerRef();
    if (!ref.enforcer) co_return 0;
    std::uint64_t held = 0;
    try {
        auto reading = runOn(*ref.executor, [self] {
            EndpointEnforcer* enforcer = self->enforcerRef().enforcer;
            return enforcer ? enforcer->currentVersion() : std::uint64_t{0};
        });
        held = co_await reading;
    } catch (...) {
        held = 0;
    }
    co_return held;
}

// The client state is copied before the hop to the executor, so it may be slightly older than the
// version sent with it. If encoding fails, the reply is empty.
Task<std::optional<std::string>> EndpointIPC::healthTask(std::shared_ptr<EndpointIPC> self) {
    const ExtensionHealth::Client client = self->currentClientState();
    Task<std::uint64_t> reading = versionTask(self);
    const std::uint64_t version = co_await std::move(reading);
    std::optional<std::string> reply;
    try {
        reply = ExtensionHealth(version, client).encoded();
    } catch (...) {
        reply.reset();
    }
    co_return reply;
}

// MARK: asks

AskRequest EndpointIPC::execAskRequest(const ProcessIdentity& child, const std::optional<AppIdentity>& parentApp) {
    // The question is put in the name of the parent application, so bundle and team are the
    // parent's and stay empty without one. The child appears only in the description, by its
    // bundle identifier or else its path.
    std::optional<std::string> bundle;
    std::optional<std::string> team;
    if (parentApp) {
        bundle = parentApp->bundleIdentifier();
        team = text(parentApp->teamIdentifier());
    }
    std::string description = child.bundleIdentifier() ? *child.bundleIdentifier() : child.executablePath().string();
    return AskRequest(std::move(bundle), std::move(team), std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::processLaunch, std::move(description), std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
}

AskRequest EndpointIPC::fileAskRequest(const FileAskRequest& request) {
    const auto& app = request.governingApp;
    // The same key the enforcer decides by: a program without an application or a signing identifier
    // is known by its path, so the person can remember an answer for it.
    std::optional<std::string> bundle =
        app ? std::optional<std::string>(app->bundleIdentifier())
            : request.process.signingIdentifier() ? request.process.signingIdentifier()
                                                  : std::optional<std::string>(request.process.executablePath().string());
    // The team falls back to the process's own both when there is no application and when the
    // application has none.
    std::optional<std::string> team =
        app && app->teamIdentifier() ? text(app->teamIdentifier()) : request.process.teamIdentifier();
    std::optional<std::string> description =
        app ? std::nullopt : std::optional<std::string>(request.process.executablePath().string());
    // `rulePath` goes before the accessed path. Both are strings, so swapping them would compile
    // and file the person's answer under the wrong path.
    return AskRequest(std::move(bundle), std::move(team), std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::fileAccess, std::move(description), request.rulePath.string(),
                      request.includesSubpaths, request.path.string(), request.operations);
}

Task<EndpointIPC::Answer> EndpointIPC::askExec(ProcessIdentity child, std::optional<AppIdentity> parentApp) {
    return forward(execAskRequest(child, parentApp));
}

Task<EndpointIPC::Answer> EndpointIPC::askFile(FileAskRequest request) { return forward(fileAskRequest(request)); }

// Not a coroutine: the link is chosen and the text encoded before this returns, so the callers may
// pass references to their own parameters. The waiting part gets only the link and the text.
Task<EndpointIPC::Answer> EndpointIPC::forward(AskRequest request) {
    std::shared_ptr<EndpointAppLink> link = currentAppConnection();
    std::string data;
    if (link) {
        try {
            // Paths may hold any bytes; the user still gets the question, with those bytes shown as U+FFFD.
            data = json::dumpLenient(JsonCodec<AskRequest>::encode(request, JsonChannel::xpc));
        } catch (...) {
            // A request that cannot be encoded is treated as if no application were connected.
            link.reset();
        }
    }
    return forwardTask(std::move(link), std::move(data));
}

// An empty answer means that no verdict came, not a denial; what follows from it is left to the
// caller. It stands for no link, a failed or cancelled call, an empty reply and a reply that
// cannot be decoded.
Task<EndpointIPC::Answer> EndpointIPC::forwardTask(std::shared_ptr<EndpointAppLink> link, std::string data) {
    if (!link) co_return std::nullopt;
    std::optional<std::string> reply;
    try {
        Task<std::optional<std::string>> asking = link->requestVerdict(std::move(data));
        reply = co_await std::move(asking);
    } catch (...) {
        // A cancelled wait or a failed call: no verdict, a late reply is ignored.
        co_return std::nullopt;
    }
    if (!reply) co_return std::nullopt;
    Answer verdict;
    try {
        verdict = xpc::decodePayload<AskResponse>(*reply).verdict;
    } catch (...) {
        verdict.reset();
    }
    co_return verdict;
}

// MARK: activity

void EndpointIPC::enqueueActivity(const EndpointActivityRecord& record) {
    // The event is stamped here, so it carries the time it was reported and not the time its batch
    // is sent.
    ActivityEvent event = activityEvent(record, environment_.clock.currentDate());
    bool added = false;
    double interval = 0;
    {
        std::lock_guard guard(lock_);
        added = batcher_.add(std::move(event));
        interval = batcher_.flushInterval();
    }
    // The timer is set outside the lock, and only when the batcher returned true for this event.
    if (added) scheduleFlush(interval);
}

// The pending timer holds the hub weakly, so it does not delay its end; if the hub is gone when it
// fires, nothing happens.
void EndpointIPC::scheduleFlush(double after) {
    std::weak_ptr<EndpointIPC> weak = weak_from_this();
    environment_.clock.scheduleAfter(durationFromSeconds(after), environment_.utility, [weak] {
        if (auto self = weak.lock()) self->flushActivity();
    });
}

void EndpointIPC::flushActivity() {
    ActivityBatcher::Drained drained;
    std::shared_ptr<EndpointAppLink> connection;
    {
        // Draining and choosing the link share one hold of the lock; encoding and sending follow
        // outside it, so they do not hold up threads that need `lock_`.
        std::lock_guard guard(lock_);
        drained = batcher_.drain();
        connection = appConnections_.current();
    }
    // Without the application the events are lost: they are not kept for a later connection.
    if (!connection) return;
    // The number of dropped events travels with the batch. If no text can be made, nothing is sent
    // and the drained events are not put back.
    if (auto data = activityBatchText(std::move(drained.events), drained.dropped))
        connection->deliverActivityEvents(std::move(*data));
}

}  // namespace harrowmet
