#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/Time/Date.h"
#include "Platform/XPC/XPCListener.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// The owner of a listener decides on each connection that reaches it: accept it (serving its exported
/// interface) or drop it. It recognises the listener's own probes with `ResilientXPCListener::isSelfProbe`
/// and checks every other peer (`ResilientXPCListener::admits`).
class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;
    /// The accept path's quick check, on the transport's thread, before the connection is queued for
    /// shouldAcceptNewConnection; a refused socket is closed there and then.
    virtual XPCAdmission admitPeer(const XPCPeerCredentials&) { return XPCAdmission::admit(); }
    virtual void shouldAcceptNewConnection(XPCIncomingConnection connection) = 0;
};

class XPCPeerVerifying;

/// Listens on a service's socket and, until the first real peer has been accepted, keeps proving that the
/// registration works by calling its own service: a probe 3 s after start, then every 30 s while it is
/// answered. A probe unanswered within 2 s has failed; the listener registers again (the new socket is
/// renamed over the old one) and probes 5 s later. At the sixth consecutive failure it either ends the
/// process so that systemd starts the service afresh (when allowed, at most once per 600 s, recorded in a
/// marker file) or keeps registering and probing every 60 s.
///
/// Probes, timeouts and events run on the given executor; `stop()` and `peerAccepted()` may be called
/// from any thread.
class ResilientXPCListener : public std::enable_shared_from_this<ResilientXPCListener> {
public:
    struct Event {
        enum class Kind { reregistering, stillUnregistered, registered, relaunching, relaunchSuppressed };
        Kind kind = Kind::registered;
        int consecutiveFailures = 0;  // reregistering and stillUnregistered only

        static Event reregistering(int count) { return {Kind::reregistering, count}; }
        static Event stillUnregistered(int count) { return {Kind::stillUnregistered, count}; }
        static Event registered() { return {Kind::registered, 0}; }
        static Event relaunching() { return {Kind::relaunching, 0}; }
        static Event relaunchSuppressed() { return {Kind::relaunchSuppressed, 0}; }
        bool operator==(const Event&) const = default;
    };
    using EventHandler = std::function<void(const Event&)>;

    enum class RecoveryStep { reregister, relaunch, keepProbing };

    static constexpr int relaunchAfterFailures = 6;
    static constexpr std::chrono::seconds relaunchCooldown{600};
    static constexpr std::chrono::seconds firstProbeDelay{3};
    static constexpr std::chrono::seconds probeTimeout{2};
    static constexpr std::chrono::seconds healthyProbeInterval{30};
    static constexpr std::chrono::seconds failingProbeInterval{5};
    static constexpr std::chrono::seconds pastThresholdProbeInterval{60};
    static constexpr std::chrono::milliseconds relaunchDelay{500};

    /// What the listener stands on: the socket registration and the probe call. The production backend
    /// (`socketBackend`) binds in a socket folder and calls its own service; tests script one.
    class Backend {
    public:
        virtual ~Backend() = default;
        /// Registers anew, replacing the current registration, with connections going to `delegate`.
        virtual void registerListener(std::string_view serviceName, std::weak_ptr<XPCListenerDelegate> delegate) = 0;
        virtual void unregisterListener() = 0;
        /// Calls the service's liveness method on itself and hands `finish` true for any reply, false for a
        /// failure. `finish` may be called on any thread, more than once: the first call counts.
        virtual void probe(std::string_view serviceName, std::function<void(bool)> finish) = 0;
    };

    /// The production backend: sockets in `socketFolder` (XPCSocketPath::defaultFolder). A probe checks
    /// that the service's name still leads to the socket it bound, without connecting, so that no number
    /// of connections waiting to be accepted can starve it. Incoming connections reach the delegate on
    /// `executor`.
    static std::unique_ptr<Backend> socketBackend(std::string socketFolder, Executor& executor, Clock& clock);

    struct Configuration {
        std::string machServiceName;
        bool relaunchesOnFailure = false;
        /// Root-only state folder holding the relaunch markers (/var/lib/harrowmet in production).
        std::string stateFolder = "/var/lib/harrowmet";
        /// Ends the process for a relaunch; _exit(0) unless a test replaces it.
        std::function<void()> endProcess;
    };

    static std::shared_ptr<ResilientXPCListener> make(Configuration configuration,
                                                      std::weak_ptr<XPCListenerDelegate> delegate,
                                                      std::unique_ptr<Backend> backend, Clock& clock,
                                                      Executor& executor, EventHandler onEvent = {});

    ResilientXPCListener(const ResilientXPCListener&) = delete;
    ResilientXPCListener& operator=(const ResilientXPCListener&) = delete;
    ~ResilientXPCListener();

    /// Registers and schedules the first probe 3 s later.
    void start();
    /// Takes the registration away; pending probes end without effect and no event follows.
    void stop();
    /// The owner accepted a verified peer: probing ends for good (the registration stays).
    void peerAccepted();

    const std::string& machServiceName() const { return configuration_.machServiceName; }
    int consecutiveFailures() const;

    /// A connection from this very process: the listener's own probe.
    static bool isSelfProbe(const XPCPeerCredentials& peer);

    /// The owner's gate for a connection: its own probe, or a peer that `verifier` accepts. A refused peer
    /// is logged with its pid, uid and the reason.
    static bool admits(const XPCPeerCredentials& peer, XPCPeerVerifying& verifier);

    static RecoveryStep recoveryStep(int consecutiveFailures, bool relaunchesOnFailure);

    /// Whether a relaunch of `serviceName` may happen at `now`: false while the marker in `stateFolder` is
    /// less than 600 s old (or dated in the future), or when the new marker cannot be written. Otherwise
    /// writes the marker, dated `now`, and returns true. The folder must be a real folder owned by this
    /// user and writable by nobody else; the marker is written to a temporary file and renamed into place,
    /// never through a symbolic link.
    static bool recordRelaunch(const std::string& stateFolder, std::string_view serviceName, Date now);

private:
    ResilientXPCListener(Configuration configuration, std::weak_ptr<XPCListenerDelegate> delegate,
                         std::unique_ptr<Backend> backend, Clock& clock, Executor& executor, EventHandler onEvent);

    void registerListener();
    void scheduleProbe(Duration after);
    void probe();
    void probeFinished(bool registered);
    void raise(const Event& event);

    const Configuration configuration_;
    const std::weak_ptr<XPCListenerDelegate> delegate_;
    const std::unique_ptr<Backend> backend_;
    Clock& clock_;
    Executor& executor_;
    const EventHandler onEvent_;

    mutable std::mutex mutex_;
    bool registered_ = false;
    bool hasAcceptedPeer_ = false;
    bool isStopped_ = false;
    int consecutiveFailures_ = 0;
    Timer nextProbe_;
};

}  // namespace harrowmet
