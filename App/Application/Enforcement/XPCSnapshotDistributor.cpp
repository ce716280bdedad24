/*
 * Delivers the newest policy snapshot to a service over its socket and asks that service for its
 * version, health or other replies. Public calls hand their work to the distributor's executor
 * through onDistributor, so the connection map, the latest envelope and the last answering name
 * are used there without a lock. A request tries the service names in order through callOn, which
 * gets a checked connection from proxy. Publishing retries at intervals, then falls back on one
 * deferred resend; a lost connection starts a reconnect loop that probes until a service answers
 * or refuses.
 */
#include "Application/Enforcement/XPCSnapshotDistributor.h"

#include <exception>
#include <variant>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {

namespace SnapshotDelivery {

// With 3 attempts and v5 published, an acknowledgement of v4 or none is retried after attempts 1
// and 2 but not after 3. An acknowledgement of v5 or above ends the retries.
bool shouldRetry(std::optional<std::uint64_t> acknowledged, std::uint64_t published, int attempt, int maxAttempts) {
    return attempt < maxAttempts && (!acknowledged || *acknowledged < published);
}

// For the names "a" and "b" with "a" as primary, an answer from "b" gives true; an answer from
// "a", or none, gives false.
bool needsFollowUpResend(const std::optional<std::string>& answeredBy, const std::string& primary) {
    return answeredBy && *answeredBy != primary;
}

}  // namespace SnapshotDelivery

/// The newest envelope accepted for sending, with its encoded form made once for every attempt.
struct XPCSnapshotDistributor::Outgoing {
    SnapshotEnvelope envelope;
    // Null until the first delivery attempt; later attempts and the deferred resend share the same
    // bytes.
    std::shared_ptr<const std::string> encoded;
    // Separates "tried and failed" from "not tried yet", both of which leave the bytes null, so a
    // failing encoding is not repeated.
    bool encodingFailed = false;
};

