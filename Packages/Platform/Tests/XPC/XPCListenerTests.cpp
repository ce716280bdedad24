/*
 * Runs listeners and clients against each other over real Unix sockets, both ends in this process
 * and each test in its own folder. A listener hands every admitted connection to a handler on the
 * test's run loop, which accepts, keeps or drops it, and the client learns the outcome from its
 * "who" call: the listener's name, or noReply once the connection is closed. Handlers run only
 * while the test drives the loop, so state they fill must be read after runToEnd or runUntil. No
 * test advances the virtual clock, so a call ends by an answer or a close and not by its timeout.
 */
#include "XPC/XPCTestSupport.h"

#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/XPC/XPCListener.h"
#include "Platform/XPC/XPCSocketPath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::runToEnd;
using testing::runUntil;

/// A private socket folder, removed with everything in it.
class TemporaryFolder {
public:
    // mkdtemp replaces the X characters in place and returns the same buffer, so it needs a
    // writable string, and path_ takes a copy before that string goes away.
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xpc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Answers "who" with the given name and ignores the payload, so a reply tells which listener
// served the connection. The name is captured by value because the handler lives on after this
// function returns.
XPCInterface serving(const std::string& name) {
    XPCInterface exported;
    exported.onCall("who", [name](std::string) { return answer(name); });
    return exported;
}

// Members are destroyed in reverse order: the accepted connections go before the loop they were
// accepted on, and the folder goes last. Listeners are locals of the tests and go earlier still,
// which matters because their handler captures the fixture.
class XPCListenerTest : public ::testing::Test {
protected:
    // Gives null after recording a failure, so a test that uses the listener directly should
    // assert on it first. Two calls with the same service compete for one socket path, while name
    // only sets the answer to "who".
    std::unique_ptr<XPCListener> listen(const std::string& name, const std::string& service = "test.service") {
        auto result = XPCListener::listen(folder.path(), service, loop, [this, name](XPCIncomingConnection incoming) {
            peers.push_back(incoming.peer());
            accepted.push_back(incoming.accept(loop, serving(name)));
        });
        if (auto* error = std::get_if<XPCError>(&result)) ADD_FAILURE() << error->description;
        return std::holds_alternative<XPCError>(result) ? nullptr : std::move(std::get<0>(result));
    }

    // Succeeds without the loop having run: the handler on the other side sees the connection only
    // when the loop is next driven.
    std::shared_ptr<XPCConnection> connect(const std::string& service = "test.service") {
        auto result = XPCConnection::connect(*XPCSocketPath::path(folder.path(), service), loop, XPCInterface());
        if (auto* error = std::get_if<XPCError>(&result)) {
            ADD_FAILURE() << error->description;
            return nullptr;
        }
        return std::get<0>(result);
    }

    // Empty when the call ended without an answer. The 10s are measured on the virtual clock; the
    // real wait is bounded by runToEnd.
    std::optional<std::string> ask(const std::shared_ptr<XPCConnection>& connection) {
        return runToEnd(loop, connection->call("who", "", clock, 10s)).payload;
    }

