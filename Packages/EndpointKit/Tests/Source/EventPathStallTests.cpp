// Kernel tests of the event path's deadlines and start-up: an event the converter or the enforcer never
// gets to is answered with the policy's fallback by its deadline, an opener whose process cannot be read
// gets the fallback, and an open made before the enforcer starts waits for it and is decided by the
// cached snapshot; and a flood of plain connections on the service's socket from another user leaves
// the owner served and a forbidden open denied. They need root; each marks only a tmpfs it mounted
// itself, and ends its children by pid.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "Service/ServiceTestSupport.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"

extern char** environ;

namespace harrowmet::testing {
namespace event_path_stall_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tmpfs mounted on a private folder, unmounted and removed whatever happens.
struct PrivateTmpfs {
    TemporaryFolder folder;
    bool mounted = false;
    PrivateTmpfs() {
        if (!folder.path().empty())
            mounted = ::mount("tmpfs", folder.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
    }
    ~PrivateTmpfs() {
        if (mounted) ::umount2(folder.path().c_str(), MNT_DETACH);
    }
    const fs::path& path() const { return folder.path(); }
};

// Children a test started, ended by pid whatever happens.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t spawn(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        std::vector<std::string> copy = arguments;
        for (std::string& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        pids.push_back(pid);
        return pid;
    }
    // Exit status once it ended; none while it runs.
    std::optional<int> poll(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
        std::erase(pids, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Exit status, or -1 when it did not end within the timeout; `turn` runs between looks.
    int wait(pid_t pid, std::chrono::milliseconds timeout = 20s, const std::function<void()>& turn = {}) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (auto status = poll(pid)) return *status;
            if (turn) turn();
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }
};

// Holds the converter at its next unit of work until released.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForArrival(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return arrived_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

Task<std::optional<NetworkVerdict>> noAnswer() { co_return std::nullopt; }

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Every file operation is refused unless allowed, and platform programs (cat) are not trusted.
SnapshotEnvelope denyingEnvelope(std::uint64_t version, NetworkVerdict fallback = NetworkVerdict::block) {
    SettingsShape shape;
    shape.trustsApple = false;
    shape.fallback = fallback;
    shape.excluded = {};
    return makeEnvelope(version, shape, FileAccessGrant::noAccess);
}

class EventPathStallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events and tmpfs mounts need root";
        ASSERT_TRUE(tmpfs.mounted) << "tmpfs not mounted: " << std::strerror(errno);
        file = tmpfs.path() / "data.txt";
        std::ofstream(file) << "x";
    }

    std::unique_ptr<RealEndpointEventSource> open(RealEndpointEventSource::Options options) {
        options.fileSystems = {tmpfs.path().string()};
        auto made = RealEndpointEventSource::make(std::move(options));
        if (auto* error = std::get_if<EndpointSetupError>(&made)) {
            ADD_FAILURE() << "fanotify source not opened: " << error->description();
            return nullptr;
        }
        return std::move(std::get<0>(made));
    }

    pid_t cat() { return children.spawn({"/bin/cat", file.string()}); }

    PrivateTmpfs tmpfs;  // outlives the sources, whose marks it holds
    fs::path file;
    Children children;
};

TEST_F(EventPathStallTest, AnEventTheConverterNeverTakesGetsTheFallbackByItsDeadline) {
    struct Case {
        bool fallbackAllowsFiles;
        int catStatus;
    };
    for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.fallbackAllowsFiles ? "fallback allows" : "fallback denies");
        Gate gate;
        EventPathWatchdog::Options watch;
        watch.stallLimit = 1s;  // above the reader's idle turn of half a second
        watch.notify = [] {};
        auto watchdog = std::make_shared<EventPathWatchdog>(watch);
        RealEndpointEventSource::Options options;
        options.servicePid = 1;  // this process's children are decided
        options.decisionBudget = 2s;
        options.watchdog = watchdog;
        options.beforeConversion = [&gate] { gate.pass(); };
        auto source = open(options);
        ASSERT_TRUE(source);
        source->setFallback(true, c.fallbackAllowsFiles);
        source->messages([](EndpointMessage) {}, [] {});

        // A first open gives the converter work, at which it stops; then the open that is measured.
        const pid_t first = cat();
        ASSERT_GT(first, 0);
        ASSERT_TRUE(gate.waitForArrival(20s)) << "the converter never took any work";
        const auto started = ContinuousClock::now();
        const pid_t pid = cat();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(children.wait(pid), c.catStatus);
        EXPECT_GE(ContinuousClock::now() - started, options.decisionBudget) << "answered before its deadline";
        EXPECT_EQ(children.wait(first), c.catStatus);
        EXPECT_GE(source->health().expired, 2u);
        EXPECT_EQ(watchdog->stalled(ContinuousClock::now()), EventPathWatchdog::Stage::converter);
        gate.open();
        source->stop();
    }
}