namespace {

std::string versionText(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// The object has to live in a shared_ptr: its callbacks and background loops use weak_from_this,
// and latest uses shared_from_this.
std::shared_ptr<XPCSnapshotDistributor> XPCSnapshotDistributor::make(std::vector<std::string> machServiceNames,
                                                                     std::shared_ptr<AppXPCReceiver> appReceiver,
                                                                     SettingsProvider settingsProvider,
                                                                     std::shared_ptr<XPCPeerVerifying> peerVerifier,
                                                                     Environment environment) {
    return std::shared_ptr<XPCSnapshotDistributor>(
        new XPCSnapshotDistributor(std::move(machServiceNames), std::move(appReceiver), std::move(settingsProvider),
                                   std::move(peerVerifier), std::move(environment)));
}

// An empty list is replaced by a placeholder name, which keeps serviceNames_ non-empty;
// machServiceName and send call front() on it without a check.
XPCSnapshotDistributor::XPCSnapshotDistributor(std::vector<std::string> names,
                                               std::shared_ptr<AppXPCReceiver> receiver,
                                               SettingsProvider settingsProvider,
                                               std::shared_ptr<XPCPeerVerifying> verifier, Environment environment)
    : serviceNames_(names.empty() ? std::vector<std::string>{"invalid.service"} : std::move(names)),
      appReceiver_(std::move(receiver)),
      settingsProvider_(std::move(settingsProvider)),
      peerVerifier_(std::move(verifier)),
      executor_(environment.executor),
      clock_(environment.clock),
      socketFolder_(std::move(environment.socketFolder)),
      encodingCache_(std::move(environment.encodingCache)) {}

// The lock is held while encoding, so a second caller with the same envelope waits and gets the
// finished bytes. A hit needs equal version and equal settings; the snapshot's content is not
// compared, so different snapshots must not share a version. If encoding throws, the previous
// entry stays as it was.
std::shared_ptr<const std::string> EnvelopeEncodingCache::encoded(const SnapshotEnvelope& envelope) {
    std::lock_guard lock(mutex_);
    if (bytes_ && version_ == envelope.version() && settings_ == envelope.settings) return bytes_;
    auto bytes = std::make_shared<const std::string>(envelope.encoded());
    ++encodings_;
    version_ = envelope.version();
    settings_ = envelope.settings;
    bytes_ = bytes;
    return bytes;
}

std::size_t EnvelopeEncodingCache::encodings() const {
    std::lock_guard lock(mutex_);
    return encodings_;
}

// Callbacks that arrive from here on find their weak pointer expired and do nothing.
XPCSnapshotDistributor::~XPCSnapshotDistributor() {
    for (auto& [name, entry] : connections_) entry.connection->invalidate();
}

// Before a first answer, and after a round in which no name answered, this is the first name of
// the list.
std::string XPCSnapshotDistributor::machServiceName() const {
    return lastAnsweredName_ ? *lastAnsweredName_ : serviceNames_.front();
}

// Posted so that the field is written on the same executor where send reads it. It takes effect
// when the posted work runs, not on return.
void XPCSnapshotDistributor::setOnExtensionAhead(OnExtensionAhead callback) {
    std::weak_ptr<XPCSnapshotDistributor> weak = weak_from_this();
    executor_.post([weak, callback = std::move(callback)]() mutable {
        if (auto self = weak.lock()) self->onExtensionAhead_ = std::move(callback);
    });
}

// Runs the work in the distributor's scope and brings its result, or its exception, back to the
// caller through the one-shot. Work already on the executor calls the "Here" methods directly, as
// reconnect does with probeContactHere.
template <class T>
Task<T> XPCSnapshotDistributor::onDistributor(Task<T> work) {
    // The work belongs to the distributor: it runs on its executor and goes with it.
    OneShot<detail::Outcome<T>> outcome;
    scope_.spawn(executor_, detail::deliver(std::move(work), outcome.producer()));
    if constexpr (std::is_void_v<T>) {
        co_await detail::awaitDelivery<T>(outcome);
    } else {
        T value = co_await detail::awaitDelivery<T>(outcome);
        co_return value;
    }
}

Task<void> XPCSnapshotDistributor::publish(PolicySnapshot snapshot) {
    co_await onDistributor(publishHere(std::move(snapshot)));
}

// The strong reference keeps the distributor alive until the posted read has run. The answer is
// the snapshot last accepted for sending, whether or not a service has acknowledged it.
Task<std::optional<PolicySnapshot>> XPCSnapshotDistributor::latest() {
    std::shared_ptr<XPCSnapshotDistributor> self = shared_from_this();
    OneShot<std::optional<PolicySnapshot>> answer;
    executor_.post([self, answer] {
        answer.resolve(self->latestEnvelope_ ? std::optional<PolicySnapshot>(self->latestEnvelope_->envelope.snapshot)
                                             : std::nullopt);
    });
    std::optional<PolicySnapshot> result = co_await answer.waitThroughCancel();
    co_return result;
}

// Folds a refusal and an unreachable service into "none"; probeContact keeps them apart. A service
// without a snapshot still gives a value, 0.
Task<std::optional<std::uint64_t>> XPCSnapshotDistributor::probeVersion(Duration timeout) {
    const ServiceContact contact = co_await onDistributor(probeContactHere(timeout));
    co_return contact.kind == ServiceContact::Case::answered ? std::optional<std::uint64_t>(contact.version)
                                                             : std::nullopt;
}

Task<ServiceContact> XPCSnapshotDistributor::probeContact(Duration timeout) {
    const ServiceContact contact = co_await onDistributor(probeContactHere(timeout));
    co_return contact;
}

Task<std::optional<ExtensionHealth>> XPCSnapshotDistributor::probeHealth(Duration timeout) {
    std::optional<ExtensionHealth> health = co_await onDistributor(probeHealthHere(timeout));
    co_return health;
}

Task<std::optional<std::string>> XPCSnapshotDistributor::call(std::string method, std::string payload, Duration timeout) {
    std::optional<std::string> reply = co_await onDistributor(callHere(std::move(method), std::move(payload), timeout));
    co_return reply;
}

Task<std::optional<std::string>> XPCSnapshotDistributor::callHere(std::string method, std::string payload,
                                                                  Duration timeout) {
    // Shared so that trying several names does not copy the payload for each.
    const auto shared = std::make_shared<const std::string>(std::move(payload));
    for (const std::string& name : serviceNames_) {
        std::optional<XPCCallResult> result = co_await callOn(name, method, shared, timeout);
        // No connection, no reply and a reply without payload all move on to the next name.
        if (!result || result->status != XPCCallStatus::replied || !result->payload) continue;
        lastAnsweredName_ = name;
        co_return result->payload;
    }
    lastAnsweredName_.reset();
    co_return std::nullopt;
}

Task<void> XPCSnapshotDistributor::publishHere(PolicySnapshot snapshot) {
    // This wait comes before the version check on purpose: another publish may be accepted
    // meanwhile, and the check below must see it.
    EnforcementSettings settings = co_await settingsProvider_();
    auto outgoing = std::make_shared<Outgoing>(Outgoing{SnapshotEnvelope(std::move(snapshot), std::move(settings)), {}});
    // With v7 as the latest, v6 and v7 are dropped without sending and v8 replaces it. This keeps
    // the latest version strictly rising.
    if (latestEnvelope_ && latestEnvelope_->envelope.version() >= outgoing->envelope.version()) co_return;
    latestEnvelope_ = outgoing;
    co_await send(std::move(outgoing), false);
}

// Sends until the version is acknowledged, overtaken by a newer one, or out of attempts. A
// deferred retry schedules no further resend, which keeps one failed publication from resending
// without end.
Task<void> XPCSnapshotDistributor::send(std::shared_ptr<Outgoing> outgoing, bool isDeferredRetry) {
    const std::uint64_t published = outgoing->envelope.version();
    for (int attempt = 1;; ++attempt) {
        // A newer snapshot replaced this one: it carries everything this one would have.
        if (latestEnvelope_ && latestEnvelope_->envelope.version() > published) co_return;

        const std::optional<std::uint64_t> acknowledged = co_await deliver(outgoing);
        // The service is ahead, for example it reports v9 when v7 was published. Sending again
        // would not help, so the callback learns the higher version and the send ends.
        if (acknowledged && *acknowledged > published) {
            Log::ipc().warning(machServiceName() + " holds snapshot v" + versionText(*acknowledged) +
                               ", ahead of published v" + versionText(published) + "; raising local version floor");
            if (onExtensionAhead_) {
                // An exception from the callback is logged here, so it does not reach whoever
                // awaits the publish.
                try {
                    onExtensionAhead_(*acknowledged);
                } catch (const std::exception& error) {
                    Log::ipc().error("Raising the version floor failed", error);
                }
            }
            co_return;
        }
        if (acknowledged && *acknowledged == published) {
            hasEverAcknowledged_ = true;
            Log::ipc().info(machServiceName() + " now at snapshot v" + versionText(published));
            // A name other than the first took the snapshot. The deferred resend starts from the
            // first name again, which gives that one another chance to receive it.
            if (!isDeferredRetry && SnapshotDelivery::needsFollowUpResend(lastAnsweredName_, serviceNames_.front()))
                scheduleDeferredResend();
            co_return;
        }
        if (!SnapshotDelivery::shouldRetry(acknowledged, published, attempt, maxAttempts)) break;
        (void)co_await sleepFor(clock_, retryInterval);  // a cancelled wait goes on all the same
    }
    // The failed round has cleared the last answering name, so the text names the first service of
    // the list, except when encoding failed before any name was tried.
    const std::string message =
        "No extension acknowledged snapshot v" + versionText(published) + " on " + machServiceName();
    // Until a first acknowledgement a missing service may be normal, as before its installation,
    // so it is logged more quietly.
    if (hasEverAcknowledged_) Log::ipc().warning(message);
    else Log::ipc().info(message);
    if (!isDeferredRetry) scheduleDeferredResend();
    // Nobody to talk to: looked for until it is there. One that answers without taking the snapshot is
    // left to the deferred resend.
    if (connections_.empty()) startReconnecting();
}

void XPCSnapshotDistributor::startReconnecting() {
    // One loop at a time, and none while there is no envelope to bring to the service.
    if (reconnecting_ || !latestEnvelope_) return;
    reconnecting_ = true;
    scope_.spawn(executor_, reconnectUntilAnswered(weak_from_this(), clock_));
}

// Static and holding just a weak pointer while it sleeps, so the loop does not keep the
// distributor alive. The strong pointer lasts for one round and is released before the next sleep.
Task<void> XPCSnapshotDistributor::reconnectUntilAnswered(std::weak_ptr<XPCSnapshotDistributor> weak, Clock& clock) {
    for (;;) {
        const SleepResult slept = co_await sleepFor(clock, reconnectInterval);
        if (slept == SleepResult::cancelled) co_return;
        std::shared_ptr<XPCSnapshotDistributor> self = weak.lock();
        if (!self) co_return;
        const bool done = co_await self->reconnect();
        if (done) {
            // Cleared once the round is finished, so a later connection loss can start a new loop;
            // losses during the round are left to this one.
            self->reconnecting_ = false;
            co_return;
        }
    }
}

// True ends the loop. A refusal ends it too, since the service is there and asking again at
// intervals would not change its answer.
Task<bool> XPCSnapshotDistributor::reconnect() {
    const ServiceContact contact = co_await probeContactHere(replyTimeout);
    if (contact.kind == ServiceContact::Case::refusedUs || contact.kind == ServiceContact::Case::ownedByAnotherUser)
        co_return true;
    if (contact.kind != ServiceContact::Case::answered) co_return false;
    // A copy of the pointer, because a publish during the send below may replace latestEnvelope_.
    const std::shared_ptr<Outgoing> latest = latestEnvelope_;
    // Equal versions need no sending. A service that holds a higher version also goes on to send,
    // where the branch for a service ahead handles it.
    if (!latest || contact.version == latest->envelope.version()) {
        Log::ipc().notice("Reconnected to " + machServiceName() + " at snapshot v" + versionText(contact.version));
        co_return true;
    }
    Log::ipc().notice("Reconnected to " + machServiceName() + ", which holds snapshot v" + versionText(contact.version) +
                      ": sending v" + versionText(latest->envelope.version()));
    co_await send(latest, true);
    // A service that went away again during the send is looked for again by this same loop.
    co_return !connections_.empty();
}

void XPCSnapshotDistributor::scheduleDeferredResend() {
    // Requests made while a resend is pending are absorbed by it, as it sends whatever envelope is
    // the latest when it runs.
    if (hasScheduledDeferredResend_) return;
    hasScheduledDeferredResend_ = true;
    scope_.spawn(executor_, deferredResendAfterDelay(weak_from_this(), clock_));
}

// Sleeps with a weak pointer, so a pending resend does not prolong the distributor's life.
Task<void> XPCSnapshotDistributor::deferredResendAfterDelay(std::weak_ptr<XPCSnapshotDistributor> weak, Clock& clock) {
    (void)co_await sleepFor(clock, deferredResendDelay);  // a cancelled wait resends all the same
    std::shared_ptr<XPCSnapshotDistributor> self = weak.lock();
    if (!self) co_return;
    co_await self->deferredResend();
}

Task<void> XPCSnapshotDistributor::deferredResend() {
    // Cleared before the send, so that a publish arriving while it runs can schedule a resend of
    // its own.
    hasScheduledDeferredResend_ = false;
    if (!latestEnvelope_) co_return;
    // The envelope keeps the settings of its publication; the provider is not asked again.
    co_await send(latestEnvelope_, true);
}

// Makes one round over the names and gives the first readable version, or none. The bytes are
// encoded on the first round and reused afterwards.
Task<std::optional<std::uint64_t>> XPCSnapshotDistributor::deliver(std::shared_ptr<Outgoing> outgoing) {
    if (!outgoing->encoded && !outgoing->encodingFailed) {
        // Counts the request for bytes, including one that the shared cache answers without
        // encoding.
        ++encodings_;
        try {
            outgoing->encoded = encodingCache_ ? encodingCache_->encoded(outgoing->envelope)
                                               : std::make_shared<const std::string>(outgoing->envelope.encoded());
        } catch (const std::exception& error) {
            outgoing->encodingFailed = true;
            Log::ipc().error("Encoding snapshot failed", error);
            co_return std::nullopt;
        }
    }
    if (!outgoing->encoded) {
        Log::ipc().error("Encoding snapshot failed");  // logged with its error at the first attempt
        co_return std::nullopt;
    }
    // The order of the names is the order of preference: the first that answers with a version
    // ends the round, even if that version is older than the one sent.
    for (const std::string& name : serviceNames_) {
        std::optional<std::uint64_t> version = co_await deliverOn(name, outgoing->encoded);
        if (version) {
            lastAnsweredName_ = name;
            ++deliveries_;
            co_return version;
        }
    }
    lastAnsweredName_.reset();
    ++deliveries_;
    co_return std::nullopt;
}

// No connection, no reply and an unreadable reply all become "none", so that deliver simply tries
// the next name.
Task<std::optional<std::uint64_t>> XPCSnapshotDistributor::deliverOn(std::string name,
                                                                     std::shared_ptr<const std::string> data) {
    std::optional<XPCCallResult> result = co_await callOn(
        name, std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name), std::move(data), replyTimeout);
    if (!result || result->status != XPCCallStatus::replied || !result->payload) co_return std::nullopt;
    try {
        co_return xpc::decodeSnapshotVersion(*result->payload);
    } catch (const std::exception&) {
        co_return std::nullopt;  // a reply that is not a version is no answer
    }
}

Task<ServiceContact> XPCSnapshotDistributor::probeContactHere(Duration timeout) {
    // Remembered across the names: a refusal by one does not stop the search, and an answer from a
    // later name still wins.
    bool refused = false;
    for (const std::string& name : serviceNames_) {
        std::optional<XPCCallResult> result = co_await callOn(
            name, std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), {}, timeout);
        // A connection that was made and checked, then closed before any answer: the service's refusal.
        if (result && result->status == XPCCallStatus::noReply) refused = true;
        if (!result || result->status != XPCCallStatus::replied || !result->payload) continue;
        std::optional<std::uint64_t> version;
        try {
            version = xpc::decodeSnapshotVersion(*result->payload);
        } catch (const std::exception&) {
            // An unreadable version does not count as a refusal; if no other name answers or
            // refuses, the result is "not reachable".
            continue;
        }
        lastAnsweredName_ = name;
        co_return ServiceContact::answered(*version);
    }
    lastAnsweredName_.reset();
    // The ownership notice by itself is not enough: it refines the result just when a connection
    // was also closed without an answer in this probe.
    if (refused && ownedByAnotherUser_.load()) co_return ServiceContact::ownedByAnotherUser();
    co_return refused ? ServiceContact::refusedUs() : ServiceContact::notReachable();
}

