#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "FirewallCore/Process/ProcessPolicyResolver.h"
#include "NetworkFilterKit/Flow/FlowClassifier.h"
#include "NetworkFilterKit/Service/AppLink.h"
#include "NetworkFilterKit/Service/FilterSwitch.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCInterface.h"
#include "SharedModels/Activity/ActivityBatcher.h"
#include "SharedModels/Listener/OwnerGate.h"
#include "SharedModels/Listener/ResilientXPCListener.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"
#include "SharedModels/Snapshot/SnapshotHolder.h"

namespace harrowmet {

/// The filter service's side of the link with the application: it listens on the service's socket,
/// accepts the verified application, serves snapshot delivery, version and health calls, keeps the
/// newest envelope (the copy every flow decision reads), and talks back over the accepted connection:
/// asks, activity and per-minute counts of trusted platform traffic.
///
/// Every member may be called from any thread. `lock_` is a leaf lock held only around field access,
/// never across a call to the application, a wait, a file access or a log line.
class ProviderIPC final : public XPCListenerDelegate, public std::enable_shared_from_this<ProviderIPC> {
public:
    struct Environment {
        Clock& clock;
        /// Ask answers and time-outs run here; never the thread that asked.
        Executor& answers;
        /// Activity flushes.
        Executor& utility;
        /// The listener, its probes and the calls of accepted connections.
        Executor& connections;
        /// The services' root-only state: the snapshot cache and the listener's relaunch markers.
        std::filesystem::path stateFolder;
        /// Where the socket is made; empty for no listener (tests drive the service directly).
        std::string socketFolder;
        /// Judges every peer but the listener's own probe; none rejects every peer.
        std::shared_ptr<XPCPeerVerifying> verifier;
        /// The service's information dictionary, which may declare its service name.
        std::optional<Json> informationDictionary;
        /// Served on every accepted connection (FilterSwitchMethod); none leaves those calls unanswered.
        std::shared_ptr<FilterSwitch> filterSwitch = nullptr;
    };

    using AskCompletion = std::function<void(std::optional<NetworkVerdict>)>;

    static constexpr std::int64_t maxBatch = 2000;
    static constexpr double flushInterval = 0.5;

    static std::shared_ptr<ProviderIPC> make(std::shared_ptr<SnapshotHolder> holder, Environment environment);
    ProviderIPC(const ProviderIPC&) = delete;
    ProviderIPC& operator=(const ProviderIPC&) = delete;
    ~ProviderIPC() override;

    void startListening();
    /// Stops the listener and invalidates the application connection.
    void stopListening();
    /// Only the user who owns protection and root pass the accept path (see OwnerGate).
    XPCAdmission admitPeer(const XPCPeerCredentials& peer) override;
    void shouldAcceptNewConnection(XPCIncomingConnection connection) override;

    /// Keeps the envelope when it is newer than the one held.
    void mirror(const SnapshotEnvelope& envelope);
    /// As mirror(envelope), keeping this very envelope (not null).
    void mirror(std::shared_ptr<const SnapshotEnvelope> envelope);
    /// Hands the envelope to the holder in a task whose result is not used.
    void adopt(SnapshotEnvelope envelope);
    /// The body of a snapshot delivery: the version the holder holds afterwards, or the mirrored one
    /// for data that does not decode.
    Task<std::uint64_t> receive(std::string data);

    std::shared_ptr<const SnapshotEnvelope> latestEnvelope() const;
    std::uint64_t mirroredVersion() const;
    bool isAppReachable() const;

    /// What the service exports on every connection it accepts (ExtensionXPCProtocol); calls reaching
    /// it after the service is gone answer version 0. With a filter switch, its load and save calls too.
    XPCInterface exportedInterface();


    /// Sends an ask for a paused flow. `completion` runs exactly once, on `answers`, with the
    /// application's verdict or none (no connection, no usable reply within the time-out, a request
    /// that cannot be written). The time-out is held to the range of
    /// EnforcementSettings::askTimeoutDuration, so no flow waits without bound.
    void ask(const FlowClassifier::Classified& classified, double timeoutSeconds, AskCompletion completion);

    /// Turns one flow decision into an activity event and buffers it; the first event of a batch
    /// schedules a flush 0.5 s later.
    void recordActivity(const FlowClassifier::Classified& classified, const std::optional<AppIdentity>& governing,
                        const ProcessPolicyResolver::Attribution* attribution, const NetworkDecision& decision);

    /// Counts a flow of trusted platform code in the current minute; the first count of a later minute
    /// turns the held counts into one summary event each.
    void countTrustedApple(const ProcessIdentity& process, const ProcessPolicyResolver::Attribution& attribution);

    /// Makes `link` the application connection (a previous one is left open, next in line) and returns
    /// its number for appConnectionInvalidated. The socket path calls this for every verified peer.
    std::uint64_t acceptAppConnection(std::shared_ptr<AppLink> link);
    /// The connection numbered `identifier` ended: forgotten; when it was the application connection, the
    /// newest still open takes its place.
    void appConnectionInvalidated(std::uint64_t identifier);

    /// The line logged (category network) for an event of the listener of `serviceName`.
    static std::pair<LogLevel, std::string> listenerEventLine(const ResilientXPCListener::Event& event,
                                                              const std::string& serviceName);

    /// "unknown" without a process; its bundle identifier; "unknown" for the root path; its path.
    static std::string subject(const std::optional<ProcessIdentity>& of);

private:
    struct TrustedKey {
        std::string subject;
        FilePath executable;
        std::optional<FilePath> originBundle;
        std::int64_t minute;
        friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
    };
    struct TrustedKeyHash {
        std::size_t operator()(const TrustedKey& k) const noexcept;
    };

    ProviderIPC(std::shared_ptr<SnapshotHolder> holder, Environment environment);

    void flushActivity();
    void scheduleFlush(double after);

    const std::shared_ptr<SnapshotHolder> holder_;
    const Environment environment_;

    mutable std::mutex lock_;
    std::shared_ptr<ResilientXPCListener> listener_;
    OwnerGate gate_;
    AppConnectionList<AppLink> appConnections_;
    std::map<std::uint64_t, uid_t> connectionUsers_;  // verified connections, for the per-user count
    std::uint64_t nextConnectionID_ = 1;
    // Accepted socket connections stay open until they end, whether or not they are the application
    // connection (a replaced one is released, not closed).
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> openConnections_;
    std::shared_ptr<const SnapshotEnvelope> latestEnvelope_;
    ActivityBatcher batcher_{maxBatch, flushInterval};
    std::unordered_map<TrustedKey, std::int64_t, TrustedKeyHash> trustedCounts_;
    std::int64_t trustedMinute_ = 0;
};

}  // namespace harrowmet
