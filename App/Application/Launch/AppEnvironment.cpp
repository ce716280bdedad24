#include "Application/Launch/AppEnvironment.h"

#include "AIKit/Providers/CurlTransport.h"

#include "SharedModels/Snapshot/SnapshotVersionStep.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Application/Enforcement/ActivatedBuildStore.h"
#include "Application/Enforcement/SocketFilterManager.h"
#include "Application/Services/Activity/ActivityRetention.h"
#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Application/Services/Policy/GlobalPolicyDefaultsMigration.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Application/Services/ProxyBridge/ProxyEnforcementInputSource.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet {

// ---- the parts of one composition, handed whole to the environment at its end -----------------------

struct AppEnvironment::Parts {
    bool managesLocalProxyConfig = false;
    Executor* main = nullptr;
    Clock* clock = nullptr;
    std::shared_ptr<TaskScope> tasks;
    StorageStack storage;
    std::shared_ptr<SecretsStore> secrets;
    std::optional<ProtectionPresets> presets;
    SettingsProvider enforcementSettings;
    std::shared_ptr<AppXPCReceiver> xpcReceiver;
    std::shared_ptr<InProcessSnapshotDistributor> inProcessDistributor;
    std::shared_ptr<XPCSnapshotDistributor> xpcDistributor;
    std::shared_ptr<XPCSnapshotDistributor> endpointDistributor;
    std::shared_ptr<PolicyStore> policyStore;
    std::shared_ptr<ApplicationRegistry> registry;
    std::shared_ptr<ActivityStore> activityStore;
    std::shared_ptr<AppDiscovery> discovery;
    std::shared_ptr<MonitoringExclusions> exclusions;
    std::shared_ptr<ProxyMonitor> proxyMonitor;
    std::shared_ptr<MihomoBridge> proxyBridge;
    std::shared_ptr<BlockNotifier> blockNotifier;
    std::shared_ptr<AskCenter> askCenter;
    std::shared_ptr<AIAssistantStore> aiStore;
    std::shared_ptr<AIAssistantService> aiService;
    std::shared_ptr<AIDecisionAudit> aiAudit;
    std::shared_ptr<ExtensionManager> extensionManager;
    std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch;
    std::shared_ptr<ProtectionPauser> pauser;
    std::vector<AppEnvironment::ServiceProtection> protectionAtStart;
    std::shared_ptr<LoginItemService> loginItem;
    std::function<Task<bool>()> removeFilterRules;
};

AppEnvironment::AppEnvironment(Parts&& parts)
    : storage(std::move(parts.storage)),
      secrets(std::move(parts.secrets)),
      presets(std::move(*parts.presets)),
      enforcementSettings(std::move(parts.enforcementSettings)),
      xpcReceiver(std::move(parts.xpcReceiver)),
      inProcessDistributor(std::move(parts.inProcessDistributor)),
      xpcDistributor(std::move(parts.xpcDistributor)),
      endpointDistributor(std::move(parts.endpointDistributor)),
      policyStore(std::move(parts.policyStore)),
      registry(std::move(parts.registry)),
      activityStore(std::move(parts.activityStore)),
      discovery(std::move(parts.discovery)),
      exclusions(std::move(parts.exclusions)),
      proxyMonitor(std::move(parts.proxyMonitor)),
      proxyBridge(std::move(parts.proxyBridge)),
      proxyCoverage(makeProxyCoverage(proxyMonitor, proxyBridge, *parts.main)),
      blockNotifier(std::move(parts.blockNotifier)),
      askCenter(std::move(parts.askCenter)),
      aiStore(std::move(parts.aiStore)),
      aiService(std::move(parts.aiService)),
      aiAudit(std::move(parts.aiAudit)),
      extensionManager(std::move(parts.extensionManager)),
      endpointSwitch(std::move(parts.endpointSwitch)),
      pauser(std::move(parts.pauser)),
      updater(parts.managesLocalProxyConfig ? UpdaterService::makeForThisBuild() : nullptr),
      protectionAtStart(std::move(parts.protectionAtStart)),
      managesLocalProxyConfig_(parts.managesLocalProxyConfig),
      loginItem_(std::move(parts.loginItem)),
      removeFilterRules_(std::move(parts.removeFilterRules)),
      main_(*parts.main),
      clock_(*parts.clock),
      tasks_(std::move(parts.tasks)) {}

