/*
 * Checks the provider's side of the link to the application: taking in snapshots, answering
 * version and health calls, choosing which application connection gets the asks, and wording its
 * log lines. Tests start a coroutine on a manual loop, run the loop until idle and then read the
 * reply, so nothing depends on real time or threads. Work that waits on time moves when the
 * virtual clock is advanced. The snapshot holder, state folder and captured log are shared through
 * the fixture and made anew for each test.
 */
#include "NetworkFilterKit/Service/ProviderIPC.h"

#include <gtest/gtest.h>

#include <chrono>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {
namespace provider_ipc_tests {

using namespace std::chrono_literals;
using namespace testing;

// The task is moved into the coroutine's frame, so the caller's copy may go away; `into` has to
// stay valid until the loop has finished the task.
Task<void> awaitInto(Task<std::uint64_t> task, std::optional<std::uint64_t>* into) { *into = co_await std::move(task); }

Task<void> callInto(XPCInterface::CallHandler handler, std::string payload, std::optional<std::optional<std::string>>* into) {
    *into = co_await handler(std::move(payload));
}

class ProviderIPCTest : public ::testing::Test {
protected:
    // Stops a test before it starts if there is no state folder, since the service is given that
    // path for its files.
    void SetUp() override { ASSERT_FALSE(state.path().empty()); }
    // Lets timed work left by a test come due while the clock, loop and service are still there.
    void TearDown() override { clock.advance(std::chrono::seconds(601), loop); }

    // Hands over one encoded envelope and returns the version the service reports. A delivery that
    // does not finish fails the test and yields the largest 64-bit value, which cannot be mistaken
    // for a version used here.
    std::uint64_t deliver(const std::string& data) {
        std::optional<std::uint64_t> reply;
        spawn(loop, awaitInto(ipc->receive(data), &reply));
        loop.runUntilIdle();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(~0ull);
    }

    /// Calls a method of the exported interface as a connection would.
    std::optional<std::string> call(std::string_view method, std::string payload = {}) {
        // Kept in a local because `handler` points into it; it has to live until the loop has run
        // the call.
        XPCInterface exported = ipc->exportedInterface();
        const auto* handler = exported.callHandler(method);
        EXPECT_NE(handler, nullptr);
        std::optional<std::optional<std::string>> reply;
        spawn(loop, callInto(*handler, std::move(payload), &reply));
        loop.runUntilIdle();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(std::nullopt);
    }

    // Filters by category, so tests can compare the complete list without being upset by lines
    // from other parts.
    std::vector<LogEntry> ipcLines() const {
        std::vector<LogEntry> lines;
        for (const auto& entry : log->entries())
            if (entry.category == LogCategory::ipc) lines.push_back(entry);
        return lines;
    }

