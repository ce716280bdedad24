/*
 * Exercises the service's link to the application: snapshots coming in, questions and activity
 * going out. The snapshot tests deliver envelopes with and without a running enforcer and compare
 * the replied version with the cache file and the enforcer. The connection tests spawn an ask,
 * drain the executor until the question shows up on a fake link, then reply and drain again.
 * Timeouts and the activity batch follow the virtual clock, so a test has to advance it to see
 * them. One test follows a launch from the event source to the application and back.
 */
#include "ServiceTestSupport.h"

#include <sys/stat.h>

#include "Platform/Concurrency/Timeout.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet::testing {
namespace {

// Used to tell whether the cache file was written again: a store that replaces the file gives it a
// new inode. A file that cannot be examined yields 0.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class SnapshotDeliveryTest : public ServiceTest {
protected:
    std::filesystem::path cacheFile() const { return state.path() / SnapshotCache::fileName; }
};

TEST_F(SnapshotDeliveryTest, BeforeTheEnforcerOnlyANewerEnvelopeIsWrittenAndTheCachedVersionReplied) {
    // The scripted setup attempt fails, so start() leaves the service without an enforcer and the
    // cache alone decides the reply.
    script->attempts = {EndpointSetupError::of(EndpointSetupError::Kind::internal, "busy")};
    start();
    EXPECT_EQ(deliver(makeEnvelope(3)), 3u);
    EXPECT_EQ(cachedVersion(), 3u);
    const ino_t written = inodeOf(cacheFile());

    // The reply is the version held, not the one sent: delivering 2 while 3 is cached returns 3.
    EXPECT_EQ(deliver(makeEnvelope(3)), 3u) << "the same version again";
    EXPECT_EQ(deliver(makeEnvelope(2)), 3u) << "an older one";
    EXPECT_EQ(inodeOf(cacheFile()), written) << "neither was written";
    // Two kinds of unreadable payload: valid JSON of the wrong shape, and bytes that are not
    // UTF-8. Both get 0, not the cached 3, and leave the cache alone.
    EXPECT_EQ(deliver("{\"not\": \"an envelope\"}"), 0u);
    EXPECT_EQ(deliver("\xff garbage"), 0u);
    EXPECT_EQ(cachedVersion(), 3u);
    // Stays 0 because the envelope is only cached; no enforcer has applied it.
    EXPECT_EQ(version(), 0u);
    for (const auto& message : logSink->messages()) EXPECT_EQ(message.find("snapshot"), std::string::npos) << message;
}

TEST_F(SnapshotDeliveryTest, AnUnwritableCacheRepliesWhatCanBeLoaded) {
    script->attempts = {EndpointSetupError::of(EndpointSetupError::Kind::internal, "busy")};
    start();
    // The cache's folder is taken by a plain file: nothing can be stored or loaded.
    std::filesystem::remove_all(state.path());
    { std::FILE* file = std::fopen(state.path().c_str(), "w"); ASSERT_NE(file, nullptr); std::fclose(file); }
    // The envelope itself is valid, but the reply tells what can be loaded after the attempt to
    // store it, so the sender does not take version 4 for kept.
    EXPECT_EQ(deliver(makeEnvelope(4)), 0u);
    std::filesystem::remove(state.path());
}

TEST_F(SnapshotDeliveryTest, WithTheEnforcerTheEnforcersVersionIsReplied) {
    start();
    ASSERT_NE(service->enforcer(), nullptr);
    // Accepting a newer envelope updates the enforcer and the cache together, so all three
    // versions agree.
    EXPECT_EQ(deliver(makeEnvelope(7)), 7u);
    EXPECT_EQ(service->enforcer()->currentVersion(), 7u);
    EXPECT_EQ(cachedVersion(), 7u);
    EXPECT_EQ(messages(LogLevel::info), std::vector<std::string>{"Endpoint snapshot v7 applied"});

    EXPECT_EQ(deliver(makeEnvelope(6)), 7u);
    EXPECT_EQ(messages(LogLevel::warning), std::vector<std::string>{"Ignored endpoint snapshot v6; still on v7"});
    EXPECT_EQ(cachedVersion(), 7u) << "the cache keeps the newer one";

    // An older envelope still reaches a cache that holds an even older one.
    SnapshotCache(cacheFile()).clear();
    // Each side compares with its own version: 6 is below the enforcer's 7 and is ignored there,
    // but above the stored 5 and so replaces the file.
    ASSERT_TRUE(SnapshotCache(cacheFile()).store(makeEnvelope(5)));
    EXPECT_EQ(deliver(makeEnvelope(6)), 7u);
    EXPECT_EQ(cachedVersion(), 6u);
    EXPECT_EQ(deliver("[]"), 0u);
    EXPECT_EQ(version(), 7u);
    EXPECT_EQ(health(), ExtensionHealth(7, ExtensionHealth::Client::running()));
}