AppEnvironment::~AppEnvironment() {
    // The callbacks' tasks first: they hold services the members below are about to let go.
    tasks_.reset();
    // The receiver outlives the services (the distributors hold it) and the activity store's batch
    // callback holds discovery and the notifier, which refer to the registry: let go of them now, so
    // each service goes before what it uses.
    xpcReceiver->setHandlers(nullptr, nullptr);
    activityStore->onBatch = nullptr;
    activityStore->excludesSubject = nullptr;
    exclusions->onForgetRecorded = nullptr;
    exclusions->onTrusted = nullptr;
    policyStore->onRecompile = nullptr;
    proxyBridge->enforcementInput = nullptr;
    extensionManager->onExtensionReady = nullptr;
}

namespace {

// ---- the callbacks' bodies, as free coroutines holding what they use by value ---------------------

// How long an ask waits in all: the automatic answer must leave it time to reach the user.
Task<Duration> askTimeout(AppEnvironment::SettingsProvider settings) {
    Task<EnforcementSettings> reading = settings();
    const EnforcementSettings current = co_await std::move(reading);
    co_return current.askTimeout();
}

Task<EnforcementSettings> provideSettings(std::shared_ptr<const EnforcementSettingsProvider> provider) {
    co_return co_await provider->settings();
}

/// A start-up version probe; none without the sockets (in-memory mode).
Task<void> probeContactInto(std::shared_ptr<XPCSnapshotDistributor> distributor, bool probes,
                            OneShot<std::optional<ServiceContact>>::Producer answer) {
    std::optional<ServiceContact> contact;
    if (probes) {
        try {
            contact = co_await distributor->probeContact(AppEnvironment::startupProbeTimeout);
        } catch (const TaskCancelled&) {
            throw;
        } catch (const std::exception& error) {
            contact = ServiceContact::notReachable();
            Log::ipc().error("Probing the snapshot version of " + distributor->machServiceName() + " failed", error);
        }
    }
    answer.resolve(contact);
}

std::uint64_t answeredVersion(const std::optional<ServiceContact>& contact) {
    return contact && contact->kind == ServiceContact::Case::answered ? contact->version : 0;
}

Task<std::optional<ExtensionHealth>> probeHealth(std::shared_ptr<XPCSnapshotDistributor> distributor, Duration timeout) {
    co_return co_await distributor->probeHealth(timeout);
}

/// The endpoint service reported ready: its health a moment later.
Task<void> recordEndpointHealthAfterReady(std::weak_ptr<ExtensionManager> weakManager,
                                          std::shared_ptr<XPCSnapshotDistributor> distributor, Clock& clock) {
    // Interrupted or not, go on. Awaited results stay in named values: g++ 12 can mislay the frame
    // of a coroutine that discards one.
    [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock, AppEnvironment::endpointReadyDelay);
    if (weakManager.expired()) co_return;
    std::optional<ExtensionHealth> health = co_await distributor->probeHealth(AppEnvironment::healthProbeTimeout);
    if (auto manager = weakManager.lock()) manager->recordEndpointHealth(health);
}

Task<void> disableFilter(std::weak_ptr<ExtensionManager> weakManager) {
    if (auto manager = weakManager.lock()) co_await manager->disableFilter();
}

Task<void> enableFilter(std::weak_ptr<ExtensionManager> weakManager) {
    if (auto manager = weakManager.lock()) co_await manager->enableFilter(true);
}

Task<void> setEndpointEnforcement(std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch, bool enabled) {
    co_await endpointSwitch->set(enabled);
}

Task<void> purgeRecorded(std::shared_ptr<MonitoringExclusions> exclusions) { co_await exclusions->purgeRecorded(); }

/// Start-up: the stored activity pruned, then loaded into the store.
Task<void> pruneThenLoad(std::shared_ptr<ActivityRepository> repository, std::weak_ptr<ActivityStore> weakStore) {
    co_await ActivityRetention::prune(std::move(repository));
    if (auto store = weakStore.lock()) co_await store->load();
}

/// What the activity of a trusted application was recorded under: its identifier and, when it
/// differs, its signing identifier.
Task<void> forgetRecorded(std::weak_ptr<ActivityStore> weakStore, AppIdentity identity) {
    auto store = weakStore.lock();
    if (!store) co_return;
    co_await store->forget(identity.bundleIdentifier());
    const std::optional<std::string>& signing = identity.signingIdentifier();
    if (signing && *signing != identity.bundleIdentifier()) co_await store->forget(*signing);
}

/// A batch that was taken in: new applications, then notifications of what was blocked.
Task<void> forgetThenSyncProxy(std::weak_ptr<ActivityStore> weakStore, std::weak_ptr<MihomoBridge> weakBridge,
                               AppIdentity identity) {
    co_await forgetRecorded(std::move(weakStore), std::move(identity));
    // A newly trusted application leaves the proxy's block rules.
    if (auto bridge = weakBridge.lock()) co_await bridge->syncEnforcement();
}

Task<void> syncProxy(std::weak_ptr<MihomoBridge> weakBridge) {
    if (auto bridge = weakBridge.lock()) co_await bridge->syncEnforcement();
}

Task<void> noticeBatch(std::shared_ptr<AppDiscovery> discovery, std::shared_ptr<BlockNotifier> notifier,
                       std::vector<ActivityEvent> events) {
    co_await discovery->noticed(events);
    co_await notifier->noticed(std::move(events));
}

/// Starts `task` in the environment's scope unless the environment is already gone.
void startTask(const std::weak_ptr<TaskScope>& weakScope, Executor& executor, Task<void> task) {
    if (auto scope = weakScope.lock()) scope->spawn(executor, std::move(task));
}

}  // namespace

