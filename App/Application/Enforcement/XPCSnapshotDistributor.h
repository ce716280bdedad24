#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Application/Enforcement/ServiceContact.h"
#include "Application/Services/Policy/SnapshotDistributor.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/XPC/XPCConnection.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

/// The two pure decisions of sending a snapshot.
namespace SnapshotDelivery {
/// Fewer than `maxAttempts` attempts made, and nothing or an older version acknowledged.
bool shouldRetry(std::optional<std::uint64_t> acknowledged, std::uint64_t published, int attempt, int maxAttempts);
/// The answering name is present and is not the primary (first) one.
bool needsFollowUpResend(const std::optional<std::string>& answeredBy, const std::string& primary);
}  // namespace SnapshotDelivery

/// The encoded form of the newest envelope, shared by the distributors of both services: each builds
/// the same envelope (same snapshot version, same settings), and a 300-application snapshot is worth
/// writing once. Thread-safe.
class EnvelopeEncodingCache {
public:
    /// The envelope's bytes, written only when the version or the settings differ from the last ones.
    /// Throws what SnapshotEnvelope::encoded() throws.
    std::shared_ptr<const std::string> encoded(const SnapshotEnvelope& envelope);
    std::size_t encodings() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> version_;
    std::optional<EnforcementSettings> settings_;
    std::shared_ptr<const std::string> bytes_;
    std::size_t encodings_ = 0;
};