TEST_F(SnapshotDeliveryTest, ExportedCallsAfterTheHubIsGoneAnswerZeroOrNoData) {
    makeService();
    // Taken out before the service is destroyed, so its handlers outlive the hub and have to
    // notice that it is gone.
    XPCInterface exported = service->ipc()->exportedInterface();
    service.reset();
    auto call = [&](const XPCMethod& method, std::string payload) {
        const auto* handler = exported.callHandler(method.name);
        EXPECT_NE(handler, nullptr);
        // run() gives an empty outer optional when the call never completes. The marker text keeps
        // that case apart from a completed call that returned no data.
        return run((*handler)(std::move(payload))).value_or(std::string("unanswered"));
    };
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::deliverSnapshot, makeEnvelope(2).encoded()), xpc::encodeSnapshotVersion(0));
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::currentSnapshotVersion, ""), xpc::encodeSnapshotVersion(0));
    // The version calls can express "nothing" as an encoded 0; a health report has no such value,
    // so it returns no data.
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::reportHealth, ""), std::nullopt);
}

// ---- The application connection ----

class AppConnectionTest : public ServiceTest {
protected:
    // Only makes the service and does not start it: asks and connections work on the hub alone,
    // without an enforcer or a snapshot.
    void SetUp() override { makeService(); }
    EndpointIPC& hub() { return *service->ipc(); }
    std::optional<NetworkVerdict> askAndAnswer(FakeAppLink& link, std::optional<NetworkVerdict> answer) {
        // The outer optional is empty while the ask is open, the inner one when it ended without a
        // verdict. Shared ownership lets the spawned coroutine store its result even after this
        // function has returned.
        auto result = std::make_shared<std::optional<std::optional<NetworkVerdict>>>();
        spawn(executor, keepResult(hub().askExec(launcher, launcherApp), result));
        executor.runUntilIdle();
        EXPECT_FALSE(*result) << "waits for the application";
        // Answers the newest ask, since the link may hold earlier ones. With no answer given the
        // ask stays open, and the function returns the verdict ask as a marker for that.
        if (answer) link.answer(link.asks.size() - 1, *answer);
        executor.runUntilIdle();
        return result->value_or(NetworkVerdict::ask);
    }
};

TEST_F(AppConnectionTest, ANewConnectionReplacesThePreviousOneAndOnlyItsOwnEndClearsIt) {
    auto first = std::make_shared<FakeAppLink>();
    auto second = std::make_shared<FakeAppLink>();
    // The returned number identifies the connection when it ends, so a late end of an old one can
    // be told from the end of the current one.
    const std::uint64_t a = hub().acceptAppConnection(first);
    EXPECT_EQ(askAndAnswer(*first, NetworkVerdict::allow), NetworkVerdict::allow);
    const std::uint64_t b = hub().acceptAppConnection(second);
    EXPECT_EQ(hub().currentAppConnection(), second);

    EXPECT_EQ(askAndAnswer(*second, NetworkVerdict::block), NetworkVerdict::block);
    EXPECT_EQ(first->asks.size(), 1u) << "asks go to the newest connection";
    hub().appConnectionInvalidated(a);
    EXPECT_EQ(hub().currentAppConnection(), second) << "the end of the replaced connection changes nothing";
    // The first connection has already ended, so nothing is left to fall back to. Further down the
    // third is still open when the fourth ends.
    hub().appConnectionInvalidated(b);
    EXPECT_EQ(hub().currentAppConnection(), nullptr);

    // When the newest ends first, the newest still open takes over (the owner's other session).
    auto third = std::make_shared<FakeAppLink>();
    auto fourth = std::make_shared<FakeAppLink>();
    const std::uint64_t c = hub().acceptAppConnection(third);
    const std::uint64_t d = hub().acceptAppConnection(fourth);
    hub().appConnectionInvalidated(d);
    EXPECT_EQ(hub().currentAppConnection(), third);
    hub().appConnectionInvalidated(c);
    const auto unconnected = run(hub().askExec(launcher, launcherApp));
    ASSERT_TRUE(unconnected) << "no connection: answered at once";
    EXPECT_EQ(*unconnected, std::nullopt) << "without a verdict";
}

