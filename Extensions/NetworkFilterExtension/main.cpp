// harrowmet-netfilterd: the network filter service. It decides new flows against the newest policy
// snapshot it holds (cached in /var/lib/harrowmet across restarts), asks the application when a rule
// says ask, and reports activity over its socket in /run/harrowmet.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"
#include "NetworkFilterKit/Flow/FlowClassifier.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Service/FilterSwitch.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterKit/Source/ProcessLineageFeed.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CommandLine/ProgramArguments.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/SystemExtensions/ServiceInstanceLock.h"
#include "Platform/SystemExtensions/ServiceNotification.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {
namespace {

struct Options {
    bool foreground = false;
    std::string stateFolder = std::string(SnapshotCache::privilegedFolder);
    std::string socketFolder = std::string(XPCSocketPath::defaultFolder);
    FlowOwnerMethod flowOwners = FlowOwnerMethod::automatic;
};

const ProgramArguments& arguments() {
    using Kind = ProgramOption::Kind;
    static const ProgramArguments parser(
        "harrowmet-netfilterd", "[--foreground] [--state-folder DIR] [--socket-folder DIR] [--flow-owners WAY]",
        {{"--foreground", Kind::flag, "", "log to standard error instead of the journal (development)"},
         {"--state-folder", Kind::value, "DIR", "where the snapshot cache lives (default /var/lib/harrowmet)"},
         {"--socket-folder", Kind::value, "DIR", "where the service socket is made (default /run/harrowmet)"},
         {"--flow-owners", Kind::value, "WAY",
          "how a flow's owner is found: connect-time (recorded by eBPF when each\nsocket connects, sock_diag "
          "and /proc where that cannot load; default)\nor proc (sock_diag and /proc only)"},
         // Units and scripts written when the queue was optional still pass it.
         {"--packet-queue", Kind::flag, "", "accepted for older units; the packet queue is always read"}},
        "Filters the machine's new flows (NFQUEUE rules installed while the filter switch is on).");
    return parser;
}

/// The options, or the status to end with.
std::variant<Options, int> parse(int argc, char** argv) {
    const auto outcome = arguments().parse(argc, argv);
    if (!outcome.parsed) return outcome.exitStatus;
    Options options;
    const std::pair<const char*, std::string*> folders[] = {{"--state-folder", &options.stateFolder},
                                                             {"--socket-folder", &options.socketFolder}};
    for (const auto& [name, folder] : folders) {
        if (auto value = outcome.parsed->value(name)) {
            if (value->front() != '/') return arguments().usageError(std::string(name) + " needs an absolute path");
            *folder = *value;
        }
    }
    options.foreground = outcome.parsed->has("--foreground");
    if (auto way = outcome.parsed->value("--flow-owners")) {
        if (*way == "proc") options.flowOwners = FlowOwnerMethod::proc;
        else if (*way != "connect-time") return arguments().usageError("--flow-owners takes connect-time or proc");
    }
    return options;
}

/// The state folder exists, is a real folder and only its owner can enter it.
bool prepareStateFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

int run(const Options& options) {
    if (options.foreground) Log::setSink(std::make_shared<StderrLogSink>());
    Log::network().notice("Network filter extension started");

    if (!prepareStateFolder(options.stateFolder)) {
        Log::network().error("Cannot use the state folder " + options.stateFolder);
        return ProgramExit::failure;
    }
    if (auto error = XPCSocketPath::prepareFolder(options.socketFolder)) {
        Log::network().error("Cannot use the socket folder " + options.socketFolder + ": " + error->description);
        return ProgramExit::failure;
    }
    // Before the socket is made: a second copy would replace the running one's socket and remove it
    // when it stops.
    auto instance = ServiceInstanceLock::acquire({options.stateFolder, options.socketFolder}, "harrowmet-netfilterd");
    if (const auto* refusal = std::get_if<ServiceInstanceLock::Refusal>(&instance)) {
        Log::network().error("Not started: " + refusal->description);
        return ProgramExit::failure;
    }

    // A flood of connections must not leave the service without descriptors, with or without systemd.
    raiseDescriptorLimit();

    // SIGTERM and SIGINT are taken by one thread with sigwait; blocked here, before any thread starts,
    // so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The clock goes first at the end: its timers post to the queues, which must still be there, and
    // once the service is stopped no queued job schedules a timer.
    RunLoopExecutor mainLoop;
    SerialQueue answers("netfilter-asks");
    SerialQueue utility("netfilter-flush");
    SystemClock clock;

    auto proc = std::make_shared<ProcReader>();
    auto verifier = std::make_shared<XPCPeerVerifier>(XPCPeerVerifier::forMainApp(CodeSigningReader::system(), proc));
    ProviderIPC::Environment environment{clock,   answers,          utility, mainLoop, options.stateFolder,
                                         options.socketFolder, verifier, std::nullopt};

    // The rules follow the filter switch the application sets, not the service's lifetime.
    PacketQueueFlowSource::Options queueOptions;
    queueOptions.manageRules = false;
    queueOptions.owners = options.flowOwners;
    auto opened = PacketQueueFlowSource::open(queueOptions);
    if (auto* error = std::get_if<std::string>(&opened)) {
        Log::network().error("Cannot open the packet queue: " + *error);
        return ProgramExit::failure;
    }
    const std::shared_ptr<PacketQueueFlowSource> source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
    const auto filterSwitch = std::make_shared<FilterSwitch>(options.stateFolder, source);
    environment.filterSwitch = filterSwitch;
    // A flow's process is judged by the lineage it was made with, as the endpoint service judges it;
    // without process news (outside the initial namespaces) by its running parents alone.
    auto ancestry = AncestryBuilder::over(ProcessInspector::system());
    auto lineages = std::make_shared<ProcessLineages>();
    std::unique_ptr<ProcessLineageFeed> lineageFeed;
    auto fed = ProcessLineageFeed::start(lineages);
    if (auto* feed = std::get_if<std::unique_ptr<ProcessLineageFeed>>(&fed)) {
        lineageFeed = std::move(*feed);
        ancestry->useLineages(lineages);
    } else {
        Log::network().warning("Flows are judged by their processes' running parents only: " + std::get<std::string>(fed));
    }
    auto provider = FilterDataProvider::make(source, FlowClassifier(AuditTokenInspector(), ancestry),
                                             std::make_shared<SnapshotHolder>(), environment);
    mainLoop.post([provider] { provider->startFilter(); });
    std::weak_ptr<FilterDataProvider> weak = provider;
    // What a flow's addresses decide for every owner is decided before its owner is looked up.
    PacketQueueFlowSource::AddressHandlers byAddress{
        [weak](const FilterFlow& flow) -> std::optional<NewFlowVerdict> {
            auto p = weak.lock();
            return p ? p->decideByAddress(flow) : std::optional<NewFlowVerdict>(NewFlowVerdict::allow);
        },
        [weak](const FilterFlow& flow, NewFlowVerdict verdict) {
            if (auto p = weak.lock()) p->recordDecidedByAddress(flow, verdict);
        }};
    source->start(
        [weak](const FilterFlow& flow) {
            auto p = weak.lock();
            return p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
        },
        std::move(byAddress));
    // Rules only once something reads the queue (bypass lets traffic pass until then anyway).
    filterSwitch->restore();

    std::thread signals([&mainLoop, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        mainLoop.stop();
    });
    // WATCHDOG=1 from the main loop every second: systemd (WatchdogSec in the unit) restarts a service
    // whose loop stopped turning.
    Timer watchdogTimer;
    std::function<void()> reportAlive = [&] {
        ServiceNotification::watchdog();
        watchdogTimer = clock.scheduleAfter(std::chrono::seconds(1), mainLoop, reportAlive);
    };
    mainLoop.post(reportAlive);
    mainLoop.run();
    watchdogTimer.cancel();
    ServiceNotification::stopping();

    source->stop();
    provider->stopFilter(0);
    // No connection may reach for an executor once it is gone.
    for (Executor* executor : {static_cast<Executor*>(&mainLoop), static_cast<Executor*>(&answers),
                               static_cast<Executor*>(&utility)})
        XPCConnection::invalidateAll(*executor);
    signals.join();
    return 0;
}

}  // namespace
}  // namespace harrowmet

int main(int argc, char** argv) {
    namespace ProgramExit = harrowmet::ProgramExit;
    const auto parsed = harrowmet::parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto* options = &std::get<harrowmet::Options>(parsed);
    // The service owns root's state and the machine's packet filter: it refuses to half-work without them.
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "harrowmet-netfilterd: must run as root (it filters the machine's connections and keeps its "
                     "state in /var/lib/harrowmet); start it with systemctl start harrowmet-netfilterd\n");
        return ProgramExit::noPrivilege;
    }
    try {
        return harrowmet::run(*options);
    } catch (const std::exception& error) {
        harrowmet::Log::network().error("Network filter service failed", error);
        return ProgramExit::failure;
    }
}