TEST_F(EventPathStallTest, AnEventTheEnforcerNeverDecidesGetsThePolicysFallbackByItsDeadline) {
    EventPathWatchdog::Options watch;
    watch.stallLimit = 1s;  // above the reader's idle turn of half a second
    watch.notify = [] {};
    auto watchdog = std::make_shared<EventPathWatchdog>(watch);
    RealEndpointEventSource::Options options;
    options.servicePid = 1;
    options.decisionBudget = 2s;
    options.watchdog = watchdog;
    auto source = open(options);
    ASSERT_TRUE(source);

    ManualExecutor executor;  // runs the enforcer's start, then never again: a stopped enforcer
    SystemClock clock;
    EndpointEnforcer::Options enforcerOptions;
    enforcerOptions.watchdog = watchdog;
    auto enforcer = std::make_unique<EndpointEnforcer>(
        *source, executor, clock, [](ProcessIdentity, std::optional<AppIdentity>) { return noAnswer(); },
        [](FileAskRequest) { return noAnswer(); }, nullptr, enforcerOptions);
    // Fallback block: a file operation the enforcer cannot decide is refused.
    enforcer->update(denyingEnvelope(1, NetworkVerdict::allow));
    enforcer->update(denyingEnvelope(2, NetworkVerdict::block));
    auto scope = std::make_unique<TaskScope>();
    scope->spawn(executor, enforcer->run());
    executor.runUntilIdle();

    const pid_t pid = cat();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return source->health().emitted >= 1; })) << "the open never reached the enforcer";
    EXPECT_EQ(children.wait(pid), 1) << "cat read a file that nobody decided";
    EXPECT_GE(source->health().expired, 1u);
    EXPECT_TRUE(eventually([&] { return watchdog->stalled(ContinuousClock::now()) == EventPathWatchdog::Stage::enforcer; }));
    executor.runUntilIdle();
    scope.reset();
    enforcer.reset();
    executor.runUntilIdle();
    source->stop();
}

TEST_F(EventPathStallTest, AnOpenerWhoseProcessCannotBeReadGetsTheFallbackNeverAnAllow) {
    // An inspector that reads nothing stands for a /proc that cannot be read: the opener still exists.
    struct Unreadable final : ExecutableIdentitySource {
        std::optional<ExecutableIdentity> identityOfProcess(std::int32_t) override { return std::nullopt; }
        std::optional<ExecutableIdentity> identityOfFile(const std::string&) override { return std::nullopt; }
    };
    TemporaryFolder emptyProc;
    const ProcessInspector blind(std::make_shared<ProcReader>(emptyProc.path().string()), std::make_shared<Unreadable>());
    RealEndpointEventSource::Options options;
    options.servicePid = 1;
    options.inspector = &blind;
    options.useProcConnector = false;
    auto source = open(options);
    ASSERT_TRUE(source);
    source->setFallback(true, false);
    source->messages([](EndpointMessage) {}, [] {});
    const pid_t pid = cat();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(children.wait(pid), 1);
    EXPECT_GE(source->health().unreadableProcess, 1u);
    EXPECT_EQ(source->health().emitted, 0u);
    source->stop();
}

TEST_F(EventPathStallTest, AnOpenMadeBeforeTheEnforcerStartsIsDeniedByTheCachedSnapshot) {
    RealEndpointEventSource::Options options;
    options.servicePid = 1;
    auto holder = std::make_shared<std::unique_ptr<RealEndpointEventSource>>(open(options));
    ASSERT_TRUE(*holder);
    RealEndpointEventSource* source = holder->get();  // owned by the service once it starts

    const pid_t pid = cat();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return source->health().heldBeforeStart >= 1; })) << "the open was not held";
    EXPECT_FALSE(children.poll(pid)) << "an open before the enforcer went through";

    // The service starts as after a restart: the source opened, the snapshot only in its cache.
    TemporaryFolder state;
    ASSERT_TRUE(SnapshotCache(state.path() / SnapshotCache::fileName).store(denyingEnvelope(5)));
    ManualExecutor executor;
    SystemClock clock;
    auto service = std::make_unique<EndpointService>(EndpointService::Environment{
        clock, executor, executor, executor, state.path(), {}, {},
        [holder]() -> EndpointSourceResult {
            if (!*holder) return EndpointSetupError::of(EndpointSetupError::Kind::internal, "opened once");
            return std::unique_ptr<EndpointEventSource>(std::move(*holder));
        },
        false, [] {}, {}});
    service->start();
    EXPECT_EQ(children.wait(pid, 20s, [&] { executor.runUntilIdle(); }), 1) << "the held open was not denied";
    EXPECT_EQ(source->health().expired, 0u);
    service.reset();
    executor.runUntilIdle();
}

/// Passes every peer the owner check let through.
class AcceptingVerifier final : public XPCPeerVerifying {
public:
    XPCPeerOutcome verify(const XPCPeerCredentials&) override { return XPCPeerOutcome::accept(); }
};

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

