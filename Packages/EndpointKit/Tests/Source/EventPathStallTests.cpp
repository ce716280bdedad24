// Kernel tests of the event path's deadlines and start-up: an event the converter or the enforcer never
// gets to is answered with the policy's fallback by its deadline, an opener whose process cannot be read
// gets the fallback, and an open made before the enforcer starts waits for it and is decided by the
// cached snapshot. They need root; each marks only a tmpfs it mounted itself, and ends its children by pid.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Service/ServiceTestSupport.h"

extern char** environ;

namespace harrowmet::testing {
namespace {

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

}  // namespace
}  // namespace harrowmet::testing
