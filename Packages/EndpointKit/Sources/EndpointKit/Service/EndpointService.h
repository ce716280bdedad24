#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "EndpointKit/Service/EndpointIPC.h"
#include "EndpointKit/Service/EndpointSetupError.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"

namespace harrowmet {

/// The endpoint service's start-up: the hub and its listener first, so the application can deliver
/// snapshots and read the client state at once; then the kernel event client, opened with retries
/// (3 s doubling to 30 s; some failures are final); then the enforcer, which starts from the cached
/// snapshot and runs until its event stream ends.
///
/// Start-up and the enforcer run on the `main` executor. Destroy the service on the thread that runs
/// `main`, with no job of it running.
class EndpointService {
public:
    struct Environment {
        Clock& clock;
        /// Start-up, enforcement and the enforcer itself.
        Executor& main;
        /// The listener, its probes and the calls of accepted connections.
        Executor& connections;
        /// Activity flushes.
        Executor& utility;
        /// The snapshot cache and the listener's relaunch markers (/var/lib/harrowmet).
        std::filesystem::path stateFolder;
        /// Where the socket is made (/run/harrowmet); empty for no listener.
        std::string socketFolder;
        /// Judges every peer but the listener's own probe; none rejects every peer.
        std::shared_ptr<XPCPeerVerifying> verifier;
        /// Opens the kernel event source, once per attempt.
        EndpointSourceFactory sourceFactory;
        bool relaunchesOnFailure = true;
        /// Ends the process for a relaunch; empty for the listener's default.
        std::function<void()> endProcess;
        EndpointEnforcer::Options enforcerOptions;
    };

    static constexpr Duration firstRetryDelay = std::chrono::seconds(3);
    static constexpr Duration longestRetryDelay = std::chrono::seconds(30);

    explicit EndpointService(Environment environment);
    EndpointService(const EndpointService&) = delete;
    EndpointService& operator=(const EndpointService&) = delete;
    ~EndpointService();

    /// Creates the listener and starts the task that opens the client. Once.
    void start();

    const std::shared_ptr<EndpointIPC>& ipc() const { return ipc_; }
    /// The enforcer once the client is open; none before. On `main`.
    EndpointEnforcer* enforcer() const { return enforcer_.get(); }
    /// The task that opens the client and then enforces; finished when it gave up (or the stream ended).
    const TaskHandle& startupTask() const { return startup_; }

private:
    Task<void> openClient();
    Task<void> enforce(std::unique_ptr<EndpointEventSource> source);
    EndpointSourceResult openSource();

    Environment environment_;
    std::shared_ptr<EndpointIPC> ipc_;
    std::unique_ptr<EndpointEventSource> source_;  // before the enforcer, which uses it
    std::unique_ptr<EndpointEnforcer> enforcer_;
    TaskHandle startup_;
    TaskScope tasks_;  // last: its tasks are abandoned before the state they use goes
};

}  // namespace harrowmet
