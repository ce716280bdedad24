// Attacks on the filter service's socket by another user of the machine, reproduced with throw-away
// unprivileged users (a forked child that drops to an unused uid) against a service listening in a
// private folder. They need root to change users; elsewhere they skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <limits>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "NetworkFilterKit/Service/FilterSwitch.h"
#include "NetworkFilterKit/Service/ProviderIPC.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/SystemExtensions/FilterSwitch.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Puts a ProviderIPC on a socket in a temporary folder and approaches it from forked children that
// have become another user. The fixture records ownerUid as the protection owner, service() starts
// listening, and runAs() pumps the run loop in the parent while the child talks to the socket. A
// child reports only through its exit status and pipes, since its memory is a copy. What the
// service did is read in the parent afterwards, from the mirrored version, the filtering counter,
// the captured log and the descriptor or byte peaks.
constexpr uid_t ownerUid = 64001;
// The first test spells this number out in the log text it looks for, so the two have to change
// together.
constexpr uid_t strangerUid = 64002;

// Gives one fixed answer whoever asks. With an accepting verdict, a refusal must come from some
// other check in the service.
class PeerVerdict final : public XPCPeerVerifying {
public:
    explicit PeerVerdict(bool accepts) : accepts_(accepts) {}
    XPCPeerOutcome verify(const XPCPeerCredentials&) override {
        return accepts_ ? XPCPeerOutcome::accept() : XPCPeerOutcome::reject("not the application");
    }

private:
    bool accepts_;
};

class RecordingFiltering final : public FlowFiltering {
public:
    // Counts the call whichever way it switches, so a test that expects zero also catches an
    // unwanted switch to on.
    std::optional<std::string> setFiltering(bool on) override {
        calls.fetch_add(1);
        (void)on;
        return std::nullopt;
    }
    std::atomic<int> calls{0};
};

// Counts entries that contain the text at exactly this level; the same words logged at another
// level do not count.
std::size_t countLines(CapturingLogSink& log, LogLevel level, std::string_view text) {
    std::size_t count = 0;
    for (const LogEntry& entry : log.entries())
        if (entry.level == level && entry.message.find(text) != std::string::npos) ++count;
    return count;
}

// The directory iteration holds a descriptor of its own, which is in every count, so it cancels
// out when two counts are compared.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

/// Connects to `path` with system calls only (the child of a threaded parent must not allocate).
int connectTo(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The full structure size is fine for a shorter path: the fixture zeroed the structure and
    // leaves its last byte alone, so the path ends at a zero byte.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return. Without it SIGPIPE would kill the
        // child and runAs would report -1 instead of the body's own code.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads until the end of the stream (or 10 s) into `into`; the number of bytes read.
std::size_t readToEnd(int fd, char* into, std::size_t capacity) {
    std::size_t got = 0;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The ten seconds start again at each wait, so they limit the silence between bytes and
        // not the whole read.
        if (::poll(&ready, 1, 10000) <= 0) return got;
        const ssize_t n = ::read(fd, into + got, capacity - got);
        if (n <= 0) return got;
        got += static_cast<std::size_t>(n);
        // A full buffer ends the read early, so the capacity has to exceed the expected length for
        // surplus bytes to show.
        if (got == capacity) return got;
    }
}

// The connection is taken by value so that the suspended coroutine keeps it alive. The clock and
// the result slot are only referred to and must outlive the call.
Task<void> askVersion(std::shared_ptr<XPCConnection> connection, Clock& clock, std::optional<XPCCallResult>* into) {
    *into = co_await connection->call(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), "", clock, 5s);
}

class ProviderOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body is not run, so the bodies can rely on
        // being root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_FALSE(folder.path().empty());
        ::chmod(folder.path().c_str(), 0711);  // other users reach the socket folder inside
        ASSERT_FALSE(XPCSocketPath::prepareFolder(runFolder()));
        // Mode 0700 keeps the children out of the state folder once they have changed user; they
        // can only go through the run folder.
        ASSERT_EQ(::mkdir((folder.path() / "state").c_str(), 0700), 0);
        // Written before any service is made, so ownerUid is already on record when the first peer
        // connects.
        ASSERT_TRUE(ProtectionOwner::write((folder.path() / "state").string(), ownerUid));
        const std::string path = *IPCConstants::socketPath(IPCConstants::legacyFilterMachServiceName, runFolder());
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    }

    std::string runFolder() const { return (folder.path() / "run").string(); }

    std::shared_ptr<ProviderIPC> service(bool verifierAccepts) {
        // One loop fills all three executor places, so work the service posts there runs while the
        // test pumps that loop, as runAs does.
        ProviderIPC::Environment environment{clock, loop, loop, loop, folder.path() / "state", runFolder(),
                                             std::make_shared<PeerVerdict>(verifierAccepts), std::nullopt};
        environment.filterSwitch = filterSwitch;
        auto ipc = ProviderIPC::make(holder, environment);
        ipc->startListening();
        return ipc;
    }

    /// Runs `body` in a child that has become `uid`, while this loop serves; its exit status, or -1.
    int runAs(uid_t uid, const std::function<int()>& body) {
        // Only the forking thread exists in the child, and a lock another thread held at that
        // moment stays locked. Bodies therefore use system calls on data prepared beforehand.
        const pid_t child = ::fork();
        if (child == 0) {
            // Room for the 3000 sockets the flood keeps open. It is set while still root, because
            // raising the hard limit needs that privilege.
            rlimit room{8192, 8192};
            ::setrlimit(RLIMIT_NOFILE, &room);
            // Groups go first and the user id last, since giving up root also gives up the right
            // to change the others. Setting the saved ids too leaves no way back. Status 100 marks
            // a failed drop.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(100);
            ::_exit(body());
        }
        if (child < 0) return -1;
        std::atomic<bool> ended{false};
        int status = 0;
        // waitpid blocks, so it gets a thread of its own and the loop stays free to serve the
        // child.
        std::thread waiter([&] {
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            ended = true;
            // The empty task wakes the loop after the flag is set, so that its condition is looked
            // at again.
            loop.post([] {});
        });
        // A child that overstays is killed so that the join below can finish; death by signal then
        // gives -1.
        if (!loop.runUntil([&] { return ended.load(); }, 60s)) ::kill(child, SIGKILL);
        waiter.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Called before runAs, so that the child only has to send finished bytes.
    std::string callFrame(std::uint64_t id, std::string_view method, std::string_view payload) const {
        return *XPCFrame::encode(XPCFrameType::call, id, method, payload);
    }

    TemporaryFolder folder;
    sockaddr_un address{};
    RunLoopExecutor loop;
    SystemClock clock;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog{log};
    std::shared_ptr<SnapshotHolder> holder = std::make_shared<SnapshotHolder>();
    std::shared_ptr<RecordingFiltering> filtering = std::make_shared<RecordingFiltering>();
    // Declared after folder and filtering because its initialiser reads both, and members are
    // built in order of declaration.
    std::shared_ptr<FilterSwitch> filterSwitch = std::make_shared<FilterSwitch>(folder.path() / "state", filtering);
};