    TemporaryFolder folder;
    RunLoopExecutor loop;
    VirtualClock clock;
    std::vector<XPCPeerCredentials> peers;
    // Keeps the serving ends alive, in the order they were accepted; without it nothing in the
    // test would own them.
    std::vector<std::shared_ptr<XPCConnection>> accepted;
};

TEST_F(XPCListenerTest, ServesConnectionsAndReportsWhoConnected) {
    auto listener = listen("first");
    ASSERT_TRUE(listener);
    struct stat info {};
    // lstat does not follow a link, so the name itself has to be the socket.
    ASSERT_EQ(::lstat(listener->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Connecting to a Unix socket takes write permission on it, so 0666 opens it to every user. An
    // ordinary umask would strip some of these bits, so the exact match shows that the mode does
    // not depend on it.
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client), "first");
    // Read only after the call above: its answer proves that the handler has run and filled peers.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].pid, ::getpid());
    EXPECT_EQ(peers[0].uid, ::getuid());
    EXPECT_EQ(peers[0].gid, ::getgid());
    EXPECT_TRUE(peers[0].isStillRunning());
    EXPECT_EQ(client->peer().pid, ::getpid());
}

TEST_F(XPCListenerTest, AConnectionAcceptedOnAnExecutorThatCannotWaitForSocketsIsServedAllTheSame) {
    // Such an owner (the window's main loop) has its accepted socket read by the transport's thread.
    testing::ForwardingExecutor owner(loop);
    auto result = XPCListener::listen(folder.path(), "forwarded", loop, [&](XPCIncomingConnection incoming) {
        accepted.push_back(incoming.accept(owner, serving("forwarded")));
    });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XPCListener>>(result));
    auto client = connect("forwarded");
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client), "forwarded");
    // A second call shows that reading goes on after the first frame.
    EXPECT_EQ(ask(client), "forwarded");
    // owner is a local of this test while accepted belongs to the fixture, so these connections
    // must be ended and released before owner is destroyed.
    for (const auto& connection : accepted) connection->invalidate();
    accepted.clear();
}

TEST_F(XPCListenerTest, RegisteringAgainReplacesTheSocketWithoutAGapAndTheOldOneLeavesTheNameAlone) {
    auto old = listen("old");
    auto oldClient = connect();
    // Asking now makes sure the old listener's handler has accepted this client before the name
    // changes hands.
    EXPECT_EQ(ask(oldClient), "old");

    auto replacement = listen("new");
    ASSERT_TRUE(replacement);
    old.reset();  // must not remove the name the replacement now holds
    EXPECT_EQ(ask(connect()), "new");
    EXPECT_EQ(ask(oldClient), "old");  // accepted connections outlive their listener

    // Only our socket and no leftover temporary names.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"test.service.sock"});

    // This listener still holds the name, so unlike the old one it does remove the socket.
    replacement->invalidate();
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/test.service.sock"));
}

TEST_F(XPCListenerTest, ConnectingToNoListenerFailsAtOnce) {
    auto result = XPCConnection::connect(folder.path() + "/absent.sock", loop, XPCInterface());
    ASSERT_TRUE(std::holds_alternative<XPCError>(result));
    EXPECT_EQ(std::get<XPCError>(result).code, ENOENT);

    // "gone" is only the answer to "who"; the service keeps its default, hence the
    // test.service.sock path below.
    auto listener = listen("gone");
    listener->invalidate();
    EXPECT_TRUE(std::holds_alternative<XPCError>(
        XPCConnection::connect(folder.path() + "/test.service.sock", loop, XPCInterface())));
}

