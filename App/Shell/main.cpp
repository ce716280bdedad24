// harrowmet: the application. It opens its database, builds and wires its services, sends the policy
// snapshot to both services over their sockets and answers their asks and activity, with its window and
// tray icon or, with --headless, without a toolkit at all, until it is quit or gets SIGINT or SIGTERM.
// One copy runs per user: a later one hands its request to the running one and ends.

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#ifndef HARROWMET_WITHOUT_WINDOW
#include <QApplication>
#endif

#ifndef HARROWMET_WITHOUT_WINDOW
#include "Shell/GuiShell.h"
#include "Shell/QtMainLoop.h"
#include "UI/Localization/QtLocalizer.h"
#else
#include "Application/Launch/LaunchCoordinator.h"
#include "Application/Support/SingleInstance.h"
#include "UI/Navigation/QuitConfirmation.h"
#endif
#include "Application/Launch/AppEnvironment.h"
#include "Application/Launch/MainLoop.h"
#include "Application/Support/DisplayProbe.h"
#include "Application/Support/SingleInstance.h"
#include "Application/Launch/PostCountingExecutor.h"
#include "Application/Launch/HeapRelease.h"
#include "Application/Launch/LaunchCoordinator.h"
#include "Application/Launch/LaunchMessages.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Secrets/SecretsResolution.h"
#include "Platform/CodeSigning/CodeSigningConfiguration.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CommandLine/ProgramArguments.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/LoginItems/LoginItemService.h"
#include "Platform/Notifications/UserNotificationPresenter.h"
#include "Platform/Process/ProcReader.h"
#include "Platform/SystemExtensions/HelperSystemExtensionBackend.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "Storage/StorageStack.h"

#ifdef HARROWMET_WITHOUT_WINDOW
namespace harrowmet {
/// A build without the window (the thread-checking test build): the program runs only headless, so
/// this stands in for the window's shell that is never made.
class GuiShell {
public:
    void launchStateChanged(const LaunchCoordinator::State&, std::function<void()>) {}
    void requestQuit(QuitReason) {}
    void handleRequest(const SingleInstance::Request&) {}
    void releaseServices() {}
    void setLoginItem(std::shared_ptr<LoginItemService>) {}
};
}  // namespace harrowmet
#endif

