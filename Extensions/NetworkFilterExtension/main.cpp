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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"
#include "NetworkFilterKit/Flow/FlowClassifier.h"
#include "NetworkFilterKit/Flow/ScriptedFlowSource.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Service/FilterSwitch.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {
namespace {

constexpr int exitUsage = 2;
constexpr int exitNoPrivilege = 77;  // EX_NOPERM: the unit does not restart for it

struct Options {
    bool foreground = false;
    std::string stateFolder = std::string(SnapshotCache::privilegedFolder);
    std::string socketFolder = std::string(XPCSocketPath::defaultFolder);
    bool customFolders = false;
    bool packetQueue = false;
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: harrowmet-netfilterd [--foreground] [--packet-queue] [--state-folder DIR --socket-folder DIR]\n"
                 "  --foreground      log to standard error instead of the journal (development)\n"
                 "  --state-folder    where the snapshot cache lives (default /var/lib/harrowmet)\n"
                 "  --socket-folder   where the service socket is made (default /run/harrowmet)\n"
                 "  --packet-queue    filter the machine's new flows (NFQUEUE rules installed while the filter switch is on)\n");
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    bool state = false, socket = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--foreground") {
            options.foreground = true;
        } else if (arg == "--packet-queue") {
            options.packetQueue = true;
        } else if ((arg == "--state-folder" || arg == "--socket-folder") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value.empty() || value.front() != '/') return std::nullopt;
            if (arg == "--state-folder") {
                options.stateFolder = value;
                state = true;
            } else {
                options.socketFolder = value;
                socket = true;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else {
            return std::nullopt;
        }
    }
    options.customFolders = state && socket;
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
        return 1;
    }
    if (auto error = XPCSocketPath::prepareFolder(options.socketFolder)) {
        Log::network().error("Cannot use the socket folder " + options.socketFolder + ": " + error->description);
        return 1;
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

    // Without --packet-queue no flow arrives (development runs on a machine that must not be filtered).
    std::shared_ptr<FlowSource> source = std::make_shared<ScriptedFlowSource>();
    std::shared_ptr<FilterSwitch> filterSwitch;
    if (options.packetQueue) {
        // The rules follow the filter switch the application sets, not the service's lifetime.
        PacketQueueFlowSource::Options queueOptions;
        queueOptions.manageRules = false;
        auto opened = PacketQueueFlowSource::open(queueOptions);
        if (auto* error = std::get_if<std::string>(&opened)) {
            Log::network().error("Cannot open the packet queue: " + *error);
            return 1;
        }
        auto queue = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        filterSwitch = std::make_shared<FilterSwitch>(options.stateFolder, queue);
        environment.filterSwitch = filterSwitch;
        source = queue;
    }
    auto provider = FilterDataProvider::make(source, FlowClassifier(), std::make_shared<SnapshotHolder>(), environment);
    mainLoop.post([provider] { provider->startFilter(); });
    std::weak_ptr<FilterDataProvider> weak = provider;
    source->start([weak](const FilterFlow& flow) {
        auto p = weak.lock();
        return p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
    });
    // Rules only once something reads the queue (bypass lets traffic pass until then anyway).
    if (filterSwitch) filterSwitch->restore();

    std::thread signals([&mainLoop, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        mainLoop.stop();
    });
    mainLoop.run();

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
    const auto options = harrowmet::parse(argc, argv);
    if (!options) {
        harrowmet::usage(stderr);
        return harrowmet::exitUsage;
    }
    // The service owns root's state and the machine's packet filter: it refuses to half-work without them.
    if (::geteuid() != 0 && !options->customFolders) {
        std::fprintf(stderr,
                     "harrowmet-netfilterd: must run as root (it filters the machine's connections and keeps its "
                     "state in /var/lib/harrowmet); start it with systemctl start harrowmet-netfilterd\n");
        return harrowmet::exitNoPrivilege;
    }
    try {
        return harrowmet::run(*options);
    } catch (const std::exception& error) {
        harrowmet::Log::network().error("Network filter service failed", error);
        return 1;
    }
}