/// Carries every snapshot, wrapped with the enforcement settings of the moment, to one service over its
/// Unix socket and waits for the service to acknowledge exactly that version: up to 4 attempts 0.4 s
/// apart, each trying the candidate service names in order with 1 s per name, then one deferred resend
/// after 20 s when nobody acknowledged. An older snapshot is never sent after a newer one. It also owns
/// the application's connections to that service (each exporting the application's receiver) and probes
/// the service's version and health.
///
/// Every peer is checked by the verifier before any call is made on its connection, and a peer that
/// fails the check counts as no answer for its name.
///
/// A serialised object: its state lives on `executor` (its own serial queue in the application); the
/// public operations may be awaited from any task and hop there themselves.
class XPCSnapshotDistributor final : public SnapshotDistributor,
                                     public std::enable_shared_from_this<XPCSnapshotDistributor> {
public:
    using SettingsProvider = std::function<Task<EnforcementSettings>()>;
    using OnExtensionAhead = std::function<void(std::uint64_t)>;

    struct Environment {
        Executor& executor;
        Clock& clock;
        /// Where the services' sockets are; tests use a private folder.
        std::string socketFolder{IPCConstants::socketDirectory};
        /// Shared with the other service's distributor; none encodes for this one alone.
        std::shared_ptr<EnvelopeEncodingCache> encodingCache{};
    };

    static constexpr int maxAttempts = 4;
    static constexpr Duration retryInterval = std::chrono::milliseconds(400);
    static constexpr Duration replyTimeout = std::chrono::seconds(1);
    static constexpr Duration deferredResendDelay = std::chrono::seconds(20);
    /// How often a service that went away is looked for again once something was published: a service
    /// restarted with a missing or damaged cache enforces nothing until it is sent the snapshot again,
    /// and it reports activity only over a connection the application made.
    static constexpr Duration reconnectInterval = std::chrono::milliseconds(200);

    /// An empty list of names is replaced by the single name "invalid.service".
    static std::shared_ptr<XPCSnapshotDistributor> make(std::vector<std::string> machServiceNames,
                                                        std::shared_ptr<AppXPCReceiver> appReceiver,
                                                        SettingsProvider settingsProvider,
                                                        std::shared_ptr<XPCPeerVerifying> peerVerifier,
                                                        Environment environment);
    XPCSnapshotDistributor(const XPCSnapshotDistributor&) = delete;
    XPCSnapshotDistributor& operator=(const XPCSnapshotDistributor&) = delete;
    ~XPCSnapshotDistributor() override;

    /// Called on the distributor's executor with a version the service holds above the published one.
    void setOnExtensionAhead(OnExtensionAhead callback);

    /// Returns when the send and its retries have ended (the deferred resend runs on its own).
    Task<void> publish(PolicySnapshot snapshot) override;
    /// The snapshot of the newest envelope accepted for sending.
    Task<std::optional<PolicySnapshot>> latest() override;
    /// The service's version; none when no name answered within `timeout` each.
    Task<std::optional<std::uint64_t>> probeVersion(Duration timeout);
    /// As probeVersion, telling apart a service that refused the application (took the connection and
    /// closed it unanswered, at any name) from one that cannot be reached.
    Task<ServiceContact> probeContact(Duration timeout);
    /// The service's health; none when no name answered with a readable health within `timeout` each.
    Task<std::optional<ExtensionHealth>> probeHealth(Duration timeout);

    /// Any other call of the service: the reply data of the first name that answers with data within
    /// `timeout` each; none when no name does.
    Task<std::optional<std::string>> call(std::string method, std::string payload, Duration timeout);

    const std::vector<std::string>& serviceNames() const { return serviceNames_; }
    /// `lastAnsweredName`, else the first name: for log texts.
    std::string machServiceName() const;

    // State for diagnostics and tests; read on the distributor's executor.
    std::optional<std::string> lastAnsweredName() const { return lastAnsweredName_; }
    bool hasScheduledDeferredResend() const { return hasScheduledDeferredResend_; }
    bool hasEverAcknowledged() const { return hasEverAcknowledged_; }
    /// Looking for the service again after its connection was lost or nobody acknowledged.
    bool isReconnecting() const { return reconnecting_; }
    std::size_t connectionCount() const { return connections_.size(); }
    /// Deliveries that have ended (answered or not).
    std::size_t deliveries() const { return deliveries_.load(); }
    /// How many times this distributor encoded an envelope itself or through the cache (once per
    /// accepted version).
    std::size_t encodings() const { return encodings_.load(); }
    /// The service refused this application because protection on this machine belongs to another
    /// user ("protection belongs to another user"); any thread.
    bool isOwnedByAnotherUser() const { return ownedByAnotherUser_.load(); }

private:
    struct Outgoing;
    struct Connection {
        std::uint64_t id;
        std::shared_ptr<XPCConnection> connection;
    };
    enum class Probe { version, health };

    XPCSnapshotDistributor(std::vector<std::string> names, std::shared_ptr<AppXPCReceiver> receiver,
                           SettingsProvider settingsProvider, std::shared_ptr<XPCPeerVerifying> verifier,
                           Environment environment);

    template <class T>
    Task<T> onDistributor(Task<T> work);

    Task<void> publishHere(PolicySnapshot snapshot);
    Task<void> send(std::shared_ptr<Outgoing> outgoing, bool isDeferredRetry);
    Task<std::optional<std::uint64_t>> deliver(std::shared_ptr<Outgoing> outgoing);
    Task<std::optional<std::uint64_t>> deliverOn(std::string name, std::shared_ptr<const std::string> data);
    Task<ServiceContact> probeContactHere(Duration timeout);
    Task<std::optional<ExtensionHealth>> probeHealthHere(Duration timeout);
    Task<std::optional<std::string>> callHere(std::string method, std::string payload, Duration timeout);
    /// The payload is shared: a snapshot goes to each name without a copy of its own.
    Task<std::optional<XPCCallResult>> callOn(std::string name, std::string method,
                                              std::shared_ptr<const std::string> payload, Duration timeout);
    void scheduleDeferredResend();
    void startReconnecting();
    static Task<void> reconnectUntilAnswered(std::weak_ptr<XPCSnapshotDistributor> weak, Clock& clock);
    /// One look for the service: true when it answered (and holds the newest envelope, or was sent it)
    /// or refused this application, so that looking again would not help.
    Task<bool> reconnect();
    static Task<void> deferredResendAfterDelay(std::weak_ptr<XPCSnapshotDistributor> weak, Clock& clock);
    Task<void> deferredResend();
    std::shared_ptr<XPCConnection> proxy(const std::string& name);
    void dropConnection(const std::string& name, std::uint64_t id);
    void noteOwnedByAnotherUser(const std::string& name);

    const std::vector<std::string> serviceNames_;
    const std::shared_ptr<AppXPCReceiver> appReceiver_;
    const SettingsProvider settingsProvider_;
    const std::shared_ptr<XPCPeerVerifying> peerVerifier_;
    Executor& executor_;
    Clock& clock_;
    const std::string socketFolder_;
    const std::shared_ptr<EnvelopeEncodingCache> encodingCache_;

    // On executor_ only.
    std::map<std::string, Connection> connections_;
    std::uint64_t nextConnectionID_ = 1;
    std::shared_ptr<Outgoing> latestEnvelope_;
    std::optional<std::string> lastAnsweredName_;
    OnExtensionAhead onExtensionAhead_;
    bool hasScheduledDeferredResend_ = false;
    bool hasEverAcknowledged_ = false;
    bool reconnecting_ = false;
    std::atomic<std::size_t> encodings_{0};
    std::atomic<std::size_t> deliveries_{0};
    std::atomic<bool> ownedByAnotherUser_{false};

    TaskScope scope_;
};

}  // namespace harrowmet
