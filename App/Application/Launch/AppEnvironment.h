#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Application/Enforcement/EndpointEnforcementSwitch.h"
#include "Application/Enforcement/ExtensionManager.h"
#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "Application/Launch/AppPlatform.h"
#include "Application/Launch/PostCountingExecutor.h"
#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Assistant/AIDecisionAudit.h"
#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Activity/BlockNotifier.h"
#include "Application/Services/Policy/BroadcastSnapshotDistributor.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/Protection/ProtectionPauser.h"
#include "Application/Services/Protection/ProtectionUninstall.h"
#include "Application/Services/ProxyBridge/MihomoBridge.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Application/Services/ProxyBridge/ProxyMonitor.h"
#include "Application/Launch/UpdaterService.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "Storage/StorageStack.h"

namespace harrowmet {

/// What outlives a launch attempt inside one process: the activity prune loop, which starts at most
/// once however often the composition root runs (a failed launch retried). The program keeps one for
/// its whole run; each test keeps its own.
class AppProcess {
public:
    /// How often the loop prunes the activity table.
    static constexpr Duration activityPruneInterval = std::chrono::seconds(600);

    AppProcess() = default;
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool isPruneLoopRunning() const { return isPruneLoopRunning_; }

    /// Main thread. Starts, unless already started, a loop on `background` that holds the activity
    /// repository and prunes it every activityPruneInterval of continuous time.
    void startActivityPruneLoopOnce(const StorageStack& storage, Executor& background, Clock& clock);

    /// Abandons the loop, so that it lets go of the database (at the end of the program); it never
    /// starts again in this process.
    void endPruneLoop() { pruneLoop_.reset(); }

private:
    bool isPruneLoopRunning_ = false;
    std::unique_ptr<TaskScope> pruneLoop_;
};

/// The one owner of the application's services for the rest of the process: built once per launch
/// by `make`, never replaced. Its services belong to the main executor; destroy it there.
class AppEnvironment {
public:
    using SettingsProvider = std::function<Task<EnforcementSettings>()>;

    /// The start-up probes: each version probe per service name, the health probe and the version
    /// probe that may follow it.
    static constexpr Duration startupProbeTimeout = std::chrono::seconds(1);
    /// The periodic and ready-time health probes of the endpoint service.
    static constexpr Duration healthProbeTimeout = std::chrono::seconds(2);
    /// How long after the endpoint service reports ready its health is asked.
    static constexpr Duration endpointReadyDelay = std::chrono::seconds(1);
    /// The activity store's refresh debounce.
    static constexpr Duration activityRefreshInterval = std::chrono::seconds(1);

    /// The normal run: opens the database at `databaseLocation` (its folder made when missing),
    /// then resolves the secrets store, then builds the environment with
    /// managesLocalProxyConfig true. Errors of the opening and of `make` are thrown unchanged.
    static Task<std::shared_ptr<AppEnvironment>> bootstrap(AppPlatform& platform, AppProcess& process,
                                                           std::filesystem::path databaseLocation,
                                                           std::function<std::shared_ptr<SecretsStore>()> resolveSecrets);

    /// Tests: a private in-memory database and secrets store, built with managesLocalProxyConfig false
    /// (no snapshot over the sockets, no version probes, no pauser, no login item).
    static Task<std::shared_ptr<AppEnvironment>> bootstrapInMemory(AppPlatform& platform, AppProcess& process);

    /// The composition root: builds every service in order with its persisted state, seeds and
    /// migrates the global defaults once, reconciles the registry, installs the callbacks that
    /// connect the services and publishes the first snapshot. Only loading the catalog, the seeding
    /// flags and the seeded or migrated global policy's writes can fail it.
    static Task<std::shared_ptr<AppEnvironment>> make(StorageStack storage, std::shared_ptr<SecretsStore> secrets,
                                                      bool managesLocalProxyConfig, AppPlatform& platform,
                                                      AppProcess& process);

