// The service end to end: real threads, a real clock and a real socket in a private folder, with the
// scripted kernel source and a small application client.

#include "ServiceTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Process/ProcReader.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound for a single wait on another thread; waits end as soon as the result is there. It is
// also the time limit handed to `connection->call`, so the two helpers that wait for a reply add
// one second and let a timed-out call still deliver its own result.
constexpr auto patience = 10s;

/// Accepts every peer and remembers their pids.
class AcceptingVerifier final : public XPCPeerVerifying {
public:
    // May run on another thread than the test's `pids()`, so both take the mutex, and `pids()`
    // returns a copy made under the lock.
    XPCPeerOutcome verify(const XPCPeerCredentials& peer) override {
        std::lock_guard lock(mutex_);
        pids_.push_back(peer.pid);
        return XPCPeerOutcome::accept();
    }
    std::vector<pid_t> pids() const {
        std::lock_guard lock(mutex_);
        return pids_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<pid_t> pids_;
};

/// A socket connected to `path` by a short-lived child process, so that the service sees another
/// process on the other end (its own pid is the listener's self-probe). The child only connects and
/// hands the socket back; -1 on failure.
int connectFromChild(const std::string& path) {
    // The child sends the connected descriptor back over this pair: it writes to `channel[1]`, the
    // parent reads from `channel[0]`.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps one byte for the terminating NUL, which the zeroed `address` already holds: with
    // a 108-byte `sun_path` the longest accepted path has 107 characters.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());

    // The address is filled in before the fork because the queues already have threads. Only the
    // calling thread exists in the child, so a lock another thread held, the allocator's for
    // instance, would stay locked there.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until _exit.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
        // On a stream socket the descriptor has to travel with at least one byte of ordinary data;
        // the byte's value is not looked at, but both sides check that exactly one was
        // transferred.
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // `CMSG_LEN` is the header plus the payload without trailing padding, while the buffer was
        // sized with `CMSG_SPACE`, which includes it: 20 against 24 bytes for one int on 64-bit
        // Linux.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        ::_exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    // The parent's copy of the child's end is closed by now, so a child that exits without sending
    // makes `recvmsg` return 0 instead of blocking, and `received` stays -1. A failed fork skips
    // the block with the same result.
    int received = -1;
    if (child > 0) {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // The kernel installs a new descriptor for the same connection here, so the child's exit
        // does not close it. The peer credentials were recorded at connect time and still name the
        // child.
        if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1) {
            if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        }
        // Reaps the child so that it does not stay behind as a zombie. Its exit status is not
        // used, since `received` already tells success from failure.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(channel[0]);
    return received;
}

/// Runs `job` on `executor` and waits for it.
template <class F>
bool runAndWait(Executor& executor, F job) {
    // The closure and this frame share the promise, so a job that runs after the wait gave up
    // still finds it alive. Call this from outside `executor`: on a serial queue's own thread the
    // job could not start before the wait ended.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    executor.post([job = std::move(job), done]() mutable {
        job();
        done->set_value();
    });
    return finished.wait_for(patience) == std::future_status::ready;
}

// The coroutine outlives the expression that spawns it, so it takes the connection, strings and
// promise by value and keeps them in its frame. `clock` is only referenced and has to outlive the
// call.
Task<void> callInto(std::shared_ptr<XPCConnection> connection, std::string method, std::string payload, Clock& clock,
                    std::shared_ptr<std::promise<XPCCallResult>> into) {
    Task<XPCCallResult> call = connection->call(std::move(method), std::move(payload), clock, patience);
    XPCCallResult result = co_await std::move(call);
    into->set_value(std::move(result));
}

Task<std::optional<std::string>> answerAsk(std::string request, std::shared_ptr<std::vector<std::string>> asks,
                                           std::shared_ptr<std::mutex> mutex) {
    {
        // The inner block releases the lock before the coroutine finishes. The request is kept as
        // raw text and decoded later on the test thread, and the answer is block whatever it says.
        std::lock_guard lock(*mutex);
        asks->push_back(std::move(request));
    }
    co_return xpc::encodePayload(AskResponse(NetworkVerdict::block));
}