TEST_F(XPCListenerTest, AConnectionDroppedUnacceptedIsClosed) {
    // The handler takes the connection by value and does nothing, so it is destroyed on return,
    // and that closes the socket.
    auto result = XPCListener::listen(folder.path(), "refusing", loop, [](XPCIncomingConnection) {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XPCListener>>(result));
    auto client = connect("refusing");
    auto reply = runToEnd(loop, client->call("who", "", clock, 1h));
    EXPECT_EQ(reply.status, XPCCallStatus::noReply);
}

TEST_F(XPCListenerTest, ARefusedPeerIsClosedInTheAcceptPathAfterItsNotice) {
    int handled = 0;
    // The last argument judges a peer by its credentials before the handler is involved. refuse
    // carries the name of the message the peer is sent before the close, which the client below
    // listens for.
    auto result = XPCListener::listen(
        folder.path(), "gated", loop, [&handled](XPCIncomingConnection) { ++handled; },
        [](const XPCPeerCredentials&) { return XPCAdmission::refuse("goAway"); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XPCListener>>(result));
    int notices = 0;
    XPCInterface listening;
    listening.onMessage("goAway", [&notices](std::string) { ++notices; });
    auto connected = XPCConnection::connect(*XPCSocketPath::path(folder.path(), "gated"), loop, listening);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<XPCConnection>>(connected));
    auto client = std::get<0>(connected);
    EXPECT_EQ(runToEnd(loop, client->call("who", "", clock, 1h)).status, XPCCallStatus::noReply);
    // The notice is handled on the same loop as the call's end and may come after it, so wait for
    // it instead of checking once.
    EXPECT_TRUE(runUntil(loop, [&] { return notices == 1; }));
    EXPECT_EQ(handled, 0);
}

TEST_F(XPCListenerTest, ConnectionsWaitingForTheOwnerAreCappedAndFreedWhenDecided) {
    std::vector<XPCIncomingConnection> waiting;
    XPCListenerLimits limits;
    limits.maximumWaiting = 6;
    // The lower cap decides here: of the ten connections four wait and 10 - 4 = 6 are closed,
    // although the total would allow six to wait.
    limits.maximumWaitingPerUser = 4;  // every connection here is this user's
    auto result = XPCListener::listen(
        folder.path(), "capped", loop, [&waiting](XPCIncomingConnection incoming) { waiting.push_back(std::move(incoming)); },
        {}, limits);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XPCListener>>(result));
    std::vector<std::shared_ptr<XPCConnection>> clients;
    // All ten connects succeed, because the cap is applied by the listener after the client's
    // connect has gone through.
    for (int i = 0; i < 10; ++i) clients.push_back(connect("capped"));
    // The six past the cap are closed at once: their calls end unanswered while four wait.
    std::vector<std::shared_ptr<std::optional<XPCCallResult>>> calls;
    // Started without waiting for each, since the calls of the four waiting connections stay open
    // and would block a runToEnd.
    for (auto& client : clients) calls.push_back(testing::start(loop, client->call("who", "", clock, 1h)));
    EXPECT_TRUE(runUntil(loop, [&] {
        int ended = 0;
        for (auto& call : calls) ended += call->has_value() ? 1 : 0;
        return ended == 6 && waiting.size() == 4;
    }));
    waiting.clear();  // decided: dropped, which frees their places
    auto later = connect("capped");
    // Had the four places not been freed, this connection would be over the cap and closed as
    // well.
    EXPECT_TRUE(runUntil(loop, [&] { return waiting.size() == 1; }));
}

TEST_F(XPCListenerTest, AConnectionThatWaitedPastTheDeadlineIsClosedUnseen) {
    int handled = 0;
    XPCListenerLimits limits;
    // Measured in real time, as listen is given no clock; that is why the test sleeps instead of
    // moving the virtual clock.
    limits.waitingDeadline = std::chrono::milliseconds(1);
    auto result = XPCListener::listen(folder.path(), "late", loop, [&handled](XPCIncomingConnection) { ++handled; }, {},
                                      limits);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XPCListener>>(result));
    auto client = connect("late");
    // The loop runs on this thread, so sleeping keeps the handler from being called. When the loop
    // is driven again, the wait is far beyond 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the owner is busy meanwhile
    EXPECT_EQ(runToEnd(loop, client->call("who", "", clock, 1h)).status, XPCCallStatus::noReply);
    EXPECT_EQ(handled, 0);
}

TEST_F(XPCListenerTest, AnAcceptedPeerMaySendOnlySmallFramesUntilItsLimitIsRaised) {
    auto listener = listen("small");
    auto client = connect();
    // The payload alone equals the limit, so the header and the method name put the frame above
    // it, and the accepting side closes the connection.
    EXPECT_EQ(runToEnd(loop, client->call("who", std::string(XPCFrame::unverifiedMaximumLength, 'x'), clock, 1h)).status,
              XPCCallStatus::noReply);

    auto trusted = connect();
    // The limit belongs to the accepting end, so that end must exist before it can be raised, and
    // it must be raised before the large call is sent. The refused client was accepted first,
    // which makes this one the second and last entry.
    ASSERT_TRUE(runUntil(loop, [&] { return accepted.size() == 2; }));
    accepted.back()->setFrameLimit(XPCFrame::maximumLength);
    EXPECT_EQ(runToEnd(loop, trusted->call("who", std::string(XPCFrame::unverifiedMaximumLength, 'x'), clock, 1h)).payload,
              "small");
}

