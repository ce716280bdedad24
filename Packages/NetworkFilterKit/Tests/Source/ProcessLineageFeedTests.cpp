// The network service's lineages from the kernel's process news, on the real kernel. The proc
// connector needs root in the initial namespaces: elsewhere the tests skip with one line.

#include "NetworkFilterKit/Source/ProcessLineageFeed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/NetworkExtension/FlowOwners.h"
#include "SharedModels/ProcessInspection/AncestryBuilder.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> programs(const ProcessTree& tree, std::int32_t from) {
    std::vector<std::string> out;
    for (const auto& p : tree.ancestry(from, 64)) out.push_back(p.executablePath().string());
    return out;
}

// Ends every process it was given, by pid, however the test ends.
struct Processes {
    std::vector<pid_t> pids;
    ~Processes() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, WNOHANG);
    }
};

// Each case with the news of the eBPF program (where it loads) and of the proc connector that stands in
// for it.
class ProcessLineageFeedTest : public ::testing::TestWithParam<ProcessNewsMethod> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the process news need root";
        if (!ProcConnector::inInitialNamespaces()) GTEST_SKIP() << "no process news outside the initial namespaces";
        auto started = ProcessLineageFeed::start(lineages, ProcessInspector::system(), GetParam());
        if (auto* error = std::get_if<std::string>(&started)) GTEST_SKIP() << "no proc connector here: " << *error;
        feed = std::move(std::get<0>(started));
    }

    // The lineage of `pid` once it runs `program` and holds `above` somewhere over it (within 10 s).
    std::vector<std::string> lineageWhen(pid_t pid, const std::string& program, const std::string& above) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> found;
        while (std::chrono::steady_clock::now() < until) {
            if (auto identity = ProcessInspector::system().identity(pid);
                identity && identity->executablePath().string() == program) {
                if (auto lineage = lineages->lineageFor(*identity)) {
                    found = programs(*lineage, pid);
                    if (std::find(found.begin() + 1, found.end(), above) != found.end()) return found;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

    std::shared_ptr<ProcessLineages> lineages = std::make_shared<ProcessLineages>();
    std::unique_ptr<ProcessLineageFeed> feed;
    Processes processes;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string sleepProgram = fs::canonical("/bin/sleep").string();
};

TEST_P(ProcessLineageFeedTest, AnExecInPlaceKeepsTheProgramItLeft) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The shell waits a moment before its own exec: an exec's news name the program the process
        // runs when they are read, so an image left at once may never be seen.
        ::execl("/bin/sh", "sh", "-c", "sleep 0.2; exec /bin/sleep 30", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    processes.pids.push_back(child);
    const auto lineage = lineageWhen(child, sleepProgram, self);
    ASSERT_GE(lineage.size(), 3u) << ::testing::PrintToString(lineage);
    EXPECT_EQ(lineage[0], sleepProgram);
    EXPECT_EQ(lineage[1], fs::canonical("/bin/sh").string()) << ::testing::PrintToString(lineage);
}

TEST_P(ProcessLineageFeedTest, AnOrphanOfADoubleForkKeepsWhereItCameFrom) {
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t parent = ::getpid();
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            ::close(report[0]);
            ::close(report[1]);
            // Acts only once its parent has gone and it is a child of init (or a subreaper).
            for (int i = 0; i < 1000 && ::getppid() == parent; ++i) ::usleep(10'000);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        [[maybe_unused]] const auto written = ::write(report[1], &orphan, sizeof orphan);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t orphan = 0;
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    processes.pids.push_back(orphan);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    const auto lineage = lineageWhen(orphan, sleepProgram, self);
    ASSERT_GE(lineage.size(), 2u) << ::testing::PrintToString(lineage);
    EXPECT_EQ(lineage[0], sleepProgram);
    EXPECT_NE(std::find(lineage.begin() + 1, lineage.end(), self), lineage.end()) << ::testing::PrintToString(lineage);
}

// A flow may come before the feed has read the news of its process's making (they wait in the kernel's
// queue by then): asked for once, at once, the process is waited for, not judged without them.
TEST_P(ProcessLineageFeedTest, AProcessAskedForAtOnceIsWaitedForAndHasItsLineage) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        processes.pids.push_back(child);
        // Only the reading of its program is waited for here, never the feed.
        std::optional<ProcessIdentity> identity;
        for (int i = 0; i < 2000 && !(identity && identity->executablePath().string() == sleepProgram); ++i) {
            identity = ProcessInspector::system().identity(child);
            if (!identity || identity->executablePath().string() != sleepProgram) ::usleep(1000);
        }
        ASSERT_TRUE(identity && identity->executablePath().string() == sleepProgram);
        const auto start = ProcessInspector::system().startTimeTicks(child);
        ASSERT_TRUE(start);
        const auto lineage = lineages->lineageFor(*identity, std::uint64_t(*start));
        ASSERT_TRUE(lineage);
        EXPECT_FALSE(lineage->lineageIsLost(child, 64));
        const auto found = programs(*lineage, child);
        EXPECT_NE(std::find(found.begin(), found.end(), self), found.end()) << ::testing::PrintToString(found);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        processes.pids.pop_back();
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ProcessLineageFeedTest,
                         ::testing::Values(ProcessNewsMethod::automatic, ProcessNewsMethod::procConnector),
                         [](const ::testing::TestParamInfo<ProcessNewsMethod>& info) {
                             return info.param == ProcessNewsMethod::automatic ? "automatic" : "procConnector";
                         });

// The names an exec's record spells, leaf first, as the path from the root.
TEST(ProcessNewsRing, SpellsThePathFromItsNamesLeafFirst) {
    struct Case {
        std::string names;
        std::string path;
    } cases[] = {
        {std::string("dash\0bin\0usr\0", 13), "/usr/bin/dash"},
        {std::string("tool\0", 5), "/tool"},
        {"", "/"},
        // A last name whose end was not written is kept as far as it goes.
        {std::string("a\0b", 3), "/b/a"},
        // Names are bytes: nothing is decoded or dropped.
        {std::string("\xff x\0dir\0", 8), "/dir/\xff x"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProcessNewsRing::pathFromNames(c.names.data(), c.names.size()), c.path);
}

TEST(ProcessNewsRing, TellsDevicesAsStatDoes) {
    // The kernel keeps the major above bit 20; stat splits the minor around the major.
    EXPECT_EQ(ProcessNewsRing::userDevice((254u << 20) | 0u), std::uint64_t(::makedev(254, 0)));
    EXPECT_EQ(ProcessNewsRing::userDevice((8u << 20) | 0x12345u), std::uint64_t(::makedev(8, 0x12345)));
}

// The code of programs as the system reads it, held back while the test says so: the feed then reads
// its news late, as under load, while the processes go on.
class HeldIdentities final : public ExecutableIdentitySource {
public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) override {
        wait();
        return real_->identityOfProcess(processID);
    }
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override {
        wait();
        return real_->identityOfFile(path);
    }
    std::optional<ExecutableIdentity> identityOfOpenFile(int fd, const std::string& path) override {
        wait();
        return real_->identityOfOpenFile(fd, path);
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
    }
    const std::shared_ptr<CodeSigningReader> real_ = CodeSigningReader::system();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

struct PrivateFolder {
    fs::path path;
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-lineage-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A program that runs another in place and that one a third at once, the third connecting: the flow
// is attributed through every image the process ran, even when the feed reads the news only after the
// last exec (the middle program would otherwise be missing and no longer govern the flow).
TEST(ProcessLineageFeedImages, AFlowAfterTwoQuickExecsInPlaceIsAttributedThroughBothImages) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process news need root";
    if (!ProcConnector::inInitialNamespaces()) GTEST_SKIP() << "no process news outside the initial namespaces";
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash to connect with";
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    // A program of its own path between the two, as a governed application would be.
    const fs::path middle = folder.path / "middle";
    fs::copy_file(fs::canonical("/bin/sh"), middle);
    fs::permissions(middle, fs::perms::owner_all);

    const auto held = std::make_shared<HeldIdentities>();
    const ProcessInspector inspector(std::make_shared<ProcReader>(), held);
    auto lineages = std::make_shared<ProcessLineages>();
    auto started = ProcessLineageFeed::start(lineages, inspector);
    if (auto* error = std::get_if<std::string>(&started)) GTEST_SKIP() << "no process news here: " << *error;
    const std::unique_ptr<ProcessLineageFeed> feed = std::move(std::get<0>(started));
    if (!feed->namesEveryImage()) {
        auto ring = ProcessNewsRing::open();
        const auto* why = std::get_if<std::string>(&ring);
        GTEST_SKIP() << "the eBPF process news do not load here: " << (why ? *why : std::string("they did now"));
    }

    Descriptor listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener.fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(at.sin_port)) + "; read -r line <&3";

    held->hold();
    struct Release {
        HeldIdentities& held;
        ~Release() { held.release(); }
    } release{*held};
    Processes processes;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // sh execs the middle program, which execs bash, which connects: no fork in between.
        const char script[] = "exec \"$0\" \"$@\"";
        ::execl("/bin/sh", "sh", "-c", script, middle.c_str(), "-c", script, "/bin/bash", "-c", connect.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(4);
    }
    processes.pids.push_back(child);
    pollfd waiting{listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20'000), 1) << "the program did not connect";
    Descriptor accepted;
    accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted.fd, 0);
    held->release();
    // The flow's owner as the network service finds it (sock_diag and /proc), with its start time.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    ASSERT_EQ(::getpeername(accepted.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
    PacketTuple tuple;
    tuple.family = AF_INET;
    tuple.protocol = IPPROTO_TCP;
    std::memcpy(tuple.localAddress.data(), &peer.sin_addr, 4);
    std::memcpy(tuple.remoteAddress.data(), &at.sin_addr, 4);
    tuple.localPort = ntohs(peer.sin_port);
    tuple.remotePort = ntohs(at.sin_port);
    ProcFlowOwners owners;
    const auto socket = owners.socketOf(tuple);
    ASSERT_TRUE(socket);
    const auto owner = owners.ownerOf(tuple, socket, std::nullopt);
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->pid, child);

    // The flow's process as the network service judges it, over the lineages.
    const std::string bash = fs::canonical("/bin/bash").string();
    const std::string shell = fs::canonical("/bin/sh").string();
    auto ancestry = AncestryBuilder::over(ProcessInspector::system());
    ancestry->useLineages(lineages);
    std::vector<std::string> found;
    bool lost = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const auto identity = ProcessInspector::system().identity(child);
        ASSERT_TRUE(identity);
        const auto tree = ancestry->sharedTree(*identity, owner->startTime);
        found = programs(*tree, child);
        lost = tree->lineageIsLost(child, 64);
        if (std::find(found.begin(), found.end(), middle.string()) != found.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], bash);
    const auto middleAt = std::find(found.begin(), found.end(), middle.string());
    const auto shellAt = std::find(found.begin(), found.end(), shell);
    const auto selfAt = std::find(found.begin(), found.end(), self());
    EXPECT_NE(middleAt, found.end()) << ::testing::PrintToString(found);
    EXPECT_NE(shellAt, found.end()) << ::testing::PrintToString(found);
    EXPECT_NE(selfAt, found.end()) << ::testing::PrintToString(found);
    // Nearest first: the middle program under the shell it replaced, both under the test that forked.
    EXPECT_TRUE(middleAt < shellAt && shellAt < selfAt) << ::testing::PrintToString(found);
    EXPECT_FALSE(lost);
}

}  // namespace
}  // namespace harrowmet