// Tries the names in order like probeContactHere, but a refusal is not told apart here: it ends in
// "none" like an absent service.
Task<std::optional<ExtensionHealth>> XPCSnapshotDistributor::probeHealthHere(Duration timeout) {
    for (const std::string& name : serviceNames_) {
        std::optional<XPCCallResult> result =
            co_await callOn(name, std::string(ExtensionXPCProtocol::Method::reportHealth.name), {}, timeout);
        if (!result || result->status != XPCCallStatus::replied || !result->payload) continue;
        std::optional<ExtensionHealth> health;
        try {
            health.emplace(ExtensionHealth::decode(*result->payload));
        } catch (const std::exception&) {
            continue;  // an unreadable health is no answer: try the next name
        }
        lastAnsweredName_ = name;
        co_return health;
    }
    lastAnsweredName_.reset();
    co_return std::nullopt;
}

// None means there was no usable connection; otherwise the result tells how the call went. A
// connection is dropped on noReply and kept for later calls on other statuses.
Task<std::optional<XPCCallResult>> XPCSnapshotDistributor::callOn(std::string name, std::string method,
                                                                  std::shared_ptr<const std::string> payload,
                                                                  Duration timeout) {
    std::shared_ptr<XPCConnection> connection = proxy(name);
    if (!connection) co_return std::nullopt;
    // Taken before the wait, during which the entry may be replaced by a newer connection. The
    // lookup cannot miss, as proxy has just found or stored this name.
    const std::uint64_t id = connections_.at(name).id;
    XPCCallResult result = co_await connection->call(std::move(method), std::move(payload), clock_, timeout);
    if (result.status == XPCCallStatus::noReply) {
        Log::ipc().debug("XPC unavailable on " + name + ": connection lost");
        dropConnection(name, id);
    }
    co_return result;
}

