// harrowmet-endpointd: the endpoint security service. Runs as root under systemd, or in the foreground
// for development (--foreground, logs to stderr).

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include "EndpointKit/Service/EndpointService.h"
#include "EndpointKit/Service/EventPathWatchdog.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CommandLine/ProgramArguments.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/EndpointSecurity/DescriptorReserve.h"
#include "Platform/SystemExtensions/ServiceInstanceLock.h"
#include "Platform/SystemExtensions/ServiceNotification.h"
#include "Platform/EndpointSecurity/MountTracker.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Platform/Process/ProcReader.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace {

constexpr std::string_view programName = "harrowmet-endpointd";
constexpr int relaunchExitStatus = 75;  // EX_TEMPFAIL
constexpr int stalledExitStatus = 70;   // EX_SOFTWARE
// As many descriptors as the kernel allows a process: the event path needs one per held event.
constexpr std::size_t wantedDescriptors = std::size_t(1) << 20;

struct Options {
    bool foreground = false;
    std::string socketFolder{harrowmet::IPCConstants::socketDirectory};
    std::string stateFolder{harrowmet::SnapshotCache::privilegedFolder};
    /// Folders that are mounts of their own (for tests): only their file systems are decided. None:
    /// every file system of the machine that can hold programs or data.
    std::vector<std::string> mounts;
};

const harrowmet::ProgramArguments& arguments() {
    using Kind = harrowmet::ProgramOption::Kind;
    static const harrowmet::ProgramArguments parser(
        std::string(programName), "[--foreground] [--socket-folder DIR] [--state-folder DIR] [--mount DIR]...",
        {{"--foreground", Kind::flag, "", "log to stderr instead of the journal (development)"},
         {"--mount", Kind::repeatedValue, "DIR",
          "decide launches and opens only on the file system mounted at DIR, a\nmount of its own other than the root's "
          "(repeatable; for tests;\ndefault: every file system that can hold programs or data)"},
         {"--socket-folder", Kind::value, "DIR", "where the service's socket is made (default /run/harrowmet)"},
         {"--state-folder", Kind::value, "DIR", "where the snapshot cache is kept (default /var/lib/harrowmet)"}});
    return parser;
}

harrowmet::RealEndpointEventSource::Options sourceOptions(const Options& options,
                                                         std::shared_ptr<harrowmet::EventPathWatchdog> watchdog) {
    harrowmet::RealEndpointEventSource::Options source;
    source.fileSystems = options.mounts.empty() ? std::vector<std::string>{"/"} : options.mounts;
    source.servicePid = ::getpid();
    source.watchdog = std::move(watchdog);
    return source;
}

/// Why a folder may not be given to --mount, or none. Its file system is marked whole, so it must be a
/// mount of its own that holds a file system other than the root's (a tmpfs a test made): a test then
/// never marks the machine's root file system.
std::optional<std::string> ownMountProblem(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<harrowmet::MountEntry> entries = harrowmet::MountInfo::parse(text);
    const harrowmet::MountEntry* mounted = nullptr;
    const harrowmet::MountEntry* root = nullptr;
    // The last entry at a mount point is the one on top.
    for (const harrowmet::MountEntry& entry : entries) {
        if (entry.mountPoint == folder) mounted = &entry;
        if (entry.mountPoint == "/") root = &entry;
    }
    if (!mounted) return std::string("not a mount of its own");
    if (!root || root->device == mounted->device) return std::string("it holds the root file system");
    if (!harrowmet::MountInfo::holdsProgramsOrData(*mounted)) return "a " + mounted->type + " file system is not decided";
    return std::nullopt;
}

/// None after printing why the arguments are not usable, or the usage (with the exit code to use).
std::optional<Options> parse(int argc, char** argv, int& exitCode) {
    const auto outcome = arguments().parse(argc, argv);
    exitCode = outcome.exitStatus;
    if (!outcome.parsed) return std::nullopt;
    Options options;
    options.foreground = outcome.parsed->has("--foreground");
    options.socketFolder = outcome.parsed->value("--socket-folder").value_or(options.socketFolder);
    options.stateFolder = outcome.parsed->value("--state-folder").value_or(options.stateFolder);
    options.mounts = outcome.parsed->values("--mount");
    for (std::string& mount : options.mounts) {
        char resolved[PATH_MAX];
        const std::optional<std::string> problem =
            ::realpath(mount.c_str(), resolved) ? ownMountProblem(resolved) : std::optional<std::string>(std::strerror(errno));
        if (problem) {
            exitCode = arguments().usageError("--mount " + mount + " refused: " + *problem);
            return std::nullopt;
        }
        mount = resolved;
    }
    return options;
}