namespace harrowmet {
namespace {

constexpr int exitFailure = ProgramExit::failure;
/// How long the end of the program waits for writes under way.
constexpr Duration pendingWorkLimit = std::chrono::seconds(5);

struct Options {
    bool headless = false;
    bool foreground = false;
    bool autostart = false;
    std::string socketFolder = std::string(IPCConstants::socketDirectory);
    /// harrowmet:// links to open.
    std::vector<std::string> links;
    /// The arguments as given, for the running copy when this one hands over.
    std::vector<std::string> arguments;
};

const ProgramArguments& arguments() {
    using Kind = ProgramOption::Kind;
    static const ProgramArguments parser(
        "harrowmet", "[--headless | --autostart] [--foreground] [--socket-folder DIR] [harrowmet://...]",
        {{"--headless", Kind::flag, "", "run the application's services without a window or toolkit"},
         {"--autostart", Kind::flag, "", "start at login: the tray icon only, the window when asked for"},
         {"--foreground", Kind::flag, "", "log to standard error instead of the journal"},
         {"--socket-folder", Kind::value, "DIR", "where the services' sockets are (default /run/harrowmet)"}},
        "Without --headless it opens the window and the tray icon (a display is needed). A harrowmet://\n"
        "link is opened, or handed to the copy already running.");
    return parser;
}

/// The options, or the status to end with.
std::variant<Options, int> parse(int argc, char** argv) {
    // Links are operands the option grammar does not know: taken out first, the rest is parsed.
    Options options;
    std::vector<const char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        options.arguments.emplace_back(argv[i]);
        if (std::string_view(argv[i]).starts_with("harrowmet:")) options.links.emplace_back(argv[i]);
        else rest.push_back(argv[i]);
    }
    const auto outcome = arguments().parse(static_cast<int>(rest.size()), rest.data());
    if (!outcome.parsed) return outcome.exitStatus;
    options.headless = outcome.parsed->has("--headless");
    options.autostart = outcome.parsed->has("--autostart");
    options.foreground = outcome.parsed->has("--foreground");
    if (auto folder = outcome.parsed->value("--socket-folder")) {
        if (folder->front() != '/') return arguments().usageError("--socket-folder needs an absolute path");
        options.socketFolder = *folder;
    }
    if (options.headless && options.autostart)
        return arguments().usageError("--headless and --autostart do not go together");
    return options;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

/// The file this process runs: what the login item starts.
std::optional<std::string> ownExecutable() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

/// SIGINT and SIGTERM read from a signalfd by a thread of its own, which only wakes the main loop.
class StopSignals {
public:
    /// Call before any other thread starts, so that every thread inherits the blocked signals.
    StopSignals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    }
    ~StopSignals() {
        stopWatching();
        if (signalFd_ >= 0) ::close(signalFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool isReady() const { return signalFd_ >= 0 && wakeFd_ >= 0; }

    /// Ends the watching thread; no signal is passed on afterwards.
    void stopWatching() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }

    /// Calls `onSignal` (on the watching thread) for the first signal; later ones are only logged.
    void watch(std::function<void(int)> onSignal) {
        thread_ = std::thread([this, onSignal = std::move(onSignal)] {
            bool signalled = false;
            for (;;) {
                pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents != 0) return;
                signalfd_siginfo info{};
                if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
                if (!signalled) {
                    signalled = true;
                    onSignal(static_cast<int>(info.ssi_signo));
                } else {
                    Log::app().notice("Already stopping; signal " + std::to_string(info.ssi_signo) + " ignored");
                }
            }
        });
    }

private:
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

Task<void> finish(std::shared_ptr<AppEnvironment> environment, const PostCountingExecutor& main,
                  std::shared_ptr<bool> done) {
    const bool settled = co_await environment->finishPendingWork(main, pendingWorkLimit);
    if (!settled) Log::app().warning("Work was still arriving when the application stopped");
    *done = true;
}

/// The headless program's loop.
class PlainMainLoop final : public MainLoop {
public:
    Executor& executor() override { return loop_; }
    void run() override { loop_.run(); }
    void stop() override { loop_.stop(); }
    bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) override {
        return loop_.runUntil(done, timeout);
    }

private:
    RunLoopExecutor loop_;
};

/// Runs the application's services on `loop` until it stops; `gui` (none when headless) follows the
/// launch and asks to quit on a signal like the user would, without the question.
int runApplication(const Options& options, MainLoop& mainLoop, GuiShell* gui, SingleInstance* instance) {
    StopSignals signals;
    if (!signals.isReady()) {
        std::fprintf(stderr, "harrowmet: cannot watch for stop signals\n");
        return exitFailure;
    }

    int exitCode = 0;
    std::weak_ptr<SQLiteDatabase> database;
    {
        // Destroyed from the bottom up: the coordinator and its services, then the clock (its timers
        // post to the queues), then the queues, which run what is still queued, then the main loop.
        MainLoop& loop = mainLoop;
        PostCountingExecutor main(loop.executor());
        SerialQueue background("app-background");
        SerialQueue inProcess("app-snapshot");
        SerialQueue filterDistribution("app-netfilter");
        SerialQueue endpointDistribution("app-endpoint");
        SystemClock clock;

        const std::shared_ptr<ExecutableIdentitySource> identities = CodeSigningReader::system();
        auto proc = std::make_shared<ProcReader>();
        std::shared_ptr<LoginItemService> loginItem;
        const std::optional<std::string> autostart = AutostartLoginItem::defaultFolder();
        const std::optional<std::string> executable = ownExecutable();
        if (autostart && executable)
            loginItem = std::make_shared<AutostartLoginItem>(
                *autostart,
                AutostartLoginItem::Entry{"Harrowmet", "Per-application firewall", {*executable, "--autostart"}});

        auto helperBackend = std::make_shared<HelperSystemExtensionBackend>(std::make_shared<ProcessHelperRunner>(), main);
        if (gui) gui->setLoginItem(loginItem);

        AppPlatform platform{
            .main = main,
            .clock = clock,
            .background = background,
            .inProcessDistribution = inProcess,
            .filterDistribution = filterDistribution,
            .endpointDistribution = endpointDistribution,
            .socketFolder = options.socketFolder,
            .filterVerifier = std::make_shared<XPCPeerVerifier>(XPCPeerVerifier::forService(
                std::string(CodeSigningConfiguration::networkServiceIdentifier), identities, proc)),
            .endpointVerifier = std::make_shared<XPCPeerVerifier>(XPCPeerVerifier::forService(
                std::string(CodeSigningConfiguration::endpointServiceIdentifier), identities, proc)),
            .identities = identities,
            .inspector = std::make_shared<AppBundleInspector>(AppBundleInspector::Environment::current(), identities),
            .extensionBackend = helperBackend,
            .bundledBuild = {},
            .removeFilterRules = [helperBackend] { return helperBackend->removeFilterRules(); },
            .loginItem = loginItem,
            .notifications = std::make_shared<UserNotificationPresenter>(),
            .homeDirectory = homeDirectory(),
        };
        AppProcess process;
        auto coordinator = std::make_unique<LaunchCoordinator>(
            [&platform, &process] {
                return AppEnvironment::bootstrap(platform, process, StorageStack::defaultLocation(), [] {
                    return Secrets::resolve(IPCConstants::appGroup).secrets;
                });
            },
            main);

        ScopedTimer heapRelease;
        Subscription stopOnFailure = coordinator->observeState(
            [&loop, &clock, &main, &heapRelease, gui, &coordinator](const LaunchCoordinator::State& state) {
                // Without a window a failed launch ends the program; the window shows it with a retry.
                if (state.kind() == LaunchCoordinator::State::Case::failed && !gui) loop.stop();
                if (state.kind() == LaunchCoordinator::State::Case::ready)
                    heapRelease = ScopedTimer(clock.scheduleAfter(heapReleaseDelay, main, [] { releaseFreedHeap(); }));
                if (gui) gui->launchStateChanged(state, [&coordinator] { coordinator->retry(); });
            });
        signals.watch([&loop, &main, gui](int signal) {
            Log::app().notice("Stopping on signal " + std::to_string(signal));
            if (gui) main.post([gui] { gui->requestQuit(QuitReason::signal); });
            else loop.stop();
        });
        if (instance)
            instance->listen([&main, gui](SingleInstance::Request request) {
                main.post([gui, request = std::move(request)] {
                    if (gui) gui->handleRequest(request);
                    else Log::app().notice("Another copy was started; this one runs without a window");
                });
            });
        main.post([&coordinator] { coordinator->start(); });
        loop.run();

        stopOnFailure.cancel();
        heapRelease = ScopedTimer();
        if (coordinator->state().kind() == LaunchCoordinator::State::Case::failed && !gui) {
            const LaunchCoordinator::State& state = coordinator->state();
            for (const std::string& line : LaunchMessages::failureLines(*state.error(), coordinator->lastFailure()))
                std::fprintf(stderr, "harrowmet: %s\n", line.c_str());
            exitCode = exitFailure;
        } else if (coordinator->state().kind() == LaunchCoordinator::State::Case::ready) {
            database = coordinator->state().environment()->storage.database;
            process.endPruneLoop();
            auto done = std::make_shared<bool>(false);  // outlives this block should the wait give up
            spawn(main, finish(coordinator->state().environment(), main, done));
            loop.runUntil([&] { return *done; }, pendingWorkLimit + std::chrono::seconds(1));
        }

        // The services go on the main loop, as they belong there; a launch still under way is abandoned.
        bool released = false;
        main.post([&coordinator, &released, gui] {
            if (gui) gui->releaseServices();
            coordinator.reset();
            released = true;
        });
        loop.runUntil([&] { return released; }, std::chrono::seconds(10));
        process.endPruneLoop();
        // Connections still held somewhere (a call in flight, a task not yet ended) end now: a service
        // closing its end later must find nothing that posts to a queue that has gone.
        for (Executor* executor : {static_cast<Executor*>(&main), static_cast<Executor*>(&background),
                                   static_cast<Executor*>(&inProcess), static_cast<Executor*>(&filterDistribution),
                                   static_cast<Executor*>(&endpointDistribution)})
            XPCConnection::invalidateAll(*executor);
        // A job that was running on a queue while its owner went finishes before the clock goes.
        auto passed = std::make_shared<std::atomic<int>>(0);
        for (Executor* queue : {static_cast<Executor*>(&background), static_cast<Executor*>(&inProcess),
                                static_cast<Executor*>(&filterDistribution), static_cast<Executor*>(&endpointDistribution)})
            queue->post([passed, &loop] {
                ++*passed;
                loop.executor().post([] {});  // wakes the loop to look again
            });
        loop.runUntil([&] { return passed->load() == 4; }, std::chrono::seconds(5));
        signals.stopWatching();  // before the loop it wakes goes
        // Jobs still queued on the main loop hold tasks whose ends post to the queues and the clock
        // above: dropped now, while those are still there, not when the loop itself goes.
        loop.discardQueued();
    }
    if (database.expired()) {
        if (exitCode == 0) Log::app().notice("Harrowmet stopped; database closed");
    } else {
        Log::app().warning("Harrowmet stopped with the database still in use");
    }
    return exitCode;
}

}  // namespace
}  // namespace harrowmet