    // Declaration order matters: members are destroyed in reverse, so the service goes first, and
    // the log, folder, loop and clock it was built with go after it.
    VirtualClock clock;
    ManualExecutor loop;
    TemporaryFolder state;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog{log};
    std::shared_ptr<SnapshotHolder> holder = std::make_shared<SnapshotHolder>(loop);
    std::shared_ptr<ProviderIPC> ipc = ProviderIPC::make(
        holder, ProviderIPC::Environment{clock, loop, loop, loop, state.path(), "", nullptr, std::nullopt});
};

TEST_F(ProviderIPCTest, AnOlderDeliveryIsRefusedWithTheVersionHeld) {
    EXPECT_EQ(deliver(makeEnvelope(7).encoded()), 7u);
    // Removes the line logged for version 7, leaving just what the refused delivery writes.
    log->clear();
    EXPECT_EQ(deliver(makeEnvelope(5).encoded()), 7u);
    EXPECT_EQ(ipcLines(), (std::vector<LogEntry>{{LogLevel::warning, LogCategory::ipc, "Ignored snapshot v5; still on v7"}}));
    EXPECT_EQ(ipc->latestEnvelope()->version(), 7u);
    // Reads the stored file through a separate cache object, showing that the refused version 5
    // did not overwrite version 7 on disk either.
    EXPECT_EQ(SnapshotCache(state.path() / SnapshotCache::fileName).load()->version(), 7u);
}

// A repeat is not treated as outdated: only a lower version is refused, so a sender that delivers
// 7 twice gets 7 both times.
TEST_F(ProviderIPCTest, TheSameVersionAgainIsReportedApplied) {
    EXPECT_EQ(deliver(makeEnvelope(7).encoded()), 7u);
    EXPECT_EQ(deliver(makeEnvelope(7).encoded()), 7u);
    EXPECT_EQ(ipcLines(), (std::vector<LogEntry>{{LogLevel::info, LogCategory::ipc, "Snapshot v7 applied"},
                                                 {LogLevel::info, LogCategory::ipc, "Snapshot v7 applied"}}));
}

TEST_F(ProviderIPCTest, UndecodableDataIsAnsweredWithTheVersionHeld) {
    // Nothing has been accepted yet, so the version held is 0; after version 3 is accepted, the
    // next bad payload is answered with 3.
    EXPECT_EQ(deliver("{\"settings\":"), 0u);
    EXPECT_EQ(deliver(makeEnvelope(3).encoded()), 3u);
    EXPECT_EQ(deliver("not json"), 3u);
    const auto lines = ipcLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (LogEntry{LogLevel::error, LogCategory::ipc, "Received undecodable snapshot envelope"}));
    // The line between these two belongs to the successful delivery of version 3.
    EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(ProviderIPCTest, TheExportedMethodsAnswerVersionAndHealth) {
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), xpc::encodeSnapshotVersion(0));
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::deliverSnapshot.name, makeEnvelope(9).encoded()),
              xpc::encodeSnapshotVersion(9));
    EXPECT_EQ(call(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), xpc::encodeSnapshotVersion(9));
    const auto health = call(ExtensionXPCProtocol::Method::reportHealth.name);
    ASSERT_TRUE(health);
    EXPECT_EQ(ExtensionHealth::decode(*health), ExtensionHealth(9, ExtensionHealth::Client::running()));

    // A connection that outlives the service gets version 0.
    XPCInterface orphan = ipc->exportedInterface();
    // Drops the fixture's reference while `orphan` is still held. The exported handlers must not
    // keep the service alive; the reply of 0 to a delivery of version 10 shows that it is gone and
    // that the call still completes.
    ipc.reset();
    std::optional<std::optional<std::string>> reply;
    spawn(loop, callInto(*orphan.callHandler(ExtensionXPCProtocol::Method::deliverSnapshot.name), makeEnvelope(10).encoded(),
                         &reply));
    loop.runUntilIdle();
    EXPECT_EQ(reply, std::optional<std::optional<std::string>>(xpc::encodeSnapshotVersion(0)));
}

TEST_F(ProviderIPCTest, TheNewestApplicationConnectionIsTheOneUsed) {
    auto first = std::make_shared<FakeAppLink>();
    auto second = std::make_shared<FakeAppLink>();
    // The returned identifier is what a later invalidation names, so that the end of one
    // connection cannot be taken for the end of another.
    const auto firstID = ipc->acceptAppConnection(first);
    const auto secondID = ipc->acceptAppConnection(second);
    EXPECT_FALSE(first->invalidated());  // replaced, not closed

    // The replaced connection ends late. This must not disturb the newer one, which stays
    // reachable and receives the ask.
    ipc->appConnectionInvalidated(firstID);
    EXPECT_TRUE(ipc->isAppReachable());
    ipc->ask(FlowClassifier::Classified{}, 15, [](std::optional<NetworkVerdict>) {});
    EXPECT_EQ(second->requests().size(), 1u);
    EXPECT_TRUE(first->requests().empty());

    ipc->appConnectionInvalidated(secondID);
    EXPECT_FALSE(ipc->isAppReachable());

    // The newest ending first hands the asks to the newest still open.
    auto third = std::make_shared<FakeAppLink>();
    auto fourth = std::make_shared<FakeAppLink>();
    const auto thirdID = ipc->acceptAppConnection(third);
    const auto fourthID = ipc->acceptAppConnection(fourth);
    // With the fourth gone the third takes over, so earlier connections have to be remembered
    // until they end themselves, not forgotten when replaced.
    ipc->appConnectionInvalidated(fourthID);
    ipc->ask(FlowClassifier::Classified{}, 15, [](std::optional<NetworkVerdict>) {});
    EXPECT_EQ(third->requests().size(), 1u);
    ipc->appConnectionInvalidated(thirdID);
    EXPECT_FALSE(ipc->isAppReachable());
}

