// The network service's lineages from the kernel's process news, on the real kernel. The proc
// connector needs root in the initial namespaces: elsewhere the tests skip with one line.

#include "NetworkFilterKit/Source/ProcessLineageFeed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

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

class ProcessLineageFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the proc connector needs root";
        if (!ProcConnector::inInitialNamespaces()) GTEST_SKIP() << "no process news outside the initial namespaces";
        auto started = ProcessLineageFeed::start(lineages);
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

TEST_F(ProcessLineageFeedTest, AnExecInPlaceKeepsTheProgramItLeft) {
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

TEST_F(ProcessLineageFeedTest, AnOrphanOfADoubleForkKeepsWhereItCameFrom) {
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
TEST_F(ProcessLineageFeedTest, AProcessAskedForAtOnceIsWaitedForAndHasItsLineage) {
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

}  // namespace
}  // namespace harrowmet