/// Connects with system calls only (a child of this threaded process must not allocate).
int connectTo(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Forks a child that becomes `uid` and exits with `body`'s status; its pid, or -1.
template <class Body>
pid_t forkAs(uid_t uid, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit room{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &room);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another user's thousands of plain connections to the service's socket while they stay open: the
// service keeps its descriptors, the owner's call is answered, and a forbidden open is still denied.
TEST_F(EventPathStallTest, AFloodOfPlainConnectionsLeavesTheOwnerServedAndAForbiddenOpenDenied) {
    constexpr uid_t ownerUid = 64001;
    constexpr uid_t strangerUid = 64002;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    ::chmod(folder.path().c_str(), 0711);  // other users reach the socket folder inside
    const std::string runFolder = (folder.path() / "run").string();
    const fs::path stateFolder = folder.path() / "state";
    ASSERT_FALSE(XPCSocketPath::prepareFolder(runFolder).has_value());
    ASSERT_EQ(::mkdir(stateFolder.c_str(), 0700), 0);
    ASSERT_TRUE(ProtectionOwner::write(stateFolder.string(), ownerUid));
    ASSERT_TRUE(SnapshotCache(stateFolder / SnapshotCache::fileName).store(denyingEnvelope(5)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    XPCSocketPath::path(runFolder, IPCConstants::endpointMachServiceName)
        .value_or("")
        .copy(address.sun_path, sizeof(address.sun_path) - 1);
    const std::string versionCall = *XPCFrame::encode(
        XPCFrameType::call, 1, ExtensionXPCProtocol::Method::currentSnapshotVersion.name, "");

    auto holder = std::make_shared<std::unique_ptr<RealEndpointEventSource>>(open({}));
    ASSERT_TRUE(*holder);
    RunLoopExecutor loop;
    SystemClock clock;
    auto service = std::make_unique<EndpointService>(EndpointService::Environment{
        clock, loop, loop, loop, stateFolder, runFolder, std::make_shared<AcceptingVerifier>(),
        [holder]() -> EndpointSourceResult {
            if (!*holder) return EndpointSetupError::of(EndpointSetupError::Kind::internal, "opened once");
            return std::unique_ptr<EndpointEventSource>(std::move(*holder));
        },
        false, [] {}, {}});
    service->start();
    ASSERT_TRUE(loop.runUntil([&] { return service->enforcer() != nullptr; }, 20s)) << "the enforcer did not start";
    const std::size_t before = openDescriptors();

    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    const pid_t flooder = forkAs(strangerUid, [&] {
        int opened = 0;
        for (int i = 0; i < 3000; ++i)
            if (connectTo(address) >= 0) ++opened;
        (void)!::write(toParent[1], "x", 1);
        char byte = 0;
        pollfd ready{toChild[0], POLLIN, 0};
        if (::poll(&ready, 1, 60000) > 0) (void)!::read(toChild[0], &byte, 1);
        return opened > 0 ? 0 : 2;
    });
    ASSERT_GT(flooder, 0);

    // While the flood holds its connections: the owner's call and a forbidden open, off this thread,
    // which serves the service meanwhile.
    std::atomic<std::size_t> peak{0};
    std::atomic<int> ownerStatus{-1}, catStatus{-1}, flooderStatus{-1};
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        char byte = 0;
        pollfd ready{toParent[0], POLLIN, 0};
        if (::poll(&ready, 1, 60000) > 0 && ::read(toParent[0], &byte, 1) == 1) {
            peak = openDescriptors();
            const pid_t owner = forkAs(ownerUid, [&] {
                const int fd = connectTo(address);
                if (fd < 0) return 2;
                if (::send(fd, versionCall.data(), versionCall.size(), MSG_NOSIGNAL) != ssize_t(versionCall.size())) return 3;
                pollfd answer{fd, POLLIN, 0};
                char reply[512];
                return ::poll(&answer, 1, 20000) > 0 && ::read(fd, reply, sizeof reply) > 0 ? 0 : 4;
            });
            ownerStatus = owner > 0 ? waitFor(owner) : -1;
            const pid_t opener = cat();
            catStatus = opener > 0 ? children.wait(opener) : -1;
            peak = std::max(peak.load(), openDescriptors());
        }
        (void)!::write(toChild[1], "x", 1);
        flooderStatus = waitFor(flooder);
        done = true;
        loop.post([] {});
    });
    const bool ended = loop.runUntil([&] { return done.load(); }, 90s);
    if (!ended) ::kill(flooder, SIGKILL);
    attacker.join();
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

    EXPECT_TRUE(ended);
    EXPECT_EQ(flooderStatus.load(), 0) << "the flood made no connection";
    EXPECT_EQ(ownerStatus.load(), 0) << "the owner's call went unanswered (2: no connection, 3: not sent, 4: no reply)";
    EXPECT_EQ(catStatus.load(), 1) << "the forbidden open was not denied";
    // Refused peers are closed in the accept path: far below the flood.
    EXPECT_LT(peak.load(), before + 100);
    service.reset();
    loop.runUntil([] { return false; }, 50ms);
}

}  // namespace event_path_stall_tests
}  // namespace harrowmet::testing
