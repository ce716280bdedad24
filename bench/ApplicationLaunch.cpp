// The application's start: from opening the database to the first snapshot that both services have
// acknowledged over their Unix sockets, with a database that is new (the first launch seeds it) and
// with one of 300 applications; and the resident memory once started with 300 applications and
// 20 000 events in the activity window. The services are small stand-ins in this process that hold
// the last snapshot they were sent, as the real ones do.
//
// Targets: under 1 s (new database) and under 2 s (300 applications); under 60 MB resident (measured
// in a new copy of this program that runs only the application, with the services in the
// benchmark's process).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Application/Launch/AppEnvironment.h"
#include "Application/Launch/PostCountingExecutor.h"
#include "Application/Launch/HeapRelease.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCListener.h"
#include "PolicyCatalogBenchSupport.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "StorageBenchSupport.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

class AcceptAll final : public XPCPeerVerifying {
public:
    XPCPeerOutcome verify(const XPCPeerCredentials&) override { return XPCPeerOutcome::accept(); }
};

class QuietPresenter final : public NotificationPresenter {
public:
    Task<void> present(std::string, std::string, std::string) override { co_return; }
    Task<bool> requestAuthorization() override { co_return true; }
    void setRouter(std::weak_ptr<NotificationRouter>) override {}
};

class NoHelper final : public SystemExtensionBackend {
public:
    void submit(std::shared_ptr<SystemExtensionRequest>) override {}
};

Task<std::optional<std::string>> reply(std::optional<std::string> data) { co_return data; }

/// A service: keeps the version of the last envelope it was sent, answers it when asked, and has no
/// health to report (the application then asks its version).
class Service {
public:
    Service(const std::string& folder, const std::string& name) : queue_(name) {
        auto made = XPCListener::listen(folder, name, queue_, [this](XPCIncomingConnection incoming) {
            XPCInterface exported;
            exported.onCall(std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name), [this](std::string payload) {
                const std::uint64_t version = SnapshotEnvelope::decode(payload).version();
                held = version;
                return reply(xpc::encodeSnapshotVersion(version));
            });
            exported.onCall(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name),
                            [this](std::string) { return reply(xpc::encodeSnapshotVersion(held.load())); });
            exported.onCall(std::string(ExtensionXPCProtocol::Method::reportHealth.name),
                            [](std::string) { return reply(std::nullopt); });
            connections_.push_back(incoming.accept(queue_, std::move(exported)));
        });
        if (auto* error = std::get_if<XPCError>(&made)) throw std::runtime_error(error->description);
        listener_ = std::get<std::unique_ptr<XPCListener>>(std::move(made));
    }

    std::atomic<std::uint64_t> held{0};

private:
    SerialQueue queue_;
    std::unique_ptr<XPCListener> listener_;
    std::vector<std::shared_ptr<XPCConnection>> connections_;
};

std::filesystem::path temporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harrowmet-launch-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    return pattern;
}

/// The program's threads and platform, with both services listening in a private folder.
struct Machine {
    std::filesystem::path folder = temporaryFolder();
    RunLoopExecutor loop;
    harrowmet::PostCountingExecutor main{loop};
    SerialQueue background{"app-background"};
    SerialQueue inProcess{"app-snapshot"};
    SerialQueue filterQueue{"app-netfilter"};
    SerialQueue endpointQueue{"app-endpoint"};
    std::unique_ptr<SystemClock> clock = std::make_unique<SystemClock>();
    AppPlatform platform{
        .main = main,
        .clock = *clock,
        .background = background,
        .inProcessDistribution = inProcess,
        .filterDistribution = filterQueue,
        .endpointDistribution = endpointQueue,
        .socketFolder = folder.string(),
        .filterVerifier = std::make_shared<AcceptAll>(),
        .endpointVerifier = std::make_shared<AcceptAll>(),
        .identities = std::make_shared<TableIdentitySource>(),
        .inspector = std::make_shared<AppBundleInspector>(
            AppBundleInspector::Environment{{(folder / "share/applications").string()},
                                            (folder / "home/.local/share/applications").string(),
                                            (folder / "home").string(), "", "", ::geteuid(), ::geteuid()},
            std::make_shared<TableIdentitySource>()),
        .extensionBackend = std::make_shared<NoHelper>(),
        .bundledBuild = {},
        .loginItem = nullptr,
        .notifications = std::make_shared<QuietPresenter>(),
        .homeDirectory = "/home/alice",
    };