int main(int argc, char** argv) {
    // Held from the first moment, so that a stop asked for during the start is a clean stop too.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const auto parsed = harrowmet::parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto* options = &std::get<harrowmet::Options>(parsed);
    if (options->foreground) harrowmet::Log::setSink(std::make_shared<harrowmet::StderrLogSink>(harrowmet::LogLevel::info));
    // Without a display the toolkit would abort: say where to go instead.
    if (!options->headless && !harrowmet::DisplayProbe::isDisplayAvailable()) {
        std::fprintf(stderr, "harrowmet: no display to open the window on; run the services alone with "
                             "harrowmet --headless\n");
        return harrowmet::ProgramExit::usage;
    }
    // Headless, nothing of the desktop's settings is wanted: GLib (under the secrets store) keeps its
    // settings in memory instead of reaching for dconf, which fails loudly outside a desktop session.
    if (options->headless) ::setenv("GSETTINGS_BACKEND", "memory", 0);
    // One copy per user, headless or not, so that two copies never share one database.
    std::unique_ptr<harrowmet::SingleInstance> instance;
    {
        const std::string folder = harrowmet::SingleInstance::defaultFolder();
        auto [outcome, held] = harrowmet::SingleInstance::acquire(folder, {options->arguments});
        switch (outcome) {
            case harrowmet::SingleInstance::Outcome::primary: instance = std::move(held); break;
            case harrowmet::SingleInstance::Outcome::handedOver: return 0;
            case harrowmet::SingleInstance::Outcome::handOverFailed:
                std::fprintf(stderr, "harrowmet: another copy is running but did not answer\n");
                return harrowmet::exitFailure;
            case harrowmet::SingleInstance::Outcome::unsafeFolder:
                // Without it a second copy would open the same database: refused rather than undetected.
                std::fprintf(stderr,
                             "harrowmet: %s is not this user's private folder (it belongs to another user, is a link, "
                             "or is open to others), so another copy of the application could not be detected; remove "
                             "it, or set XDG_RUNTIME_DIR to a folder of this user's own\n",
                             harrowmet::escapedLogText(folder).c_str());
                return harrowmet::exitFailure;
        }
    }
    try {
        if (options->headless) {
            harrowmet::PlainMainLoop loop;
            return harrowmet::runApplication(*options, loop, nullptr, instance.get());
        }
#ifdef HARROWMET_WITHOUT_WINDOW
        std::fprintf(stderr, "harrowmet: this build has no window; run it with --headless\n");
        return harrowmet::ProgramExit::usage;
#else
        harrowmet::DisplayProbe::preferX11();
        int qtArgc = 1;
        char* qtArgv[] = {argv[0], nullptr};
        QApplication application(qtArgc, qtArgv);
        QApplication::setApplicationName(QStringLiteral("Harrowmet"));
        QApplication::setDesktopFileName(QStringLiteral("harrowmet"));
        harrowmet::QtLocalizer::install(QLocale::system());
        harrowmet::QtMainLoop loop;
        harrowmet::GuiShell gui(loop, {options->autostart, options->links});
        return harrowmet::runApplication(*options, loop, &gui, instance.get());
#endif
    } catch (const std::exception& error) {
        std::fprintf(stderr, "harrowmet: %s\n", harrowmet::escapedLogText(error.what()).c_str());
        return harrowmet::exitFailure;
    }
}