// ---- bootstrap ------------------------------------------------------------------------------------

Task<std::shared_ptr<AppEnvironment>> AppEnvironment::bootstrap(
    AppPlatform& platform, AppProcess& process, std::filesystem::path databaseLocation,
    std::function<std::shared_ptr<SecretsStore>()> resolveSecrets) {
    StorageStack storage = co_await StorageStack::open(std::move(databaseLocation));
    // Only once the database is open; resolution never fails (it falls back to the login store).
    std::shared_ptr<SecretsStore> secrets = resolveSecrets();
    co_return co_await make(std::move(storage), std::move(secrets), true, platform, process);
}

Task<std::shared_ptr<AppEnvironment>> AppEnvironment::bootstrapInMemory(AppPlatform& platform, AppProcess& process) {
    StorageStack storage = co_await StorageStack::inMemory();
    co_return co_await make(std::move(storage), std::make_shared<InMemorySecretsStore>(), false, platform, process);
}

// ---- the composition root -------------------------------------------------------------------------

Task<std::shared_ptr<AppEnvironment>> AppEnvironment::make(StorageStack storage, std::shared_ptr<SecretsStore> secrets,
                                                           bool managesLocalProxyConfig, AppPlatform& platform,
                                                           AppProcess& process) {
    Executor& main = platform.main;
    Clock& clock = platform.clock;
    const Log& log = Log::app();

    Parts parts;
    parts.managesLocalProxyConfig = managesLocalProxyConfig;
    parts.main = &main;
    parts.clock = &clock;
    parts.tasks = std::make_shared<TaskScope>();
    const std::weak_ptr<TaskScope> tasks = parts.tasks;
    parts.storage = storage;
    parts.secrets = std::move(secrets);

    // Policy catalog, seeding and migration: the only steps that can fail the launch.
    // The user's XDG folders say where programs keep their own files and where the documents are.
    const FileAccessTemplates templates{FilePath(platform.homeDirectory),
                                        UserFolders::current(FilePath(platform.homeDirectory))};
    parts.presets.emplace(templates);
    PolicyCatalog catalog = co_await storage.policies->loadCatalog();
    const std::optional<bool> seeded = co_await storage.settings->value(SettingsKeys::hasSeededProductDefaults());
    if (!seeded.value_or(false)) {
        catalog.global = GlobalPolicy::productDefault(templates);
        co_await storage.policies->saveGlobalPolicy(catalog.global);
        co_await storage.settings->set<bool>(true, SettingsKeys::hasSeededProductDefaults());
        log.notice("Seeded product default global policy");
        // The migration is first looked at on the next launch, and then finds nothing to remove.
    } else {
        co_await GlobalPolicyDefaultsMigration::runOnce(catalog, *storage.policies, *storage.settings, templates);
    }

    // Distribution.
    parts.xpcReceiver = std::make_shared<AppXPCReceiver>(main);
    const std::vector<MonitoringExclusion> builtIn = MonitoringExclusions::ownCode(*platform.identities);
    auto provider = std::make_shared<const EnforcementSettingsProvider>(storage.settings, builtIn);
    parts.enforcementSettings = [provider] { return provideSettings(provider); };

    // This system carries no information dictionary of the network service inside the application, so
    // there is no declared name: the build's name and the legacy name remain.
    const std::optional<std::string> activatedBuild =
        co_await SettingsActivatedBuildStore(storage.settings).lastActivatedBuild(ExtensionKind::networkFilter);
    auto encodingCache = std::make_shared<EnvelopeEncodingCache>();
    parts.xpcDistributor = XPCSnapshotDistributor::make(
        IPCConstants::filterMachServiceCandidates(std::nullopt, activatedBuild), parts.xpcReceiver,
        parts.enforcementSettings, platform.filterVerifier,
        {platform.filterDistribution, clock, platform.socketFolder, encodingCache});
    parts.endpointDistributor = XPCSnapshotDistributor::make(
        {std::string(IPCConstants::endpointMachServiceName)}, parts.xpcReceiver, parts.enforcementSettings,
        platform.endpointVerifier, {platform.endpointDistribution, clock, platform.socketFolder, encodingCache});
    parts.inProcessDistributor = std::make_shared<InProcessSnapshotDistributor>(platform.inProcessDistribution);
    std::vector<std::shared_ptr<SnapshotDistributor>> sinks{parts.inProcessDistributor};
    if (managesLocalProxyConfig) {
        sinks.push_back(parts.xpcDistributor);
        sinks.push_back(parts.endpointDistributor);
    }
    auto broadcast = std::make_shared<BroadcastSnapshotDistributor>(std::move(sinks));

    // Starting snapshot version: above whatever either service holds, also when the stored one is lost.
    std::uint64_t storedVersion = 0;
    try {
        const std::optional<std::uint64_t> stored = co_await storage.settings->value(SettingsKeys::lastSnapshotVersion());
        storedVersion = stored.value_or(0);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        log.error("Reading the last snapshot version failed; starting from 0", error);
    }
    OneShot<std::optional<ServiceContact>> filterContact, endpointContact;
    {
        TaskScope probes;  // both at once; they end with this step
        probes.spawn(main, probeContactInto(parts.xpcDistributor, managesLocalProxyConfig, filterContact.producer()));
        probes.spawn(main, probeContactInto(parts.endpointDistributor, managesLocalProxyConfig, endpointContact.producer()));
        const std::optional<ServiceContact> filterAnswer = co_await filterContact.wait();
        const std::optional<ServiceContact> endpointAnswer = co_await endpointContact.wait();
        // A stored number far above what every answering service holds was damaged (the services would
        // refuse every snapshot numbered after it, locking this application out): that one value is
        // refused, and the versions go on from the services'.
        const bool anyAnswered = (filterAnswer && filterAnswer->kind == ServiceContact::Case::answered) ||
                                 (endpointAnswer && endpointAnswer->kind == ServiceContact::Case::answered);
        const std::uint64_t highestHeld = std::max(answeredVersion(filterAnswer), answeredVersion(endpointAnswer));
        if (anyAnswered && !isPlausibleSnapshotVersion(highestHeld, storedVersion)) {
            log.error("Ignoring the stored snapshot version " + std::to_string(storedVersion) +
                      " (setting \"" + std::string(SettingsKeyNames::lastSnapshotVersion) +
                      "\"): more than 2^32 above the version the services hold, v" + std::to_string(highestHeld) +
                      "; going on from there");
            storedVersion = highestHeld;
        }
        // A service's number far ahead would freeze the rules for good: adopted only within the step a
        // real history of edits can make.
        for (const std::uint64_t answer : {answeredVersion(filterAnswer), answeredVersion(endpointAnswer)}) {
            if (answer <= storedVersion) continue;
            if (!isPlausibleSnapshotVersion(storedVersion, answer)) {
                log.fault("Ignoring snapshot version " + std::to_string(answer) +
                          " reported by a service at start: more than 2^32 above " + std::to_string(storedVersion));
                continue;
            }
            storedVersion = answer;
        }
        parts.protectionAtStart = {{"network filter", filterAnswer}, {"endpoint security", endpointAnswer}};
    }
    const std::uint64_t startingVersion = storedVersion;

    parts.policyStore = std::make_shared<PolicyStore>(
        std::move(catalog), storage.policies, *parts.presets,
        // Linux file systems tell "Private" from "private": path rules compare as written.
        PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::caseSensitive)), broadcast, startingVersion,
        storage.settings, main, clock);
    const std::weak_ptr<PolicyStore> weakPolicyStore = parts.policyStore;

    // Registry of applications.
    parts.registry =
        std::make_shared<ApplicationRegistry>(storage.apps, platform.inspector, main, clock, platform.background);
    co_await parts.registry->load();
    // Programs the catalog knows only by their path get a record with that path. Writing a policy
    // leaves a record without a path behind, so one without a path counts as none; a program that is
    // no longer there is left alone rather than failing its registration at every start.
    std::vector<AppIdentity> pathOnly;
    for (const auto& entry : parts.policyStore->catalog().apps)
        if (entry.first.isExecutablePathIdentity()) pathOnly.push_back(entry.first);
    for (const AppIdentity& identity : pathOnly) {
        const std::optional<AppRecord> record = parts.registry->record(identity);
        if (record && record->path) continue;
        std::error_code error;
        if (!std::filesystem::exists(identity.bundleIdentifier(), error)) continue;
        co_await parts.registry->registerBundle(identity.bundleIdentifier());
    }
    // Applications whose entry moved are registered again from where the system now finds them.
    const std::vector<AppRecord> records = parts.registry->records();
    for (const AppRecord& record : records) {
        if (!record.path || record.identity().isExecutablePathIdentity()) continue;
        std::error_code error;
        if (std::filesystem::exists(*record.path, error) || error) continue;
        const std::optional<std::string> moved = platform.inspector->locate(record.identity().bundleIdentifier());
        if (!moved) continue;
        log.notice("Registered app moved; refreshing its stored path");
        co_await parts.registry->registerBundle(*moved);
    }

    // A service holding a newer snapshot than it was sent lifts the version counter above it.
    for (const auto& distributor : {parts.xpcDistributor, parts.endpointDistributor}) {
        distributor->setOnExtensionAhead([&main, weakPolicyStore](std::uint64_t version) {
            main.post([weakPolicyStore, version] {
                if (auto store = weakPolicyStore.lock()) store->raiseVersionFloor(version);
            });
        });
    }

    // Activity, discovery and trust.
    parts.activityStore = std::make_shared<ActivityStore>(storage.activity, activityRefreshInterval, main, clock);
    const std::weak_ptr<ActivityStore> weakActivityStore = parts.activityStore;
    process.startActivityPruneLoopOnce(storage, platform.background, clock);
    parts.discovery = std::make_shared<AppDiscovery>(*parts.registry, *parts.policyStore, storage.settings, main,
                                                     AppDiscovery::defaultLocate(platform.inspector));
    co_await parts.discovery->load();
    parts.proxyMonitor = std::make_shared<ProxyMonitor>(main, platform.background);
    co_await parts.proxyMonitor->refresh(false);
    parts.exclusions = std::make_shared<MonitoringExclusions>(storage.settings, *parts.policyStore, builtIn, main);
    co_await parts.exclusions->load();
    {
        const std::weak_ptr<MonitoringExclusions> weakExclusions = parts.exclusions;
        parts.activityStore->excludesSubject = [weakExclusions](std::string_view subject,
                                                                const std::optional<std::string>& team) {
            auto exclusions = weakExclusions.lock();
            return exclusions && exclusions->isTrustedSubject(subject, team);
        };
    }
    startTask(tasks, main, pruneThenLoad(storage.activity, weakActivityStore));
    co_await parts.exclusions->reconcileOwnCodePolicies();
    parts.exclusions->onForgetRecorded = [weakActivityStore](AppIdentity identity) {
        return forgetRecorded(weakActivityStore, std::move(identity));
    };
    // The proxy bridge: its controller requests and its feed each block a thread of their own.
    {
        MihomoBridge::Environment environment{.main = main,
                                              .clock = clock,
                                              .client = std::make_shared<CurlProxyControllerClient>(),
                                              .feedConnector = std::make_shared<BeastProxyFeedConnector>(),
                                              .home = platform.homeDirectory};
        if (managesLocalProxyConfig) {
            environment.requests = std::make_shared<SerialQueue>("proxy-requests");
            environment.feed = std::make_shared<SerialQueue>("proxy-feed");
        } else {
            // It never connects then; its few writes need no thread of their own.
            environment.requests = std::shared_ptr<Executor>(std::shared_ptr<Executor>(), &platform.background);
            environment.feed = environment.requests;
        }
        std::shared_ptr<const AppBundleInspector> inspector = platform.inspector;
        environment.resolveAttribution = [inspector](const std::string& path) {
            return defaultProxyAttribution(inspector.get(), path);
        };
        parts.proxyBridge = std::make_shared<MihomoBridge>(
            storage.settings, parts.secrets,
            [weakActivityStore](ActivityBatch batch) {
                if (auto store = weakActivityStore.lock()) store->ingest(std::move(batch));
            },
            managesLocalProxyConfig, std::move(environment));
    }
    const std::weak_ptr<MihomoBridge> weakBridge = parts.proxyBridge;
    parts.exclusions->onTrusted = [weakActivityStore, weakBridge](AppIdentity identity) {
        return forgetThenSyncProxy(weakActivityStore, weakBridge, std::move(identity));
    };
    startTask(tasks, main, purgeRecorded(parts.exclusions));
    {
        const std::weak_ptr<ApplicationRegistry> weakRegistry = parts.registry;
        const std::weak_ptr<MonitoringExclusions> weakExclusions = parts.exclusions;
        parts.proxyBridge->enforcementInput = [weakPolicyStore, weakRegistry, weakExclusions] {
            const auto store = weakPolicyStore.lock();
            const auto registry = weakRegistry.lock();
            const auto exclusions = weakExclusions.lock();
            return proxyEnforcementInput(store.get(), registry.get(), exclusions.get());
        };
        parts.policyStore->onRecompile = [&main, tasks, weakBridge] { startTask(tasks, main, syncProxy(weakBridge)); };
    }
    co_await parts.proxyBridge->load();

    // Notifications.
    parts.blockNotifier =
        std::make_shared<BlockNotifier>(*parts.registry, storage.settings, platform.notifications, main, clock);
    co_await parts.blockNotifier->load();
    {
        std::shared_ptr<AppDiscovery> discovery = parts.discovery;
        std::shared_ptr<BlockNotifier> notifier = parts.blockNotifier;
        parts.activityStore->onBatch = [&main, tasks, discovery, notifier](const std::vector<ActivityEvent>& events,
                                                                          std::int64_t /*dropped*/) {
            startTask(tasks, main, noticeBatch(discovery, notifier, events));
        };
    }

    // Asks.
    parts.askCenter = std::make_shared<AskCenter>(*parts.policyStore, parts.registry.get(), parts.enforcementSettings,
                                                  main, clock);
    {
        std::shared_ptr<ActivityStore> activity = parts.activityStore;
        parts.xpcReceiver->setHandlers(parts.askCenter->askHandler(),
                                       [activity](const std::string& data) { activity->ingest(data); });
    }

    // The AI assistant: its store, its service, the audit of its automatic decisions, then the ask
    // centre's decider. Off until the person configures a provider.
    parts.aiStore = std::make_shared<AIAssistantStore>(
        storage.settings, parts.secrets,
        platform.aiTransport ? platform.aiTransport : std::make_shared<CurlTransport>(), clock, platform.uiLanguage,
        platform.localize);
    co_await parts.aiStore->load();
    {
        std::weak_ptr<MonitoringExclusions> exclusions = parts.exclusions;
        AIContextBuilder builder(
            *parts.policyStore, *parts.registry, *parts.activityStore, true,
            [exclusions](const AppIdentity& app) {
                const auto alive = exclusions.lock();
                return alive && alive->isTrusted(app);
            },
            [exclusions](const AppIdentity& app) {
                const auto alive = exclusions.lock();
                return alive && alive->isOwnCode(app);
            });
        parts.aiService = std::make_shared<AIAssistantService>(*parts.aiStore, std::move(builder), platform.homeDirectory);
    }
    parts.aiAudit = std::make_shared<AIDecisionAudit>(storage.settings, *parts.policyStore, *parts.registry, main, clock);
    co_await parts.aiAudit->load();
    {
        std::weak_ptr<AIDecisionAudit> audit = parts.aiAudit;
        parts.aiService->onAutomaticDecision = [audit](const AskRequest& request, NetworkVerdict verdict,
                                                       const std::string& reason) {
            if (const auto alive = audit.lock()) alive->record(request, verdict, reason);
        };
        const SettingsProvider settings = parts.enforcementSettings;
        parts.aiService->askTimeBudget = [settings] { return askTimeout(settings); };
        std::shared_ptr<AIAssistantStore> store = parts.aiStore;
        std::shared_ptr<AIAssistantService> service = parts.aiService;
        parts.askCenter->automaticDecider = [store, service](AskRequest request) {
            return service->automaticVerdict(std::move(request));
        };
    }

    // Extensions.
    parts.extensionManager =
        ExtensionManager::make(main, clock, platform.extensionBackend,
                               std::make_shared<SocketFilterManager>(parts.xpcDistributor), platform.bundledBuild);
    parts.extensionManager->activatedBuilds = std::make_shared<SettingsActivatedBuildStore>(storage.settings);
    parts.endpointSwitch = std::make_shared<EndpointEnforcementSwitch>(
        storage.settings, parts.extensionManager,
        [weakPolicyStore] {
            if (auto store = weakPolicyStore.lock()) store->republishEnforcementSettings();
        },
        main);
    co_await parts.endpointSwitch->load();

    // Start-up health of the endpoint service (in both modes).
    const std::optional<ExtensionHealth> health = co_await parts.endpointDistributor->probeHealth(startupProbeTimeout);
    if (health) {
        parts.extensionManager->recordEndpointHealth(health);
    } else {
        const std::optional<std::uint64_t> version = co_await parts.endpointDistributor->probeVersion(startupProbeTimeout);
        if (version) parts.extensionManager->recordEndpointReachable();
    }
    {
        std::shared_ptr<XPCSnapshotDistributor> endpoint = parts.endpointDistributor;
        ExtensionManager::monitorEndpointHealth(parts.extensionManager,
                                                [endpoint] { return probeHealth(endpoint, healthProbeTimeout); });
    }
    {
        const std::weak_ptr<ExtensionManager> weakManager = parts.extensionManager;
        std::shared_ptr<XPCSnapshotDistributor> endpoint = parts.endpointDistributor;
        std::shared_ptr<SettingsRepository> settings = storage.settings;
        std::shared_ptr<LoginItemService> loginItem = platform.loginItem;
        parts.extensionManager->onExtensionReady = [&main, &clock, tasks, weakManager, endpoint, weakPolicyStore,
                                                    settings, loginItem,
                                                    managesLocalProxyConfig](ExtensionKind kind) {
            if (kind == ExtensionKind::endpointSecurity)
                startTask(tasks, main, recordEndpointHealthAfterReady(weakManager, endpoint, clock));
            // The service that has just become ready receives the current snapshot.
            if (auto store = weakPolicyStore.lock()) store->publishCurrentSnapshot();
            if (kind == ExtensionKind::networkFilter && managesLocalProxyConfig && loginItem)
                startTask(tasks, main, registerLoginItemOnce(settings, loginItem));
        };
    }

    // Finishing.
    co_await parts.policyStore->purgeExpiredRules(clock.currentDate());
    if (managesLocalProxyConfig) {
        const std::weak_ptr<ExtensionManager> weakManager = parts.extensionManager;
        std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch = parts.endpointSwitch;
        ProtectionPauser::Control control{
            [weakManager] { return disableFilter(weakManager); },
            [weakManager] { return enableFilter(weakManager); },
            [endpointSwitch] { return setEndpointEnforcement(endpointSwitch, false); },
            [endpointSwitch] { return setEndpointEnforcement(endpointSwitch, true); },
        };
        parts.pauser = std::make_shared<ProtectionPauser>(std::move(control), storage.settings, main, clock);
        co_await parts.pauser->load();
    }
    parts.policyStore->publishCurrentSnapshot();
    parts.loginItem = platform.loginItem;
    parts.removeFilterRules = platform.removeFilterRules;

    co_return std::shared_ptr<AppEnvironment>(new AppEnvironment(std::move(parts)));
}

