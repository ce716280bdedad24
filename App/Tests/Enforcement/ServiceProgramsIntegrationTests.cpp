// Both service programs, started by the test on their scripted sources with private folders, receive a
// snapshot from their distributors over their sockets and report health. The services accept only the
// installed application as a client, so this runs only in a development build that accepts any peer
// (HARROWMET_UNVERIFIED_PEERS) and as root; elsewhere it skips.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "EnforcementTestSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Support/PolicyFixtures.h"

// Program hands this to posix_spawn, so the started services inherit the test's environment.
extern char** environ;

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A started program, ended by its pid.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& arguments) {
        // The pointers collected below point into the strings held by argv. All arguments are
        // therefore added first, since growing the vector later could move the strings, and argv
        // has to live until posix_spawn returns.
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, and it may leave the pid
        // unspecified on failure. Resetting it to 0 is what started() and the destructor read as
        // "no child".
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) pid_ = 0;
    }
    ~Program() {
        // kill with pid 0 would signal the test's own process group, so a failed start must stop
        // here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // waitpid with WNOHANG returns 0 while the child still runs. 100 polls of 50 ms give it
        // about 5 s to end after SIGTERM.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        // If the loop already reaped the child, this call returns -1 rather than 0, so SIGKILL
        // cannot hit a pid that has since been reused.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

Task<EnforcementSettings> settings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

// Both parameters are taken by value, so they live in the coroutine frame. The shared slot stays
// valid even if runOnLoop has timed out and returned before the task ends.
template <class T>
Task<void> store(Task<T> task, std::shared_ptr<std::optional<T>> into) {
    T value = co_await std::move(task);
    into->emplace(std::move(value));
}

// An empty result means that the task did not finish within 30 s. Where T is itself optional, as
// with the probes, the outer level says "finished" and the inner one "answered".
template <class T>
std::optional<T> runOnLoop(RunLoopExecutor& loop, Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    spawn(loop, store(std::move(task), result));
    loop.runUntil([&] { return result->has_value(); }, std::chrono::seconds(30));
    return *result;
}

TEST(ServicePrograms, BothServicesAcknowledgeASnapshotAndReportHealth) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the services refuse to start without it";
    // The verifier serves as a probe of the build: it gets empty credentials and null sources, so
    // acceptance shows that peers go unchecked here.
    XPCPeerVerifier anyPeer("x", std::nullopt, nullptr, nullptr);
    if (!anyPeer.verify(XPCPeerCredentials{}).isAccepted())
        GTEST_SKIP() << "needs a build with HARROWMET_UNVERIFIED_PEERS: the services accept only the installed application";
    // One parent_path drops the program's name and the second its folder: /b/Tests/run gives /b.
    // The test program must therefore sit one folder below the build root.
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path endpointd = build / "Extensions/EndpointSecurityExtension/harrowmet-endpointd";
    const fs::path netfilterd = build / "Extensions/NetworkFilterExtension/harrowmet-netfilterd";
    if (!fs::exists(endpointd) || !fs::exists(netfilterd)) GTEST_SKIP() << "the service programs are not built";

    testing::TemporaryFolder folder;
    const std::string sockets = folder.path() + "/run", state = folder.path() + "/state";
    // The programs share the socket folder but keep separate state. Being declared after `folder`,
    // they are destroyed, and so stopped, before it.
    Program endpoint(endpointd.string(), {"--foreground", "--state-folder", state + "/e", "--socket-folder", sockets});
    Program network(netfilterd.string(), {"--foreground", "--state-folder", state + "/n", "--socket-folder", sockets});
    ASSERT_TRUE(endpoint.started() && network.started());

    RunLoopExecutor loop;
    SystemClock clock;
    auto verifier = std::make_shared<testing::FakePeerVerifier>();
    auto receiver = std::make_shared<AppXPCReceiver>(loop);
    auto cache = std::make_shared<EnvelopeEncodingCache>();
    auto filter = XPCSnapshotDistributor::make(
        IPCConstants::filterMachServiceCandidates(std::nullopt, std::nullopt), receiver, settings, verifier,
        {loop, clock, sockets, cache});
    auto endpointDistributor = XPCSnapshotDistributor::make({std::string(IPCConstants::endpointMachServiceName)},
                                                            receiver, settings, verifier, {loop, clock, sockets, cache});
    // The services need time to open their sockets. A round asks the endpoint service only once
    // the filter has answered, and value_or folds a timed-out run into "no answer". A version of 0
    // still counts as an answer, because only the presence of a value is tested.
    for (int i = 0; i < 100; ++i) {
        if (runOnLoop(loop, filter->probeVersion(1s)).value_or(std::nullopt) &&
            runOnLoop(loop, endpointDistributor->probeVersion(1s)).value_or(std::nullopt))
            break;
        std::this_thread::sleep_for(100ms);
    }

    const PolicySnapshot snapshot = testing::defaultCompiler().compile(testing::emptyCatalog(), 41,
                                                                       Date::fromSecondsSince1970(1'700'000'000));
    for (auto& distributor : {filter, endpointDistributor}) {
        auto done = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and takes its state as parameters, which are moved or copied
        // into the coroutine frame. Captures would dangle, as the closure is gone once this
        // statement ends.
        spawn(loop, [](Task<void> t, std::shared_ptr<std::optional<bool>> d) -> Task<void> {
            co_await std::move(t);
            d->emplace(true);
        }(distributor->publish(snapshot), done));
        ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(distributor->hasEverAcknowledged());
    }
    // Both distributors were given the same cache, so version 41 is encoded once for two
    // deliveries.
    EXPECT_EQ(cache->encodings(), 1u);
    auto health = runOnLoop(loop, endpointDistributor->probeHealth(2s));
    ASSERT_TRUE(health && *health);
    EXPECT_EQ((*health)->snapshotVersion, 41u);
}

}  // namespace
}  // namespace harrowmet