/// Creates the root-only state folder when missing; a folder that is a link, someone else's, or open
/// to others is refused (the snapshot cache decides what is enforced after a restart).
std::optional<std::string> prepareStateFolder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path(folder);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) return std::string("not a folder");
    if (status.st_uid != ::geteuid()) return std::string("not owned by this user");
    if ((status.st_mode & 0077) != 0) return std::string("open to other users (must be 0700)");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowmet;

    int exitCode = 0;
    const std::optional<Options> options = parse(argc, argv, exitCode);
    if (!options) return exitCode;

    // Watching every launch and keeping the shared state in root-only folders needs root; say so in one
    // line instead of failing later on a socket or file.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: must run as root (it is started by systemd as harrowmet-endpointd.service)\n",
                     programName.data());
        return ProgramExit::noPrivilege;
    }

    if (options->foreground) Log::setSink(std::make_shared<StderrLogSink>());

    // Under systemd both folders exist already (RuntimeDirectory, StateDirectory); in the foreground
    // they are made here. Either must be ours and closed to others, or the service does not start.
    if (const std::optional<XPCError> error = XPCSocketPath::prepareFolder(options->socketFolder)) {
        std::fprintf(stderr, "%s: socket folder %s unusable: %s\n", programName.data(), options->socketFolder.c_str(),
                     error->description.c_str());
        return ProgramExit::failure;
    }
    if (const std::optional<std::string> error = prepareStateFolder(options->stateFolder)) {
        std::fprintf(stderr, "%s: state folder %s unusable: %s\n", programName.data(), options->stateFolder.c_str(),
                     error->c_str());
        return ProgramExit::failure;
    }
    // Before the socket is made: a second copy would replace the running one's socket and remove it
    // when it stops.
    auto instance = ServiceInstanceLock::acquire({options->stateFolder, options->socketFolder}, std::string(programName));
    if (const auto* refusal = std::get_if<ServiceInstanceLock::Refusal>(&instance)) {
        std::fprintf(stderr, "%s: not started: %s\n", programName.data(), refusal->description.c_str());
        return ProgramExit::failure;
    }

    // A flood of connections must not leave the service without descriptors, with or without systemd.
    raiseDescriptorLimit();

    // SIGTERM and SIGINT end the main loop through one waiting thread; every other thread inherits the
    // blocked set, so the signals reach only that thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::size_t descriptors = DescriptorReserve::raiseLimit(wantedDescriptors);
    Log::endpointSecurity().info("Descriptor limit: " + std::to_string(descriptors));

    // A stage of the event path that stops holds the machine's opens until their deadlines: end the
    // process instead (closing the fanotify group releases every event) and let systemd start it afresh.
    // Under systemd the reader's WATCHDOG=1 notifications stop as well (WatchdogSec in the unit).
    auto watchdog = std::make_shared<EventPathWatchdog>(EventPathWatchdog::Options{});
    watchdog->startWatching([](EventPathWatchdog::Stage) { ::_exit(stalledExitStatus); });

    RunLoopExecutor mainLoop;
    {
        SerialQueue connections("endpoint-ipc");
        SerialQueue utility("endpoint-flush");
        SystemClock clock;  // after the executors its timers post to, so it goes first

        auto identities = CodeSigningReader::system();
        auto verifier = std::make_shared<XPCPeerVerifier>(
            XPCPeerVerifier::forMainApp(identities, std::make_shared<ProcReader>()));

        EndpointEnforcer::Options enforcerOptions;
        enforcerOptions.watchdog = watchdog;
        auto service = std::make_unique<EndpointService>(EndpointService::Environment{
            clock, mainLoop, connections, utility, options->stateFolder, options->socketFolder, verifier,
            RealEndpointEventSource::factory(sourceOptions(*options, watchdog)), true,
            // The listener's relaunch: a failure status, so that Restart=on-failure starts us afresh.
            [] { ::_exit(relaunchExitStatus); }, enforcerOptions});

        std::thread signals([&stopSignals, &mainLoop] {
            int received = 0;
            sigwait(&stopSignals, &received);
            Log::endpointSecurity().notice(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
            mainLoop.stop();
        });

        mainLoop.post([&service] { service->start(); });
        mainLoop.run();
        ServiceNotification::stopping();

        // Tear down inside a job, so the enforcer goes on its own executor.
        mainLoop.post([&service, &mainLoop] {
            service.reset();
            mainLoop.stop();
        });
        mainLoop.run();
        // No connection may reach for an executor once it is gone.
        for (Executor* executor : {static_cast<Executor*>(&mainLoop), static_cast<Executor*>(&connections),
                                   static_cast<Executor*>(&utility)})
            XPCConnection::invalidateAll(*executor);
        signals.join();
    }
    return 0;
}