TEST_F(ProviderIPCTest, StopListeningInvalidatesTheApplicationAndAsksAnswerAtOnceOffThread) {
    auto app = std::make_shared<FakeAppLink>();
    ipc->acceptAppConnection(app);
    ipc->stopListening();
    EXPECT_TRUE(app->invalidated());
    EXPECT_FALSE(ipc->isAppReachable());

    int calls = 0;
    // Starts with a verdict so that the empty value at the end proves the callback stored its
    // answer; an empty start would pass even if nothing were written.
    std::optional<NetworkVerdict> answer = NetworkVerdict::allow;
    ipc->ask(FlowClassifier::Classified{}, 15, [&](std::optional<NetworkVerdict> verdict) {
        ++calls;
        answer = verdict;
    });
    EXPECT_EQ(calls, 0);  // never on the asking thread
    // The answer was queued on the manual loop, which runs work only when told to, hence zero
    // calls before this line and one after it.
    loop.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer);
}

TEST_F(ProviderIPCTest, AFlowWithoutProcessAsksWithoutIdentifiersAndIsRecordedAsUnknown) {
    auto app = std::make_shared<FakeAppLink>();
    ipc->acceptAppConnection(app);
    // Left without a process, so the request has no identifiers to send and the recorded event
    // must fall back to a fixed subject.
    FlowClassifier::Classified classified;
    classified.request.remotePort = 80;
    ipc->ask(classified, 15, [](std::optional<NetworkVerdict>) {});
    ASSERT_EQ(app->requests().size(), 1u);
    EXPECT_FALSE(app->requests()[0].bundleIdentifier);
    EXPECT_FALSE(app->requests()[0].teamIdentifier);
    EXPECT_EQ(app->requests()[0].kind, AskKind::network);

    ipc->recordActivity(classified, std::nullopt, nullptr,
                        NetworkDecision{NetworkVerdict::block, PolicySource::global,
                                        NetworkDecisionReason::modeDefault(NetworkMode::blockAll), std::nullopt});
    // Recorded activity reaches the application after a delay, so virtual time has to move before
    // the events are read.
    clock.advance(500ms, loop);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subjectIdentifier(), "unknown");
    // No host is known for this flow; the port set above is not enough to name a target.
    EXPECT_EQ(events[0].target(), "?");
    EXPECT_EQ(events[0].outcome(), ActivityEvent::Outcome::blocked);
}

// The signing identifier wins when there is one, and otherwise the path is used. A path of just
// `/` names no program, so it counts as unknown, the same as having no process at all.
TEST_F(ProviderIPCTest, SubjectOfAProcess) {
    EXPECT_EQ(ProviderIPC::subject(std::nullopt), "unknown");
    EXPECT_EQ(ProviderIPC::subject(ProcessTable::identity({1, 1, "/usr/bin/x", std::string("com.x"), std::nullopt})), "com.x");
    EXPECT_EQ(ProviderIPC::subject(ProcessTable::identity({1, 1, "/", std::nullopt, std::nullopt})), "unknown");
    EXPECT_EQ(ProviderIPC::subject(ProcessTable::identity({1, 1, "/usr/bin/x", std::nullopt, std::nullopt})), "/usr/bin/x");
}

TEST(ProviderListenerLinesTest, EachListenerEventHasItsLine) {
    using Event = ResilientXPCListener::Event;
    // Of these rows only the one for an endpoint still unregistered carries the name in its text;
    // the others must come out the same whatever name is passed.
    const std::string name = "group.com.qemtor.harrowmet.network";
    const std::pair<Event, std::pair<LogLevel, std::string>> rows[] = {
        {Event::registered(), {LogLevel::info, "XPC listener registration verified"}},
        {Event::reregistering(2), {LogLevel::notice, "XPC endpoint not registered; re-registering (attempt 2)"}},
        {Event::stillUnregistered(6),
         {LogLevel::error, "XPC endpoint group.com.qemtor.harrowmet.network still not registered (attempt 6); the app "
                           "cannot reach this extension"}},
        {Event::relaunching(),
         {LogLevel::fault, "XPC endpoint could not be registered (upgrade race); relaunching the extension"}},
        {Event::relaunchSuppressed(), {LogLevel::error, "XPC endpoint still not registered; relaunch suppressed (cooldown)"}},
    };
    // Compares level and text together as a pair, so a line logged at the wrong severity fails as
    // surely as wrong wording. The attempt numbers 2 and 6 must appear in the text as given.
    for (const auto& [event, line] : rows) EXPECT_EQ(ProviderIPC::listenerEventLine(event, name), line);
}

}  // namespace provider_ipc_tests
}  // namespace harrowmet