TEST_F(AppConnectionTest, AsksCarryTheirRequestAndReadTheReply) {
    auto link = std::make_shared<FakeAppLink>();
    hub().acceptAppConnection(link);

    // A launch without a parent application; a child without a bundle is described by its path.
    const ProcessIdentity child = proc(901, "/usr/bin/child");
    auto launch = std::make_shared<std::optional<std::optional<NetworkVerdict>>>();
    spawn(executor, keepResult(hub().askExec(child, std::nullopt), launch));
    executor.runUntilIdle();
    ASSERT_EQ(link->asks.size(), 1u);
    const AskRequest launchRequest = link->askRequest(0);
    // With no parent application the identifier and team stay empty, and the child's path is all
    // that describes the launch.
    EXPECT_EQ(launchRequest, AskRequest(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        NetworkProtocol::any, NetworkDirection::any, AskKind::processLaunch,
                                        std::string("/usr/bin/child"), std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
    // An absent field is left out of the encoded request altogether, not written as null.
    EXPECT_EQ(link->asks[0].request.find("bundleIdentifier"), std::string::npos);
    link->answer(0, NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(*launch, std::optional<std::optional<NetworkVerdict>>(NetworkVerdict::allow));

    // The team comes from the parent application; the editor process has none of its own here.
    EXPECT_EQ(EndpointIPC::execAskRequest(editor, AppIdentity("com.example.parent", std::string("TEAM1")))
                  .teamIdentifier,
              "TEAM1");
    // A child with a bundle is described by its identifier instead of its path,
    // "/usr/lib/editor/editor".
    EXPECT_EQ(EndpointIPC::execAskRequest(editor, launcherApp).childDescription, "com.example.editor");

    // A file access without a governing application names the process's code and path.
    const ProcessIdentity signedTool(610, 1, FilePath("/opt/tool/bin/tool"), std::nullopt, std::string("org.tool"),
                                     std::string("TEAM2"), false, CodeIdentity::unknown, std::nullopt, std::nullopt,
                                     std::nullopt);
    const FileAskRequest file{signedTool, std::nullopt, FilePath("/secret/a.txt"), FilePath("/secret"), true,
                              FileOperationSet::read | FileOperationSet::modify};
    // The expected request lists the rule's path "/secret" and its subpaths flag before the file
    // "/secret/a.txt", the reverse of the order in FileAskRequest. The signing identifier stands
    // in for the missing bundle identifier.
    EXPECT_EQ(EndpointIPC::fileAskRequest(file),
              AskRequest(std::string("org.tool"), std::string("TEAM2"), std::nullopt, std::nullopt, std::nullopt,
                         NetworkProtocol::any, NetworkDirection::any, AskKind::fileAccess,
                         std::string("/opt/tool/bin/tool"), std::string("/secret"), true, std::string("/secret/a.txt"),
                         FileOperationSet::read | FileOperationSet::modify));
    // A program seen for the first time, with neither: known by its path, as the enforcer knows it.
    const ProcessIdentity unsignedTool(611, 1, FilePath("/home/al/bin/mytool"), std::nullopt, std::nullopt, std::nullopt,
                                       false, CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt);
    const AskRequest unsignedRequest =
        EndpointIPC::fileAskRequest(FileAskRequest{unsignedTool, std::nullopt, FilePath("/secret/a.txt"), FilePath("/secret"),
                                                   true, FileOperationSet::read});
    // Without a bundle or signing identifier the path fills the identifier field as well as the
    // description, so the request never lacks a subject.
    EXPECT_EQ(unsignedRequest.bundleIdentifier, "/home/al/bin/mytool");
    EXPECT_EQ(unsignedRequest.teamIdentifier, std::nullopt);
    EXPECT_EQ(unsignedRequest.childDescription, "/home/al/bin/mytool");
    FileAskRequest governed = file;
    // The governing application replaces the process as the subject, and the process's path is
    // then no longer sent as a description.
    governed.governingApp = editorApp;
    const AskRequest governedRequest = EndpointIPC::fileAskRequest(governed);
    EXPECT_EQ(governedRequest.bundleIdentifier, "com.example.editor");
    EXPECT_EQ(governedRequest.teamIdentifier, "TEAM2") << "the process's team when the application has none";
    EXPECT_EQ(governedRequest.childDescription, std::nullopt);
}

TEST_F(AppConnectionTest, MissingOrUnreadableRepliesAndCancelledWaitsGiveNoVerdict) {
    auto link = std::make_shared<FakeAppLink>();
    hub().acceptAppConnection(link);
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    // The first three replies end without a verdict. "ask" is a valid verdict value, so the hub
    // hands it on unchanged and leaves its meaning to the caller.
    const std::vector<Case> cases = {{"no data", std::nullopt},
                                     {"not JSON", std::string("nope")},
                                     {"unknown verdict", std::string("{\"verdict\":\"maybe\"}")},
                                     {"ask passes through", std::string("{\"verdict\":\"ask\"}")}};
    for (const Case& c : cases) {
        auto result = std::make_shared<std::optional<std::optional<NetworkVerdict>>>();
        spawn(executor, keepResult(hub().askExec(launcher, launcherApp), result));
        executor.runUntilIdle();
        // Resolves the raw reply text, because link->answer() takes a verdict and could not
        // produce these malformed replies.
        link->asks.back().reply.resolve(c.reply);
        executor.runUntilIdle();
        ASSERT_TRUE(*result) << c.name;
        EXPECT_EQ(**result, std::string(c.name) == "ask passes through" ? std::optional(NetworkVerdict::ask)
                                                                        : std::nullopt)
            << c.name;
    }

    // The enforcer's budget ends the wait by cancelling it; the late reply is ignored.
    auto bounded = std::make_shared<std::optional<TimeoutResult<std::optional<NetworkVerdict>>>>();
    spawn(executor, keepResult(withTimeout(clock, std::chrono::seconds(5), hub().askExec(launcher, launcherApp)), bounded));
    executor.runUntilIdle();
    // Exactly the limit: the timeout is due at 5 s, not after it.
    clock.advance(std::chrono::seconds(5), executor);
    ASSERT_TRUE(*bounded);
    // The wait has finished, but its timeout result is empty, which differs from an ask that ended
    // without a verdict.
    EXPECT_FALSE(**bounded);
    // This reply goes to an ask whose waiter was cancelled; draining the executor afterwards runs
    // whatever it might have resumed.
    link->answer(link->asks.size() - 1, NetworkVerdict::allow);
    executor.runUntilIdle();
}

TEST_F(AppConnectionTest, APathThatIsNotUtf8IsAskedWithReplacementCharacters) {
    auto link = std::make_shared<FakeAppLink>();
    hub().acceptAppConnection(link);
    auto result = std::make_shared<std::optional<std::optional<NetworkVerdict>>>();
    spawn(executor, keepResult(hub().askExec(proc(902, "/tmp/bad\xff" "name"), std::nullopt), result));
    executor.runUntilIdle();
    ASSERT_EQ(link->asks.size(), 1u);
    // A lone 0xFF byte is not valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD. The rest of
    // the path is kept, and the launch is still asked about.
    EXPECT_EQ(link->askRequest(0).childDescription, "/tmp/bad\xef\xbf\xbd" "name");
    link->answer(0, NetworkVerdict::block);
    executor.runUntilIdle();
    EXPECT_EQ(*result, std::optional<std::optional<NetworkVerdict>>(NetworkVerdict::block));
}

// ---- Through the enforcer ----

TEST_F(ServiceTest, TheEnforcersLaunchAskIsAnsweredByTheConnectedApplication) {
    script->running = {editor, launcher, blocker};
    // Stored before start(), so the enforcer begins with a policy in which the launcher's child
    // processes are asked about.
    ASSERT_TRUE(SnapshotCache(state.path() / SnapshotCache::fileName).store(makeEnvelope(1)));
    start();
    auto link = std::make_shared<FakeAppLink>();
    service->ipc()->acceptAppConnection(link);
    // The source is opened during start(), so this reference can be taken only afterwards.
    ScriptedEventSource& source = *script->opened;

    // The parent pid 200 leads to the launcher's policy. The 30 s deadline and the default 15 s
    // ask timeout both leave room for the reply that comes after 3 s.
    source.auth(1, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()), clock.now() + std::chrono::seconds(30));
    executor.runUntilIdle();
    ASSERT_EQ(link->asks.size(), 1u);
    // The request names the launching application, not the unknown child.
    EXPECT_EQ(link->askRequest(0).bundleIdentifier, "com.example.launcher");
    EXPECT_FALSE(source.answer(1));
    clock.advance(std::chrono::seconds(3), executor);
    link->answer(0, NetworkVerdict::block);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answerCount(1), 1u);

    // Its activity reaches the application in one batch half a second after the first event.
    clock.advance(std::chrono::milliseconds(500), executor);
    ASSERT_EQ(link->batches.size(), 1u);
    const ActivityBatch batch = link->batch(0);
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].outcome(), ActivityEvent::Outcome::blocked);
}

