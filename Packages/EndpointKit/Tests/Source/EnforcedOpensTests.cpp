// Kernel test of the whole open path: the fanotify source and the enforcer on its own loop, deciding
// this process's opens in a private temporary folder. Needs root; the marks go with the source, the
// folder with its guard.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Enforcer/EnforcerTestSupport.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet::testing {
namespace {

namespace fs = std::filesystem;

struct PrivateFolder {
    fs::path path;
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-opens-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

/// Everything is allowed but the folder's "closed" subfolder, and only reading in `readOnly` when given.
SnapshotEnvelope closedFolderEnvelope(const fs::path& closed, const fs::path& readOnly = {}) {
    PolicyCatalog::ForcedPolicies locks;
    std::vector<FileRule> rules{rule(closed.string(), true, FileAccessGrant::noAccess)};
    if (!readOnly.empty()) rules.push_back(rule(readOnly.string(), true, FileAccessGrant::readOnly));
    const PolicyCatalog catalog(
        GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                     GlobalFilePolicy{FileAccessGrant::fullAccess, std::move(rules)},
                     ChildProcessPolicy::followParent),
        {}, ForcedPolicy::none(), std::move(locks));
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    SettingsShape shape;
    shape.excluded = {};
    shape.trustsApple = false;
    return SnapshotEnvelope(compiler.compile(catalog, 1, Date::fromSecondsSince1970(1'750'000'000)),
                            EnforcementSettings(shape.askTimeoutSeconds, shape.fallback, shape.enforcing,
                                                std::move(shape.excluded), shape.trustsApple));
}

/// 0, or errno when the open failed.
int openAndClose(const fs::path& file, int flags = O_RDONLY) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

/// The fanotify source over `folders` and an enforcer on its own loop holding `envelope`, ended in
/// order (enforcer on its loop, the loop, then the source) however the test ends.
struct EnforcedFolders {
    std::unique_ptr<RealEndpointEventSource> source;
    RunLoopExecutor executor;
    SystemClock clock;
    std::unique_ptr<EndpointEnforcer> enforcer;
    std::thread loop;
    std::string failure;

    EnforcedFolders(std::vector<std::string> folders, const SnapshotEnvelope& envelope) {
        RealEndpointEventSource::Options options;
        options.folders = std::move(folders);
        options.servicePid = 1;  // this process's opens are decided like anyone's
        auto made = RealEndpointEventSource::make(options);
        if (auto* error = std::get_if<EndpointSetupError>(&made)) {
            failure = "fanotify source not opened: " + error->description();
            return;
        }
        source = std::move(std::get<0>(made));
        enforcer = std::make_unique<EndpointEnforcer>(*source, executor, clock, nullptr, nullptr, [](const EndpointActivityRecord&) {});
        enforcer->update(envelope);
        loop = std::thread([this] { executor.run(); });
        executor.post([this] { spawn(executor, enforcer->run()); });
    }
    ~EnforcedFolders() {
        if (!loop.joinable()) return;
        executor.post([this] {
            enforcer.reset();
            executor.stop();
        });
        loop.join();
        source.reset();
    }
    /// Until the stream starts the source allows by itself: opens `file` until it emits, for at most
    /// `patience`; whether it did.
    bool started(const fs::path& file, std::chrono::seconds patience = 10s) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (source->health().emitted == 0 && std::chrono::steady_clock::now() < until) {
            openAndClose(file);
            std::this_thread::sleep_for(1ms);
        }
        return source->health().emitted > 0;
    }
};

TEST(EnforcedOpens, RepeatedOpensAreDecidedOnArrivalAsTheEnforcerWouldDecideThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root (CAP_SYS_ADMIN)";
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    fs::create_directory(folder.path / "closed");
    const fs::path open = folder.path / "open";
    const fs::path closed = folder.path / "closed" / "file";
    std::ofstream(open) << "x";
    std::ofstream(closed) << "x";

    EnforcedFolders enforced({folder.path.string(), (folder.path / "closed").string()},
                             closedFolderEnvelope(folder.path / "closed"));
    if (!enforced.failure.empty()) FAIL() << enforced.failure;
    ASSERT_TRUE(enforced.started(open));
    const auto deadline = std::chrono::steady_clock::now() + 30s;

    // Process news from elsewhere on the machine may send some of them the enforcer's way; the answers
    // are the same either way.
    const std::shared_ptr<EndpointFastDecider> fast = enforced.enforcer->fastDecider();
    ASSERT_NE(fast, nullptr);
    const std::uint64_t before = fast->decidedCount();
    int rounds = 0;
    while ((fast->decidedCount() - before < 20 || rounds < 200) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(openAndClose(open), 0);
        ASSERT_EQ(openAndClose(closed), EPERM);
        ++rounds;
    }
    EXPECT_GE(fast->decidedCount() - before, 20u);
}

TEST(EnforcedOpens, OpensReadTogetherEachGetTheirOwnAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root (CAP_SYS_ADMIN)";
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    fs::create_directory(folder.path / "closed");
    fs::create_directory(folder.path / "reading");
    const fs::path open = folder.path / "open";
    const fs::path closed = folder.path / "closed" / "file";
    const fs::path reading = folder.path / "reading" / "file";
    for (const fs::path& file : {open, closed, reading}) std::ofstream(file) << "x";

    EnforcedFolders enforced({folder.path.string(), (folder.path / "closed").string(), (folder.path / "reading").string()},
                             closedFolderEnvelope(folder.path / "closed", folder.path / "reading"));
    if (!enforced.failure.empty()) FAIL() << enforced.failure;
    ASSERT_TRUE(enforced.started(open));

    // Openers side by side, so that the reader takes several opens at one read and answers them
    // together: each open still gets the answer for its own file and its own flags.
    struct Case {
        const fs::path* file;
        int flags;
        int expected;
    };
    const std::vector<Case> cases{{&open, O_RDONLY, 0},
                                  {&open, O_WRONLY | O_APPEND, 0},
                                  {&closed, O_RDONLY, EPERM},
                                  {&reading, O_RDONLY, 0},
                                  {&reading, O_WRONLY | O_APPEND, EPERM},
                                  {&reading, O_RDWR, EPERM}};
    constexpr int openers = 12;
    constexpr int rounds = 150;
    std::atomic<int> wrong{0};
    std::vector<std::string> firstWrong(openers);
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const Case& c = cases[static_cast<std::size_t>(t + round) % cases.size()];
                const int got = openAndClose(*c.file, c.flags);
                if (got != c.expected && wrong.fetch_add(1) == 0)
                    firstWrong[static_cast<std::size_t>(t)] =
                        c.file->string() + " flags " + std::to_string(c.flags) + ": " + std::to_string(got);
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::string first;
    for (const std::string& text : firstWrong) first += text;
    const RealEndpointEventSource::Health health = enforced.source->health();
    EXPECT_EQ(wrong.load(), 0) << "first wrong answer: " << first << "; opens decided as read and write "
                               << health.unreadableFlags << ", by the fallback " << health.expired << " and "
                               << health.unreadableProcess;
    EXPECT_EQ(enforced.source->pendingCount(), 0u);
}

}  // namespace
}  // namespace harrowmet::testing