TEST_F(ProviderOwnerTest, AnotherUserIsRefusedAtAcceptAndCanNeitherReplaceTheRulesNorSwitchFilteringOff) {
    auto ipc = service(true);  // even a peer the code check would pass: the owner check comes first
    ipc->mirror(makeEnvelope(3));

    // Both calls go out in one write. A delivery that got through would move the mirrored version
    // from 3 to 9, and a switch would show in the filtering counter.
    const std::string attack =
        callFrame(1, ExtensionXPCProtocol::Method::deliverSnapshot.name, makeEnvelope(9).encoded()) +
        callFrame(2, FilterSwitchMethod::save, R"({"isEnabled":false,"localizedDescription":"Harrowmet"})");
    const std::string notice = *XPCFrame::encode(
        XPCFrameType::message, 0, IPCConstants::protectionOwnedByAnotherUserNotice, "{}");
    // Static, so the child needs neither the heap nor 64 KiB of stack. The child fills its own
    // copy, which is why the comparison is made there.
    static char received[1 << 16];
    // Twice: the second refusal is not logged again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The notice is all a refused peer gets: no reply to either call.
        const int status = runAs(strangerUid, [&] {
            const int fd = connectTo(address);
            if (fd < 0) return 2;
            (void)writeAll(fd, attack);  // the service may already have closed its end
            const std::size_t got = readToEnd(fd, received, sizeof(received));
            if (got != notice.size()) return 3;
            return std::equal(notice.begin(), notice.end(), received) ? 0 : 4;
        });
        EXPECT_EQ(status, 0) << "attempt " << attempt << " (2: no connection, 3: more or less than the notice, 4: another text)";
    }

    EXPECT_EQ(ipc->mirroredVersion(), 3u);
    EXPECT_EQ(filtering->calls.load(), 0);
    EXPECT_FALSE(ipc->isAppReachable());
    EXPECT_EQ(countLines(*log, LogLevel::warning, "Refused connections of uid 64002"), 1u) << "logged once per uid";
    ipc->stopListening();
}

TEST_F(ProviderOwnerTest, AFloodOfPlainConnectionsIsCappedWithoutUsingUpDescriptors) {
    auto ipc = service(false);  // no plain program passes the code check
    // Taken once the service listens, so its socket is in the baseline. The four pipe ends opened
    // later count towards the margin of 100.
    const std::size_t before = openDescriptors();
    // The stranger is stopped by the owner check, while the owner gets as far as the code check,
    // so both ways of refusing are flooded.
    for (const uid_t uid : {strangerUid, ownerUid}) {
        int pipeToParent[2];
        int pipeToChild[2];
        ASSERT_EQ(::pipe(pipeToParent), 0);
        ASSERT_EQ(::pipe(pipeToChild), 0);
        std::atomic<std::size_t> peak{0};
        std::thread watcher([&] {
            // Counted all through the flood and while it holds its connections open.
            char byte = 0;
            const auto until = std::chrono::steady_clock::now() + 60s;
            pollfd ready{pipeToParent[0], POLLIN, 0};
            while (std::chrono::steady_clock::now() < until) {
                peak = std::max(peak.load(), openDescriptors());
                if (::poll(&ready, 1, 10) > 0) break;
            }
            if (::read(pipeToParent[0], &byte, 1) == 1) {
                // Twenty samples 25 ms apart watch for another half second after the child has
                // reported its last attempt.
                for (int i = 0; i < 20; ++i) {
                    peak = std::max(peak.load(), openDescriptors());
                    std::this_thread::sleep_for(25ms);
                }
            }
            (void)::write(pipeToChild[1], "x", 1);
        });
        const int status = runAs(uid, [&] {
            int opened = 0;
            // The descriptors are deliberately not closed: connections that succeed stay open
            // together until the child exits.
            for (int i = 0; i < 3000; ++i)
                if (connectTo(address) >= 0) ++opened;
            (void)::write(pipeToParent[1], "x", 1);
            char byte = 0;
            pollfd ready{pipeToChild[0], POLLIN, 0};
            if (::poll(&ready, 1, 60000) > 0) (void)::read(pipeToChild[0], &byte, 1);
            return opened > 0 ? 0 : 2;
        });
        // The watcher uses the pipes, so it has to end before they are closed.
        watcher.join();
        for (int fd : {pipeToParent[0], pipeToParent[1], pipeToChild[0], pipeToChild[1]}) ::close(fd);
        EXPECT_EQ(status, 0);
        // The accept path closes what it refuses and lets at most a few wait: far below the flood.
        EXPECT_LT(peak.load(), before + 100) << "uid " << uid;
    }
    // The service still answers.
    auto connected = XPCConnection::connect(*IPCConstants::socketPath(IPCConstants::legacyFilterMachServiceName, runFolder()),
                                            loop, XPCInterface());
    // This client is the service's own process, which is served even though the verifier refuses
    // everybody.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<XPCConnection>>(connected));
    std::optional<XPCCallResult> result;
    spawn(loop, askVersion(std::get<0>(connected), clock, &result));
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(result->status, XPCCallStatus::replied);
    ipc->stopListening();
}