// ---- Activity ----

TEST_F(ServiceTest, ActivityIsSentOncePerHalfSecondAndLostWithoutAConnection) {
    makeService();
    EndpointIPC& hub = *service->ipc();
    // The pid is also part of the path, so record(1) twice stands for a repeated launch and
    // record(2) for a different one.
    const auto record = [](std::int32_t pid) {
        return EndpointActivityRecord{EndpointActivityRecord::Exec{proc(pid, "/usr/bin/child" + std::to_string(pid)),
                                                                   std::nullopt, EndpointVerdict::allow(),
                                                                   PolicySource::global, Lineage{}}};
    };

    hub.enqueueActivity(record(1));
    // The first event opens a batch and starts its single timer.
    EXPECT_EQ(clock.pendingTimers(), 1u);
    hub.enqueueActivity(record(1));
    hub.enqueueActivity(record(2));
    EXPECT_EQ(clock.pendingTimers(), 1u) << "events joining the open batch schedule nothing";
    clock.advance(std::chrono::milliseconds(500), executor);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "drained and lost: nobody is connected";

    auto link = std::make_shared<FakeAppLink>();
    hub.acceptAppConnection(link);
    hub.enqueueActivity(record(3));
    // The half second runs from the first event. Record 4 joins at 499 ms without restarting it,
    // and both leave together 1 ms later.
    clock.advance(std::chrono::milliseconds(499), executor);
    EXPECT_TRUE(link->batches.empty());
    hub.enqueueActivity(record(4));
    clock.advance(std::chrono::milliseconds(1), executor);
    ASSERT_EQ(link->batches.size(), 1u);
    const ActivityBatch batch = link->batch(0);
    ASSERT_EQ(batch.events.size(), 2u) << "the events lost earlier are not sent later";
    // Events lost for want of a connection are not reported to the next one as dropped.
    EXPECT_EQ(batch.droppedCount, 0);
    // Sending the batch leaves no timer running; the next one would start with the next event.
    clock.advance(std::chrono::seconds(5), executor);
    EXPECT_EQ(link->batches.size(), 1u) << "nothing buffered, nothing sent";
}

}  // namespace
}  // namespace harrowmet::testing