std::string AppEnvironment::startLine() const {
    std::string line = "Harrowmet started:";
    const char* separator = " ";
    for (const ServiceProtection& service : protectionAtStart) {
        line += separator + service.service + " " +
                (service.contact ? service.contact->protectionText() : std::string("not asked (in-memory mode)"));
        separator = ", ";
    }
    return line;
}

// ---- removing the protection ----------------------------------------------------------------------

namespace {

Task<void> endPauseWithoutResuming(std::shared_ptr<ProtectionPauser> pauser) { co_await pauser->cancelWithoutResuming(); }

Task<void> stopProxyEnforcement(std::shared_ptr<MihomoBridge> bridge) { co_await bridge->uninstallCleanup(); }

/// Only a service that answers can switch its filter off; one that does not is told apart first (the
/// filter switch reads an unreachable service as "nothing configured", which would pass for off).
Task<ProtectionUninstall::FilterResult> switchFilterOff(std::shared_ptr<XPCSnapshotDistributor> service,
                                                        std::shared_ptr<ExtensionManager> manager, bool probes) {
    if (probes && service) {
        const ServiceContact contact = co_await service->probeContact(AppEnvironment::startupProbeTimeout);
        if (contact.kind == ServiceContact::Case::notReachable) co_return ProtectionUninstall::FilterResult::unreachable;
    }
    co_await manager->disableFilter();
    const ExtensionStatus after = manager->status(ExtensionKind::networkFilter);
    co_return after.is(ExtensionStatus::Case::installed) || after.is(ExtensionStatus::Case::notInstalled)
        ? ProtectionUninstall::FilterResult::off
        : ProtectionUninstall::FilterResult::failed;
}

Task<void> forgetLoginItemFlag(std::shared_ptr<SettingsRepository> settings) {
    co_await settings->set<bool>(std::nullopt, SettingsKeys::hasAutoRegisteredLoginItem());
}

}  // namespace