    /// Without `folder`, a new one with both services listening in this process; with it, the
    /// services are elsewhere and the folder belongs to the caller.
    explicit Machine(std::optional<std::filesystem::path> servicesFolder = std::nullopt)
        : ownsFolder(!servicesFolder) {
        Log::setSink(std::make_shared<StderrLogSink>(LogLevel::error));
        if (servicesFolder) {
            std::filesystem::remove_all(folder);
            folder = *servicesFolder;
            platform.socketFolder = folder.string();
        } else {
            network.emplace(folder.string(), std::string(IPCConstants::legacyFilterMachServiceName));
            endpoint.emplace(folder.string(), std::string(IPCConstants::endpointMachServiceName));
        }
    }
    ~Machine() {
        loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
        clock.reset();
        network.reset();
        endpoint.reset();
        std::error_code ignored;
        if (ownsFolder) std::filesystem::remove_all(folder, ignored);
    }

    bool ownsFolder;
    std::optional<Service> network;
    std::optional<Service> endpoint;

    /// Whether both services acknowledged the environment's current snapshot.
    bool acknowledged(const AppEnvironment& environment) const {
        if (network && endpoint) {
            const std::uint64_t version = environment.policyStore->snapshotVersion();
            return network->held.load() >= version && endpoint->held.load() >= version;
        }
        return environment.xpcDistributor->hasEverAcknowledged() && environment.endpointDistributor->hasEverAcknowledged();
    }

    /// Starts the application on the database at `location` and returns once both services have
    /// acknowledged its first snapshot; none when that did not happen within 120 s.
    std::shared_ptr<AppEnvironment> launch(AppProcess& process, const std::filesystem::path& location) {
        std::optional<std::shared_ptr<AppEnvironment>> environment;
        bool built = false;
        spawn(main, capture(AppEnvironment::bootstrap(platform, process, location,
                                                       [] { return std::make_shared<InMemorySecretsStore>(); }),
                            &environment, &built));
        const bool started = loop.runUntil([&] { return built && acknowledged(**environment); }, std::chrono::seconds(120));
        if (!started) {
            // Not in time: the start is let finish before its environment goes, so that nothing of it
            // outlives the threads it runs on.
            loop.runUntil([&] { return built; }, std::chrono::minutes(10));
            if (built) release(std::move(*environment), process);
            return nullptr;
        }
        return *environment;
    }

    /// The environment goes on the main loop, as it belongs there.
    void release(std::shared_ptr<AppEnvironment> environment, AppProcess& process) {
        bool released = false;
        main.post([&] {
            environment.reset();
            process.endPruneLoop();
            released = true;
        });
        loop.runUntil([&] { return released; }, std::chrono::seconds(10));
    }
};

/// A database of the 300 benchmark applications as a later launch finds it: seeded, migrated, with
/// a record for each application. Timed rules that have expired are kept only when asked for: the
/// start removes them, one application after another.
void fillWithApplications(const std::filesystem::path& location, bool keepsExpiredRules = false) {
    StorageStack stack = run(StorageStack::open(location));
    const PolicyCatalog catalog = makeCatalog(300);
    run(stack.policies->replaceCatalog(keepsExpiredRules ? catalog : catalog.removingExpiredNetworkRules(Date::now())));
    // Programs known by their path have it stored, as their registration left it.
    for (int i = 0; i < 300; ++i) {
        const AppIdentity app = identity(i);
        const std::optional<std::string> path =
            app.isExecutablePathIdentity() ? std::optional<std::string>(app.bundleIdentifier()) : std::nullopt;
        run(stack.apps->upsert(app, "Application " + std::to_string(i), path));
    }
    run(stack.settings->set<bool>(true, SettingsKeys::hasSeededProductDefaults()));
    run(stack.settings->set<bool>(true, SettingsKeys::hasRemovedSeededGlobalDenies()));
}