    /// Makes the application start at login the first time the network service reports ready, once
    /// per installation ("bootstrap.hasAutoRegisteredLoginItem", written true before the attempt).
    static Task<void> registerLoginItemOnce(std::shared_ptr<SettingsRepository> settings,
                                            std::shared_ptr<LoginItemService> loginItem);

    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;
    ~AppEnvironment();

    /// Main thread, at the end of the program: stops taking asks and activity from the services,
    /// then waits until the writes already started have reached the database: until the database has
    /// caught up twice in a row without a job posted to `mainJobs` (the services' main executor)
    /// meanwhile. False when work was still arriving after `limit`.
    Task<bool> finishPendingWork(const PostCountingExecutor& mainJobs, Duration limit);

    bool managesLocalProxyConfig() const { return managesLocalProxyConfig_; }

    /// Removes the protection from the machine, after the user's yes (the tray's uninstall item): ends a
    /// pause without resuming, stops the proxy bridge's enforcement, switches the filter off (through the
    /// root helper when the network service cannot be reached), removes both services and waits up to
    /// ProtectionUninstall::deactivationWait for their outcomes, removes the login item and forgets that
    /// it was registered. Rules, activity and the other settings stay. Main thread; never fails.
    Task<UninstallReport> uninstallProtection();

    // The services, each set once. Declared in the order they depend on one another, so that each
    // goes before what it uses.
    const StorageStack storage;
    const std::shared_ptr<SecretsStore> secrets;
    const ProtectionPresets presets;
    const SettingsProvider enforcementSettings;
    const std::shared_ptr<AppXPCReceiver> xpcReceiver;
    const std::shared_ptr<InProcessSnapshotDistributor> inProcessDistributor;
    const std::shared_ptr<XPCSnapshotDistributor> xpcDistributor;
    const std::shared_ptr<XPCSnapshotDistributor> endpointDistributor;
    const std::shared_ptr<PolicyStore> policyStore;
    const std::shared_ptr<ApplicationRegistry> registry;
    const std::shared_ptr<ActivityStore> activityStore;
    const std::shared_ptr<AppDiscovery> discovery;
    const std::shared_ptr<MonitoringExclusions> exclusions;
    /// The loopback system proxy and its core; the bridge to a local mihomo core.
    const std::shared_ptr<ProxyMonitor> proxyMonitor;
    const std::shared_ptr<MihomoBridge> proxyBridge;
    /// What the applications screens and the overview read of both.
    const std::shared_ptr<ProxyCoverage> proxyCoverage;
    const std::shared_ptr<BlockNotifier> blockNotifier;
    const std::shared_ptr<AskCenter> askCenter;
    /// The AI assistant: settings and keys, insights and automatic verdicts, and their audit.
    const std::shared_ptr<AIAssistantStore> aiStore;
    const std::shared_ptr<AIAssistantService> aiService;
    const std::shared_ptr<AIDecisionAudit> aiAudit;
    const std::shared_ptr<ExtensionManager> extensionManager;
    const std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch;
    /// None in in-memory mode.
    const std::shared_ptr<ProtectionPauser> pauser;
    /// The software updater: none in this build (updates come with the package).
    const std::shared_ptr<UpdaterService> updater;

    /// What one service answered the start-up probe; no contact when it was not asked (in-memory mode).
    struct ServiceProtection {
        std::string service;
        std::optional<ServiceContact> contact;
    };
    /// The network filter's, then the endpoint service's.
    const std::vector<ServiceProtection> protectionAtStart;
    /// The line that says the application has started and what protection each service gave then,
    /// e.g. "Harrowmet started: network filter enforcing snapshot v12, endpoint security not reachable".
    std::string startLine() const;

private:
    struct Parts;
    AppEnvironment(Parts&& parts);

    bool managesLocalProxyConfig_;
    std::shared_ptr<LoginItemService> loginItem_;
    std::function<Task<bool>()> removeFilterRules_;
    Executor& main_;
    Clock& clock_;
    /// The start-up tasks and those the callbacks start; last, so they go before the services.
    std::shared_ptr<TaskScope> tasks_;
};

}  // namespace harrowmet