TEST(EndpointServiceSocketTest, TheApplicationDeliversASnapshotReadsHealthAnswersAnAskAndReceivesActivity) {
    const TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string socketFolder = (folder.path() / "run").string();
    ASSERT_FALSE(XPCSocketPath::prepareFolder(socketFolder).has_value());
    const std::optional<std::string> socketPath =
        XPCSocketPath::path(socketFolder, IPCConstants::endpointMachServiceName);
    ASSERT_TRUE(socketPath);

    auto logSink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedSink(logSink);
    // The service's three queues and the client's are separate, so a call and its answer cross
    // threads. They are declared before the service, which therefore goes first even when an
    // ASSERT leaves the test early.
    SerialQueue main("e2e-main");
    SerialQueue connections("e2e-ipc");
    SerialQueue utility("e2e-flush");
    SerialQueue client("e2e-client");
    SystemClock clock;  // after the executors its timers post to, so it goes first

    // Set by the factory when the service opens its source and read by the test, hence atomic. The
    // service owns the source, so the pointer is good only until `service.reset()`.
    std::atomic<ScriptedEventSource*> opened{nullptr};
    auto verifier = std::make_shared<AcceptingVerifier>();
    auto service = std::make_unique<EndpointService>(EndpointService::Environment{
        clock, main, connections, utility, folder.path() / "state", socketFolder, verifier,
        [&opened]() -> EndpointSourceResult {
            auto source = std::make_unique<ScriptedEventSource>();
            // The launcher has to be among the running processes, because the launch sent below
            // names its process ID as the parent.
            source->running = {editor, launcher, blocker};
            opened = source.get();
            return source;
        },
        false, [] {}, {}});
    ASSERT_TRUE(runAndWait(main, [&service] { service->start(); }));

    // The application: answers every ask with block and collects activity.
    auto asks = std::make_shared<std::vector<std::string>>();
    auto asksMutex = std::make_shared<std::mutex>();
    auto activity = std::make_shared<std::promise<std::string>>();
    // A promise takes one value and throws on a second, so only the first batch is kept and later
    // ones are dropped.
    auto activityOnce = std::make_shared<std::once_flag>();
    XPCInterface exported;
    exported.onCall(std::string(AppXPCProtocol::Method::requestVerdict.name),
                    [asks, asksMutex](std::string request) { return answerAsk(std::move(request), asks, asksMutex); });
    exported.onMessage(std::string(AppXPCProtocol::Method::deliverActivityEvents.name),
                       [activity, activityOnce](std::string batch) {
                           std::call_once(*activityOnce, [&] { activity->set_value(std::move(batch)); });
                       });
    // Connecting from this process would bypass the verifier, and the connection would not become
    // the application's; the child gives it a foreign pid.
    const int fd = connectFromChild(*socketPath);
    ASSERT_GE(fd, 0);
    std::shared_ptr<XPCConnection> connection = XPCConnection::adopt(fd, client, std::move(exported));

    // Turns one asynchronous call into a blocking one: the coroutine runs on `client` while the
    // test thread waits for the promise. A missed wait is only recorded, and `get()` then blocks
    // until the result comes.
    auto call = [&](const XPCMethod& method, std::string payload) {
        auto into = std::make_shared<std::promise<XPCCallResult>>();
        std::future<XPCCallResult> reply = into->get_future();
        spawn(client, callInto(connection, std::string(method.name), std::move(payload), clock, into));
        EXPECT_EQ(reply.wait_for(patience + 1s), std::future_status::ready);
        return reply.get();
    };

    const XPCCallResult delivered = call(ExtensionXPCProtocol::Method::deliverSnapshot, makeEnvelope(3).encoded());
    ASSERT_EQ(delivered.status, XPCCallStatus::replied);
    EXPECT_EQ(xpc::decodeSnapshotVersion(delivered.payload.value_or("")), 3u);
    EXPECT_EQ(verifier->pids().size(), 1u) << "the client was checked once";

    const XPCCallResult health = call(ExtensionXPCProtocol::Method::reportHealth, "");
    ASSERT_TRUE(health.payload);
    // The 3 is the version just delivered: the running enforcer has taken it over, and it is not
    // merely stored in the cache.
    EXPECT_EQ(ExtensionHealth::decode(*health.payload), ExtensionHealth(3, ExtensionHealth::Client::running()));

    // The enforcer's loop has started on the opened source (read on its own thread).
    bool started = false;
    ASSERT_TRUE(runAndWait(main, [&] { started = opened.load() && opened.load()->started(); }));
    ASSERT_TRUE(started);
    ScriptedEventSource& source = *opened.load();

    // A launch by the launcher, whose policy asks: the application's block decides it.
    source.auth(1, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()), clock.now() + 30s);
    // The answer is given on another thread, so it is polled every 5 ms. The instant passed with
    // the event lies 30 s ahead, past the 10 s of polling, so it cannot run out while the loop
    // waits.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!source.answer(1) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    {
        std::lock_guard lock(*asksMutex);
        // Exactly one ask shows that the deny came by way of the application and that the launch
        // was not asked about twice.
        ASSERT_EQ(asks->size(), 1u);
        const AskRequest request = xpc::decodePayload<AskRequest>(asks->front());
        EXPECT_EQ(request.kind, AskKind::processLaunch);
        EXPECT_EQ(request.bundleIdentifier, "com.example.launcher");
        EXPECT_EQ(request.childDescription, "/usr/bin/unknown");
    }

    // The batch may have arrived already; the promise holds it until the future is taken.
    std::future<std::string> batchText = activity->get_future();
    ASSERT_EQ(batchText.wait_for(patience), std::future_status::ready) << "activity arrives after half a second";
    const ActivityBatch batch = JsonCodec<ActivityBatch>::decodeText(batchText.get(), JsonChannel::xpc);
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].outcome(), ActivityEvent::Outcome::blocked);

    // The client lets go first, then the service is destroyed on the queue it was started on.
    // Waiting for that keeps the queues, clock and folder alive until it is done, and only then
    // can the socket file be checked.
    connection->invalidate();
    ASSERT_TRUE(runAndWait(main, [&service] { service.reset(); }));
    EXPECT_FALSE(std::filesystem::exists(*socketPath)) << "the listener took its socket away";
}