/// This process's CPU time so far, all threads.
std::chrono::microseconds processCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // System time is included because a loop of failing accept calls spends much of its time in
    // the kernel.
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/// Lowers the descriptor limit and opens descriptors until none is left; gives both back when it goes.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered, and never raised: 1024 stays 1024, 1048576 becomes 4096.
        // That keeps the loop below short, and the untouched hard limit lets giveBack restore the
        // old value.
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // EMFILE means this process has reached its own limit. Any other error also ends
                // the loop but leaves exhausted_ false, and the test then stops at its assertion.
                exhausted_ = errno == EMFILE;
                break;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() { giveBack(); }
    // May be called more than once: held_ is emptied, so the destructor does not close descriptors
    // a second time.
    void giveBack() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

TEST_F(XPCListenerTest, OutOfDescriptorsTheAcceptLoopPausesInsteadOfSpinningAndResumesAfterwards) {
    auto listener = listen("patient");
    ASSERT_TRUE(listener);
    // The client's socket exists before the descriptors run out; connecting takes none.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = *XPCSocketPath::path(folder.path(), "test.service");
    // copy adds no terminating zero; the address starts out zeroed and one byte is held back, so
    // the path stays terminated.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);

    // Declared outside the block so that it is judged after the descriptors have been given back.
    std::chrono::microseconds spent{};
    {
        DescriptorsUsedUp used;
        ASSERT_TRUE(used.exhausted());
        // Succeeds although nobody can accept yet: the kernel queues the connection on the
        // listening socket, where it waits for the accept loop.
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The listener's thread now fails to accept it, again and again: a spinning loop would burn a
        // whole second of CPU here, a pausing one next to none.
        const auto before = processCpuTime();
        std::this_thread::sleep_for(1s);
        spent = processCpuTime() - before;
    }
    EXPECT_LT(spent, 150ms) << "the accept loop kept the CPU busy while out of descriptors";
    // With descriptors back, the waiting connection is taken within a pause.
    EXPECT_TRUE(runUntil(loop, [&] { return accepted.size() == 1; }));
    ::close(client);
}

TEST(XPCSocketPath, NamesAndFolders) {
    EXPECT_EQ(XPCSocketPath::path("/run/harrowmet", "group.com.qemtor.harrowmet.endpointsecurity"),
              "/run/harrowmet/group.com.qemtor.harrowmet.endpointsecurity.sock");
    EXPECT_EQ(XPCSocketPath::path("/run/harrowmet/", "a-b_c.9"), "/run/harrowmet/a-b_c.9.sock");
    // A slash or a dot name could lead out of the folder; the others hold a character outside
    // letters, digits, dot, dash and underscore, or nothing at all.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "naïve", "x\n"})
        EXPECT_FALSE(XPCSocketPath::path("/run/harrowmet", bad)) << bad;
    // 15 + 100 + 5 = 120 characters with folder and suffix, more than the 108 bytes a Linux socket
    // address has for its path.
    EXPECT_FALSE(XPCSocketPath::path("/run/harrowmet", std::string(100, 'a')));  // address too long

    TemporaryFolder temporary;
    const std::string fresh = temporary.path() + "/sockets";
    // Under this mask a plain mkdir with 0755 would give 0700, so the 0755 expected below requires
    // prepareFolder to set the mode itself. The mask is process-wide and is therefore put back at
    // once.
    const mode_t previousMask = ::umask(077);
    EXPECT_EQ(XPCSocketPath::prepareFolder(fresh), std::nullopt);
    ::umask(previousMask);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    const std::string open = temporary.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // chmod is not subject to the umask, which could have cut the write bits from a mkdir with
    // 0777. A folder that others can write to would let them replace the sockets in it, so it has
    // to be refused.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_NE(XPCSocketPath::prepareFolder(open), std::nullopt);

    const std::string link = temporary.path() + "/link";
    // The link leads to the folder accepted above, so being a link is the only reason left to
    // refuse it.
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_NE(XPCSocketPath::prepareFolder(link), std::nullopt);
}

}  // namespace
}  // namespace harrowmet