TEST_F(ProviderOwnerTest, TheOwnersHugeHeadersAndRunawayVersionsAreRefused) {
    auto ipc = service(true);
    ipc->mirror(makeEnvelope(3));
    const std::size_t before = XPCConnection::receivedBytesHeld();

    // A 4-byte header asking for 64 MiB on 8 connections: memory follows the bytes that came.
    std::string header(4, '\0');
    const std::uint32_t length = XPCFrame::maximumLength;
    // Lowest byte first: a length of 64 MiB, 0x04000000, becomes 00 00 00 04.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // Each connection sends 104 bytes and never completes its frame, so eight of them bring 832
    // bytes while announcing 512 MiB.
    const std::string opening = header + std::string(100, 'x');
    int pipeToChild[2];
    ASSERT_EQ(::pipe(pipeToChild), 0);
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        const auto until = std::chrono::steady_clock::now() + 2s;
        // The child waits for the byte written after this loop, so normally the full two seconds
        // are sampled; the flag cuts them short when the child fails early.
        while (!stop && std::chrono::steady_clock::now() < until) {
            peak = std::max(peak.load(), XPCConnection::receivedBytesHeld());
            std::this_thread::sleep_for(10ms);
        }
        (void)::write(pipeToChild[1], "x", 1);
    });
    const int status = runAs(ownerUid, [&] {
        for (int i = 0; i < 8; ++i) {
            const int fd = connectTo(address);
            if (fd < 0 || !writeAll(fd, opening)) return 2;
        }
        char byte = 0;
        pollfd ready{pipeToChild[0], POLLIN, 0};
        if (::poll(&ready, 1, 60000) > 0) (void)::read(pipeToChild[0], &byte, 1);
        return 0;
    });
    stop = true;
    watcher.join();
    ::close(pipeToChild[0]);
    ::close(pipeToChild[1]);
    EXPECT_EQ(status, 0);
    // The min keeps the unsigned difference from wrapping when the peak is below the baseline. One
    // buffer reserved at the announced 64 MiB would already break the 8 MiB limit.
    EXPECT_LT(peak.load() - std::min(peak.load(), before), 8u * 1024 * 1024);
    EXPECT_TRUE(loop.runUntil([&] { return !ipc->isAppReachable(); }, 10s));  // its connections ended with it

    // A version at the very top would freeze the rules for good: refused, logged as a fault.
    const std::string runaway =
        callFrame(1, ExtensionXPCProtocol::Method::deliverSnapshot.name,
                  makeEnvelope(std::numeric_limits<std::uint64_t>::max()).encoded());
    static char reply[4096];
    const int delivered = runAs(ownerUid, [&] {
        const int fd = connectTo(address);
        if (fd < 0 || !writeAll(fd, runaway)) return 2;
        pollfd ready{fd, POLLIN, 0};
        // Any answer will do here; whether the snapshot was refused is judged in the parent by
        // version and log.
        return ::poll(&ready, 1, 10000) > 0 && ::read(fd, reply, sizeof(reply)) > 0 ? 0 : 3;
    });
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(ipc->mirroredVersion(), 3u);
    EXPECT_EQ(countLines(*log, LogLevel::fault, "Refused snapshot v18446744073709551615"), 1u);
    ipc->stopListening();
}

}  // namespace
}  // namespace harrowmet