Task<UninstallReport> AppEnvironment::uninstallProtection() {
    ProtectionUninstall::Steps steps;
    if (std::shared_ptr<ProtectionPauser> p = pauser) steps.endPause = [p] { return endPauseWithoutResuming(p); };
    std::shared_ptr<MihomoBridge> bridge = proxyBridge;
    steps.stopProxyEnforcement = [bridge] { return stopProxyEnforcement(bridge); };
    std::shared_ptr<ExtensionManager> manager = extensionManager;
    std::shared_ptr<XPCSnapshotDistributor> network = xpcDistributor;
    const bool probes = managesLocalProxyConfig_;
    steps.disableFilter = [network, manager, probes] { return switchFilterOff(network, manager, probes); };
    steps.removeFilterRules = removeFilterRules_;
    steps.deactivate = [manager](ExtensionKind kind) { return manager->deactivateReporting(kind); };
    if (std::shared_ptr<LoginItemService> item = loginItem_)
        steps.unregisterLoginItem = [item] { return item->unregisterItem(); };
    std::shared_ptr<SettingsRepository> settings = storage.settings;
    steps.forgetLoginItemFlag = [settings] { return forgetLoginItemFlag(settings); };
    co_return co_await ProtectionUninstall::run(std::move(steps), clock_);
}