/// Refuses every peer with a fixed reason.
class RefusingVerifier final : public XPCPeerVerifying {
public:
    XPCPeerOutcome verify(const XPCPeerCredentials&) override {
        // Counted so that tests can tell a refusal from a peer that was not checked at all.
        ++calls;
        return XPCPeerOutcome::reject("not the application");
    }
    std::atomic<int> calls{0};
};

/// The hub listening in a private folder, with real threads.
class PeerTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from this helper only, not from the test, and leaves `hub` null;
    // `TearDown` allows for that.
    void listen(std::shared_ptr<XPCPeerVerifying> verifier) {
        ASSERT_FALSE(XPCSocketPath::prepareFolder(socketFolder).has_value());
        hub = EndpointIPC::make(EndpointIPC::Environment{clock, connections, connections, folder.path() / "state",
                                                         socketFolder, std::move(verifier), false, [] {}});
        hub->startListening();
    }
    // Runs before the fixture's members are destroyed, so the hub stops while its queue and clock
    // still exist.
    void TearDown() override {
        if (hub) hub->stopListening();
        hub.reset();
    }
    std::string socketPath() const {
        return XPCSocketPath::path(socketFolder, IPCConstants::endpointMachServiceName).value_or("");
    }
    /// Calls the version method on `connection`.
    XPCCallResult askVersion(const std::shared_ptr<XPCConnection>& connection) {
        auto into = std::make_shared<std::promise<XPCCallResult>>();
        std::future<XPCCallResult> reply = into->get_future();
        spawn(client,
              callInto(connection, std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), "", clock, into));
        EXPECT_EQ(reply.wait_for(patience + 1s), std::future_status::ready);
        return reply.get();
    }

    // Members go in reverse order: the hub first, then the clock before the queues its timers post
    // to, then the folder, and the log sink last so that late lines still have somewhere to go.
    // `socketFolder` is built from `folder` and has to follow it.
    std::shared_ptr<CapturingLogSink> logSink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedSink{logSink};
    TemporaryFolder folder;
    std::string socketFolder = (folder.path() / "run").string();
    SerialQueue connections{"peer-ipc"};
    SerialQueue client{"peer-client"};
    SystemClock clock;
    std::shared_ptr<EndpointIPC> hub;
};

