#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "EndpointKit/Messages/EndpointActivityRecord.h"
#include "EndpointKit/Messages/FileAskRequest.h"
#include "EndpointKit/Service/EndpointAppLink.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCInterface.h"
#include "SharedModels/Activity/ActivityBatcher.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/Listener/OwnerGate.h"
#include "SharedModels/Listener/ResilientXPCListener.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {

/// The endpoint service's hub: it listens on the service's socket, accepts the verified application of
/// the user who owns protection (or root; the newest open connection is the one asks and activity use),
/// answers snapshot delivery,
/// version and health calls, forwards the enforcer's asks and batches its activity.
///
/// Every member may be called from any thread. `lock_` is a leaf lock held only around field access
/// and the batcher, never across a call to the application, a wait, a file access or a log line.
class EndpointIPC final : public XPCListenerDelegate, public std::enable_shared_from_this<EndpointIPC> {
public:
    struct Environment {
        Clock& clock;
        /// The listener, its probes and the calls of accepted connections.
        Executor& connections;
        /// Activity flushes.
        Executor& utility;
        /// The services' root-only state: the snapshot cache and the listener's relaunch markers.
        std::filesystem::path stateFolder;
        /// Where the socket is made; empty for no listener (tests drive the hub directly).
        std::string socketFolder;
        /// Judges every peer but the listener's own probe; none rejects every peer.
        std::shared_ptr<XPCPeerVerifying> verifier;
        /// Whether the listener may end the process for systemd to start it afresh.
        bool relaunchesOnFailure = true;
        /// Ends the process for a relaunch; empty for the listener's default.
        std::function<void()> endProcess;
    };

    using Answer = std::optional<NetworkVerdict>;

    static constexpr std::int64_t maxBatch = 2000;
    static constexpr double flushInterval = 0.5;

    static std::shared_ptr<EndpointIPC> make(Environment environment);
    EndpointIPC(const EndpointIPC&) = delete;
    EndpointIPC& operator=(const EndpointIPC&) = delete;
    ~EndpointIPC() override;

    /// Creates the listener on the endpoint service's socket and starts it.
    void startListening();
    /// Stops the listener and lets go of every accepted connection.
    void stopListening();

    void markClient(ExtensionHealth::Client state);
    /// From now on snapshots, versions and health go to `enforcer`, reached only through jobs on
    /// `executor` (its own). Both must stay until `detach()`.
    void attach(EndpointEnforcer& enforcer, Executor& executor);
    /// Forgets the enforcer; call on its executor before it goes.
    void detach();

    std::shared_ptr<EndpointAppLink> currentAppConnection() const;
    bool hasEnforcer() const;
    ExtensionHealth::Client currentClientState() const;

    // ---- The application's connection ----

    XPCAdmission admitPeer(const XPCPeerCredentials& peer) override;
    void shouldAcceptNewConnection(XPCIncomingConnection connection) override;
    /// Makes `link` the application connection (the previous one stays open, next in line) and returns
    /// its number for appConnectionInvalidated.
    std::uint64_t acceptAppConnection(std::shared_ptr<EndpointAppLink> link);
    /// The connection numbered `identifier` ended: forgotten; when it was the application connection, the
    /// newest still open takes its place.
    void appConnectionInvalidated(std::uint64_t identifier);

    /// What the service exports on every accepted connection (ExtensionXPCProtocol); calls reaching it
    /// after the hub is gone answer version 0 or no data.
    XPCInterface exportedInterface();

    // ---- ExtensionXPCProtocol ----

    /// A snapshot delivery: the version held afterwards (0 for data that is not an envelope).
    Task<std::uint64_t> receive(std::string data);
    /// The enforcer's version; 0 before the enforcer exists.
    Task<std::uint64_t> currentVersion();
    /// The encoded ExtensionHealth, or none when it cannot be written.
    Task<std::optional<std::string>> health();

    // ---- Asks ----

    Task<Answer> askExec(ProcessIdentity child, std::optional<AppIdentity> parentApp);
    Task<Answer> askFile(FileAskRequest request);
    /// Sends the ask over the application connection. None at once without a connection; none for a
    /// missing or undecodable reply, a lost connection or a cancelled wait. No time limit of its own:
    /// the enforcer bounds each ask and cancels it.
    Task<Answer> forward(AskRequest request);

    static AskRequest execAskRequest(const ProcessIdentity& child, const std::optional<AppIdentity>& parentApp);
    static AskRequest fileAskRequest(const FileAskRequest& request);

    // ---- Activity ----

    /// The enforcer's activity sink: buffers the record's event; the first event of a batch schedules
    /// a flush 0.5 s later.
    void enqueueActivity(const EndpointActivityRecord& record);
    /// Sends the buffered events to the application; without a connection they are lost.
    void flushActivity();

    SnapshotCache cache() const { return SnapshotCache(environment_.stateFolder / SnapshotCache::fileName); }

private:
    explicit EndpointIPC(Environment environment);

    struct EnforcerRef {
        EndpointEnforcer* enforcer = nullptr;
        Executor* executor = nullptr;
    };
    EnforcerRef enforcerRef() const;
    /// Version of `envelope` after storing it in the cache without an enforcer, as `text`, the text
    /// it was received as.
    std::uint64_t storeWithoutEnforcer(const SnapshotEnvelope& envelope, std::string_view text) const;

    static Task<std::uint64_t> receiveTask(std::shared_ptr<EndpointIPC> self, std::string data);
    static Task<std::uint64_t> versionTask(std::shared_ptr<EndpointIPC> self);
    static Task<std::optional<std::string>> healthTask(std::shared_ptr<EndpointIPC> self);
    static Task<Answer> forwardTask(std::shared_ptr<EndpointAppLink> link, std::string data);

    void logListenerEvent(const ResilientXPCListener::Event& event) const;
    void scheduleFlush(double after);

    const Environment environment_;

    mutable std::mutex lock_;
    std::shared_ptr<ResilientXPCListener> listener_;
    OwnerGate gate_;
    AppConnectionList<EndpointAppLink> appConnections_;
    std::map<std::uint64_t, uid_t> connectionUsers_;  // verified connections, for the per-user count
    std::uint64_t nextConnectionID_ = 1;
    // Accepted socket connections stay open until they end, whether or not they are the application
    // connection (a replaced one is released, not closed).
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> openConnections_;
    EnforcerRef enforcer_;
    ExtensionHealth::Client clientState_ = ExtensionHealth::Client::starting();
    ActivityBatcher batcher_{maxBatch, flushInterval};
};

}  // namespace harrowmet