// ---- login item -----------------------------------------------------------------------------------

Task<void> AppEnvironment::registerLoginItemOnce(std::shared_ptr<SettingsRepository> settings,
                                                 std::shared_ptr<LoginItemService> loginItem) {
    std::optional<bool> registered;
    try {
        registered = co_await settings->value(SettingsKeys::hasAutoRegisteredLoginItem());
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        // Unreadable counts as never registered.
    }
    if (registered.value_or(false)) co_return;
    try {
        co_await settings->set<bool>(true, SettingsKeys::hasAutoRegisteredLoginItem());
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        // The registration goes ahead all the same.
    }
    if (loginItem->status() == LoginItemStatus::enabled) co_return;
    if (std::optional<LoginItemError> error = loginItem->registerItem()) {
        Log::app().error("Auto-registering the login item failed", *error);
    } else {
        Log::app().notice("Launch at login enabled alongside the first protection activation");
    }
}

// ---- the end of the program -----------------------------------------------------------------------

Task<bool> AppEnvironment::finishPendingWork(const PostCountingExecutor& mainJobs, Duration limit) {
    // Asks are answered with nothing from here on (the services fall back) and activity is dropped.
    xpcReceiver->setHandlers(nullptr, nullptr);
    const Instant deadline = addSaturating(clock_.now(), limit);
    std::shared_ptr<SQLiteDatabase> database = storage.database;
    int quietRounds = 0;
    while (quietRounds < 2) {
        if (clock_.now() >= deadline) co_return false;
        const std::uint64_t before = mainJobs.posted();
        // Everything sent to the database before this has run once it returns; the one job posted
        // meanwhile is this task's own resumption.
        co_await database->perform([](SQLiteConnection&) {});
        quietRounds = mainJobs.posted() - before <= 1 ? quietRounds + 1 : 0;
    }
    co_return true;
}

// ---- the prune loop -------------------------------------------------------------------------------

namespace {

Task<void> pruneLoop(std::shared_ptr<ActivityRepository> repository, Clock& clock) {
    // The end of the loop stays reachable: g++ takes a coroutine's endless loop for a missing return.
    bool cancelled = co_await taskIsCancelled();
    while (!cancelled) {
        [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock, AppProcess::activityPruneInterval);
        // Cut short or not, prune.
        co_await ActivityRetention::prune(repository);
        cancelled = co_await taskIsCancelled();
    }
}

}  // namespace

void AppProcess::startActivityPruneLoopOnce(const StorageStack& storage, Executor& background, Clock& clock) {
    if (isPruneLoopRunning_) return;
    isPruneLoopRunning_ = true;
    pruneLoop_ = std::make_unique<TaskScope>();
    pruneLoop_->spawn(background, pruneLoop(storage.activity, clock));
}

}  // namespace harrowmet