// The exchange returns the earlier value, so a repeated notice is not logged again.
void XPCSnapshotDistributor::noteOwnedByAnotherUser(const std::string& name) {
    if (ownedByAnotherUser_.exchange(true)) return;
    Log::ipc().error(name + " refused this application: protection belongs to another user (the owner, or root, can "
                            "change it with harrowmet-helper set-owner)");
}

// Gives the stored connection or makes a new one; null when the name is invalid, the connect fails
// or the peer is rejected. Entries are stored after the check, so a connection found in the map
// has passed it.
std::shared_ptr<XPCConnection> XPCSnapshotDistributor::proxy(const std::string& name) {
    if (auto found = connections_.find(name); found != connections_.end()) return found->second.connection;

    const std::optional<std::string> path = IPCConstants::socketPath(name, socketFolder_);
    if (!path) {
        Log::ipc().debug("XPC unavailable on " + name + ": invalid service name");
        return nullptr;
    }
    // The disconnect callback carries this number, so a late report about an old connection cannot
    // remove its successor under the same name.
    const std::uint64_t id = nextConnectionID_++;
    // Nothing the peer sends reaches the receiver before the peer has passed the check below.
    auto admitted = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<XPCSnapshotDistributor> weak = weak_from_this();
    XPCInterface exported = appReceiver_->exportedInterface(admitted);
    // A service that takes the application only from another user says so before it closes.
    exported.onMessage(std::string(IPCConstants::protectionOwnedByAnotherUserNotice), [weak, name](std::string) {
        if (auto self = weak.lock()) self->noteOwnedByAnotherUser(name);
    });
    auto connected = XPCConnection::connect(*path, executor_, std::move(exported),
                                            [weak, name, id](XPCDisconnectReason) {
                                                if (auto self = weak.lock()) self->dropConnection(name, id);
                                            });
    if (auto* error = std::get_if<XPCError>(&connected)) {
        Log::ipc().debug("XPC unavailable on " + name + ": " + error->description);
        return nullptr;
    }
    std::shared_ptr<XPCConnection> connection = std::get<std::shared_ptr<XPCConnection>>(std::move(connected));
    // Without a verifier the peer is rejected, so a missing check cannot admit a connection.
    const XPCPeerOutcome outcome =
        peerVerifier_ ? peerVerifier_->verify(connection->peer()) : XPCPeerOutcome::reject("no peer verifier");
    if (!outcome.isAccepted()) {
        Log::ipc().debug("XPC unavailable on " + name + ": peer rejected (" + outcome.reason + ")");
        connection->invalidate();
        return nullptr;
    }
    // Opens the gate shared with the exported interface, after the peer was accepted and before
    // the connection is handed out.
    admitted->store(true, std::memory_order_release);
    connections_.emplace(name, Connection{id, connection});
    return connection;
}

void XPCSnapshotDistributor::dropConnection(const std::string& name, std::uint64_t id) {
    // Only the very connection that failed: a newer one under the same name stays.
    auto found = connections_.find(name);
    if (found == connections_.end() || found->second.id != id) return;
    // Moved out and erased before invalidating: the local pointer keeps the connection alive for
    // that call, and a disconnect callback it may cause finds no entry and returns.
    std::shared_ptr<XPCConnection> connection = std::move(found->second.connection);
    connections_.erase(found);
    connection->invalidate();
    // Has no effect when a reconnect loop is already running, as when the drop happens inside that
    // loop's own probe.
    startReconnecting();
}

}  // namespace harrowmet