/// 20 000 events over the 300 applications, spread so the window keeps them all.
void fillWithActivity(const std::filesystem::path& location) {
    StorageStack stack = run(StorageStack::open(location));
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 20'000; ++i) {
        const AppIdentity app = identity(i % 300);
        const auto kind = static_cast<ActivityEvent::Kind>(i % 3);
        const auto outcome = i % 7 == 0 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed;
        const Date at = Date::fromSecondsSince1970(1'750'000'000 + i);
        if (kind == ActivityEvent::Kind::network) {
            events.emplace_back(at, kind, app.bundleIdentifier(), app.teamIdentifier(), std::nullopt,
                                "host" + std::to_string(i % 4001) + ".example.com", 443, std::nullopt, outcome,
                                PolicySource::app, NetworkDirection::outbound, 1, false, std::nullopt, std::nullopt,
                                std::vector<std::string>{});
        } else if (kind == ActivityEvent::Kind::fileAccess) {
            events.emplace_back(at, kind, app.bundleIdentifier(), app.teamIdentifier(), std::nullopt,
                                "/home/alice/Documents/file" + std::to_string(i) + ".txt", std::nullopt,
                                FileOperationSet::read, outcome, PolicySource::global, std::nullopt, 1, false,
                                std::nullopt, std::nullopt, std::vector<std::string>{});
        } else {
            events.emplace_back(at, kind, app.bundleIdentifier(), app.teamIdentifier(), std::nullopt,
                                "/usr/bin/tool" + std::to_string(i % 97), std::nullopt, std::nullopt, outcome,
                                PolicySource::global, std::nullopt, 1, false, std::nullopt, std::nullopt,
                                std::vector<std::string>{});
        }
        if (events.size() == 2000) {
            run(stack.activity->append(std::move(events)));
            events.clear();
        }
    }
}

/// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    return 0;
}

