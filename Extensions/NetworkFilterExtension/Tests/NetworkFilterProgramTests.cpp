// harrowmet-netfilterd in the foreground with its folders in a private temporary folder, reading its
// packet queue in a private network namespace (as root), reached over its real socket by a client that
// is not the application.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCConnection.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one temporary directory, removed with its contents by the destructor. An empty path() means
// it could not be made, so the tests check that before building paths from it. They declare it
// before Program, so the child is gone before its folder is deleted.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-netfilterd-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, hence the mutable string; on failure
        // path_ stays empty.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// The program as a child process; ended by its pid when the test leaves.
class Program {
public:
    // With inherited, the child shares the network namespace of the test process. The second test
    // needs this, since the nft commands it runs itself must see the table the child installs.
    enum class Network { inherited, privateNamespace };

    Program(const std::vector<std::string>& arguments, const fs::path& log, bool asNobody = false,
            Network network = Network::inherited) {
        // The child works on its own copy of memory, so the argument strings stay valid up to
        // execv. Its setup failures end with 121, 120 or 127, which tells them apart from the
        // statuses the tests expect, 0 and 77.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard error becomes the log file. It is opened before the user is changed,
            // because afterwards the child could no longer create a file in root's private folder.
            if (fd >= 0) ::dup2(fd, 2);
            if (network == Network::privateNamespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(121);
            // The group goes first: once the user is 65534, the process has no right left to
            // change its group.
            if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
            std::vector<char*> argv{const_cast<char*>(HARROWMET_NETFILTERD)};
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Kills only a child that exitStatus has not yet reaped. After reaping, the pid may belong to
    // another process, and a failed fork leaves -1, which kill would take as every process it may
    // signal. The waitpid leaves no zombie behind.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Sends the signal without waiting; exitStatus does the waiting. Call it only after started()
    // is true and before exitStatus has returned a value.
    void terminate() const { ::kill(pid_, SIGTERM); }

    /// The exit status, waiting at most `timeout`; none when it is still running.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
        // Polls with WNOHANG every 20 ms. A successful poll reaps the child, so the status can be
        // had once; a later call would run to its timeout and return none.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal gives -1, which no real exit status (0 to 255) can equal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// A file that does not exist yet reads as empty text, so the log can be polled before the child
// has created it.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The condition is tested before the deadline, so it runs at least once and a result that is
// already true counts even with a zero timeout.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A minimal policy, allow by default with no rules or applications, compiled with a fixed date.
// The version is the part the test looks for: 7 here appears as "v7" in the program's log.
SnapshotEnvelope envelope(std::uint64_t version) {
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                {}, ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    return SnapshotEnvelope(compiler.compile(catalog, version, Date::fromSecondsSince1970(1'750'000'000)),
                            EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

// The coroutine holds its own share of the connection across the suspension, but clock and into
// are only referred to, so the caller must keep both alive until the result is set.
Task<void> callVersion(std::shared_ptr<XPCConnection> connection, Clock& clock, std::optional<XPCCallResult>* into) {
    *into = co_await connection->call(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), "", clock, 5s);
}

TEST(NetworkFilterProgramTest, ServesItsSocketRefusesAStrangerAndStopsOnTerm) {
    if (auto why = ::harrowmet::testing::privateNetworkUnavailable()) GTEST_SKIP() << *why;
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path state = folder.path() / "state", run = folder.path() / "run", log = folder.path() / "log";
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    // Stored before the program starts, because the cached snapshot is expected in the log ahead
    // of the line that says the filter is waiting for one.
    ASSERT_TRUE(SnapshotCache(state / SnapshotCache::fileName).store(envelope(7)));

    // The socket is a file, reachable from this namespace; the packet queue is the private one's.
    Program program({"--foreground", "--state-folder", state.string(), "--socket-folder", run.string()}, log, false,
                    Program::Network::privateNamespace);
    ASSERT_TRUE(program.started());
    const std::string socket = *IPCConstants::socketPath(IPCConstants::legacyFilterMachServiceName, run.string());
    ASSERT_TRUE(waitFor([&] { return fs::exists(socket); }, 20s)) << contents(log);

    RunLoopExecutor loop;
    SystemClock clock;
    auto connected = XPCConnection::connect(socket, loop, XPCInterface());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<XPCConnection>>(connected));
    std::optional<XPCCallResult> result;
    spawn(loop, callVersion(std::get<0>(connected), clock, &result));
    // The coroutine advances only while this thread turns the loop. The 10 s here exceed the
    // call's own limit of 5 s, so a slow call can still end with a result.
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, 10s));
    // This test is not the application: the service closes the connection unanswered.
    EXPECT_EQ(result->status, XPCCallStatus::noReply);

    // The child leaves only the network namespace, not the pid namespace, so it sees this process
    // under the same pid. The reason after the colon is left open.
    const std::string refused = "Rejected XPC peer pid " + std::to_string(::getpid()) + ": ";
    EXPECT_TRUE(waitFor([&] { return contents(log).find(refused) != std::string::npos; }, 10s)) << contents(log);

    program.terminate();
    EXPECT_EQ(program.exitStatus(20s), 0);
    const std::string text = contents(log);
    const auto started = text.find("Network filter extension started");
    const auto loaded = text.find("Loaded cached snapshot v7");
    const auto awaiting = text.find("Filter started; awaiting snapshot");
    const auto stopped = text.find("Filter stopped (reason 0)");
    // A missing line gives npos, the largest value. With stopped known to be found, the chain of
    // comparisons proves the others present too: without the "Loaded" line, loaded would be npos
    // and loaded < awaiting would fail.
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(started, loaded);
    EXPECT_LT(loaded, awaiting);
    EXPECT_LT(awaiting, stopped);
}

TEST(NetworkFilterProgramTest, TheStoredSwitchInstallsTheRulesAndTheStopLeavesNoTableBehind) {
    // The body returns an empty string for success and the reason otherwise. Its two waits, 60 s
    // and 90 s, add up to 150 s and so fit in the 200 s given to the whole.
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Folder folder;
        if (folder.path().empty()) return "no temporary folder";
        const fs::path state = folder.path() / "state", run = folder.path() / "run", log = folder.path() / "log";
        fs::create_directories(state);
        ::chmod(state.c_str(), 0700);
        // The temporary stream is closed at the end of this statement, so the switch file is
        // complete before the program starts.
        std::ofstream(state / "filter-switch.json")
            << R"({"isEnabled":true,"localizedDescription":"Harrowmet","providerConfiguration":{"filterSockets":true,)"
               R"("filterPackets":false,"filterDataProviderBundleIdentifier":"com.qemtor.harrowmet.network"}})";
        // The baseline is whatever the namespace holds now, so the comparison at the end does not
        // depend on an empty ruleset.
        const std::string before = runCommand({"nft", "list", "ruleset"}).output;

        Program program({"--foreground", "--state-folder", state.string(), "--socket-folder", run.string()}, log);
        if (!program.started()) return "not started";
        // nft exits with 0 once the table exists; until then the query fails and is tried again.
        if (!waitFor([&] { return runCommand({"nft", "list", "table", "inet", "harrowmet"}).exitStatus == 0; }, 60s))
            return "no rules while the switch is on:\n" + contents(log);
        program.terminate();
        // The removal is a few dozen nft and iptables runs: slow on a loaded machine.
        if (program.exitStatus(90s) != 0) return "did not stop cleanly:\n" + contents(log);
        // Neither our table nor one iptables-nft made for our chain.
        const std::string after = runCommand({"nft", "list", "ruleset"}).output;
        if (after != before) return "left behind:\n" + after;
        return "";
    }, std::chrono::seconds(200));
}

TEST(NetworkFilterProgramTest, WithoutPrivilegeItSaysSoInOneLine) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path log = folder.path() / "log";
    // As root the child drops to user 65534; otherwise the test's own user already lacks the
    // privilege. With no arguments, option parsing passes and main reaches its root check, which
    // returns 77.
    Program program({}, log, ::geteuid() == 0);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitStatus(20s), 77);
    const std::string text = contents(log);
    EXPECT_NE(text.find("harrowmet-netfilterd: must run as root"), std::string::npos) << text;
    // main returns before run(), so no log line joins the message.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace harrowmet