TEST_F(PeerTest, ARefusedPeerIsDroppedWithOneWarningLine) {
    auto refusing = std::make_shared<RefusingVerifier>();
    listen(refusing);
    const int fd = connectFromChild(socketPath());
    ASSERT_GE(fd, 0);
    // The connect itself succeeds, since the kernel completes it before the hub looks at the peer;
    // the refusal shows only in the call that gets no answer.
    const XPCCallResult result = askVersion(XPCConnection::adopt(fd, client, XPCInterface()));
    EXPECT_EQ(result.status, XPCCallStatus::noReply) << "closed unanswered";
    EXPECT_EQ(refusing->calls.load(), 1);
    EXPECT_EQ(hub->currentAppConnection(), nullptr);
    std::vector<std::string> warnings;
    for (const LogEntry& entry : logSink->entries())
        if (entry.level == LogLevel::warning && entry.category == LogCategory::ipc) warnings.push_back(entry.message);
    ASSERT_EQ(warnings.size(), 1u);
    // `rfind` with position 0 tests for a prefix. The pid between prefix and reason differs from
    // run to run, so the two ends are matched separately.
    EXPECT_EQ(warnings[0].rfind("Rejected XPC peer pid ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(": not the application"), std::string::npos) << warnings[0];
}

TEST_F(PeerTest, WithoutARequirementEveryPeerIsRefused) {
    // A build that is not an installed product binary has no team of its own to require.
    auto identities = std::make_shared<TableIdentitySource>();
    // The real verifier is built from an identity table without entries, so it finds no
    // requirement to hold a peer to and has to refuse instead of letting everyone in.
    listen(std::make_shared<XPCPeerVerifier>(XPCPeerVerifier::forMainApp(identities, std::make_shared<ProcReader>())));
    const int fd = connectFromChild(socketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(askVersion(XPCConnection::adopt(fd, client, XPCInterface())).status, XPCCallStatus::noReply);
    bool logged = false;
    for (const std::string& message : logSink->messages())
        logged = logged || message.find(": no code requirement available") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(PeerTest, ThisProcessIsServedUncheckedButNeverBecomesTheApplication) {
    auto refusing = std::make_shared<RefusingVerifier>();
    listen(refusing);
    // Connects directly, not through a child, so the hub sees its own pid. The verifier would
    // refuse if asked; a reply together with zero calls shows that it was skipped.
    auto connected = XPCConnection::connect(socketPath(), client, XPCInterface());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<XPCConnection>>(connected));
    const XPCCallResult result = askVersion(std::get<std::shared_ptr<XPCConnection>>(connected));
    ASSERT_EQ(result.status, XPCCallStatus::replied);
    // No snapshot was delivered to this hub, so the version is 0.
    EXPECT_EQ(xpc::decodeSnapshotVersion(result.payload.value_or("")), 0u);
    EXPECT_EQ(refusing->calls.load(), 0);
    EXPECT_EQ(hub->currentAppConnection(), nullptr);
}

}  // namespace
}  // namespace harrowmet::testing