void BM_LaunchToFirstSnapshotAcknowledged_NewDatabase(benchmark::State& state) {
    Machine machine;
    int attempt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path location = machine.folder / ("data" + std::to_string(attempt++)) / "Harrowmet" /
                                               "harrowmet.sqlite";
        AppProcess process;
        state.ResumeTiming();
        std::shared_ptr<AppEnvironment> environment = machine.launch(process, location);
        state.PauseTiming();
        if (!environment) {
            state.SkipWithError("the services did not acknowledge a snapshot");
            break;
        }
        machine.release(std::move(environment), process);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToFirstSnapshotAcknowledged_NewDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void launchRepeatedly(benchmark::State& state, bool keepsExpiredRules) {
    Machine machine;
    const std::filesystem::path location = machine.folder / "data" / "Harrowmet" / "harrowmet.sqlite";
    fillWithApplications(location, keepsExpiredRules);
    for (auto _ : state) {
        AppProcess process;
        std::shared_ptr<AppEnvironment> environment = machine.launch(process, location);
        state.PauseTiming();
        if (!environment) {
            state.SkipWithError("the services did not acknowledge a snapshot");
            break;
        }
        state.counters["applications"] = static_cast<double>(environment->policyStore->catalog().apps.size());
        machine.release(std::move(environment), process);
        state.ResumeTiming();
    }
}

void BM_LaunchToFirstSnapshotAcknowledged_300Applications(benchmark::State& state) { launchRepeatedly(state, false); }
BENCHMARK(BM_LaunchToFirstSnapshotAcknowledged_300Applications)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first start after the timed rules of every application expired: each application's policy is
// written and the catalog compiled and published again, 300 times (once; later starts find none).
void BM_LaunchToFirstSnapshotAcknowledged_300ApplicationsWithExpiredRules(benchmark::State& state) {
    launchRepeatedly(state, true);
}
BENCHMARK(BM_LaunchToFirstSnapshotAcknowledged_300ApplicationsWithExpiredRules)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// What the child reports, in this order.
struct MemoryReading {
    double residentMB = 0;  // once the freed heap went back, as the program does after its start
    double peakMB = 0;
    double windowEvents = 0;
    double beforeStartMB = 0;
    double beforeHeapReleaseMB = 0;
};

constexpr const char* childVariable = "HARROWMET_BENCH_LAUNCH_MEMORY_FOLDER";

/// The child: a new copy of this program that runs only the application, with the services in the
/// benchmark's process, on the database and sockets in the folder named by its environment. It waits
/// for a byte on its standard input and writes a MemoryReading to its standard output.
[[noreturn]] void residentMemoryChild(const std::filesystem::path& folder) {
    char ready = 0;
    if (::read(0, &ready, 1) != 1) ::_exit(2);
    MemoryReading reading;
    reading.beforeStartMB = statusMegabytes("VmRSS:");
    {
        Machine machine(folder);
        AppProcess process;
        std::shared_ptr<AppEnvironment> environment =
            machine.launch(process, folder / "data" / "Harrowmet" / "harrowmet.sqlite");
        if (!environment) ::_exit(3);
        machine.loop.runUntil([&] { return environment->activityStore->hasLoaded(); }, std::chrono::seconds(60));
        // The feed's first refresh comes a second after the start.
        machine.loop.runUntil([] { return false; }, std::chrono::milliseconds(1500));
        reading.beforeHeapReleaseMB = statusMegabytes("VmRSS:");
        releaseFreedHeap();
        reading.residentMB = statusMegabytes("VmRSS:");
        reading.peakMB = statusMegabytes("VmHWM:");
        reading.windowEvents = static_cast<double>(environment->activityStore->summary().total);
        if (::write(1, &reading, sizeof reading) != static_cast<ssize_t>(sizeof reading)) ::_exit(4);
    }
    ::_exit(0);
}

// Before main: a copy started as the child does nothing else.
const bool isMemoryChild = [] {
    if (const char* folder = std::getenv(childVariable)) residentMemoryChild(folder);
    return false;
}();

void BM_ResidentMemoryAfterStart_300ApplicationsAnd20000Events(benchmark::State& state) {
    const std::filesystem::path folder = temporaryFolder();
    const std::filesystem::path location = folder / "data" / "Harrowmet" / "harrowmet.sqlite";
    fillWithApplications(location);
    if (state.range(0) == 1) fillWithActivity(location);
    for (auto _ : state) {
        int go[2], out[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> environment{std::string(childVariable) + "=" + folder.string()};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = "/proc/self/exe";
        char* argv[] = {program, nullptr};
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(go[0]);
        ::close(out[1]);
        MemoryReading reading;
        bool measured = false;
        int status = 0;
        if (spawned == 0) {
            Service network(folder.string(), std::string(IPCConstants::legacyFilterMachServiceName));
            Service endpoint(folder.string(), std::string(IPCConstants::endpointMachServiceName));
            const char ready = 1;
            if (::write(go[1], &ready, 1) == 1) {
                pollfd wait{out[0], POLLIN, 0};
                measured = ::poll(&wait, 1, 180'000) == 1 &&
                           ::read(out[0], &reading, sizeof reading) == static_cast<ssize_t>(sizeof reading);
            }
            if (!measured) ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ::close(go[1]);
        ::close(out[0]);
        if (!measured) {
            state.SkipWithError(("the application did not start (status " + std::to_string(status) + ")").c_str());
            break;
        }
        state.counters["resident_MB"] = reading.residentMB;
        state.counters["peak_MB"] = reading.peakMB;
        state.counters["window_events"] = reading.windowEvents;
        state.counters["before_start_MB"] = reading.beforeStartMB;
        state.counters["before_heap_release_MB"] = reading.beforeHeapReleaseMB;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
// Argument 0: the 300 applications alone, for comparison.
BENCHMARK(BM_ResidentMemoryAfterStart_300ApplicationsAnd20000Events)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
