/*
 * Checks how AppXPCReceiver answers verdict requests and passes on activity data, calling it
 * directly with no socket in between. Each request goes in with a callback that records its
 * replies, and the tests run the main executor and virtual clock by hand to decide when a
 * handler's task starts and finishes. The rule under test is one reply per request: with no
 * handler, with unreadable data, after a delay, or when the receiver is destroyed first. The last
 * test leaves virtual time alone and races a real thread against handler installation.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Platform/Concurrency/Sleep.h"
#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "EnforcementTestSupport.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

AskRequest networkAsk() {
    return AskRequest(std::string("com.example.app"), std::string("TEAM1"), std::string("example.com"), std::nullopt,
                      443, NetworkProtocol::tcp, NetworkDirection::outbound, AskKind::network, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Keeps each reply in arrival order, so a test can tell no reply from a reply without data: the
// first leaves the vector empty, the second adds a nullopt.
struct Replies {
    std::vector<XPCReplyData> received;
    // The callback holds a pointer to this object, so the object must stay alive and in place
    // until the last reply has come.
    std::function<void(XPCReplyData)> function() {
        return [this](XPCReplyData data) { received.push_back(std::move(data)); };
    }
};

// The response is taken by value, so it is fixed when the handler runs and not when the sleep
// ends. The clock is a reference and must outlive the task.
Task<std::optional<AskResponse>> answerAfter(Clock& clock, Duration delay, std::optional<AskResponse> response) {
    co_await sleepFor(clock, delay);
    co_return response;
}

Task<std::optional<AskResponse>> noAnswer() { co_return std::nullopt; }

TEST(AppXPCReceiver, AsksAreAnsweredExactlyOnceOnEveryPath) {
    testing::Pump pump;
    auto receiver = std::make_shared<AppXPCReceiver>(pump.main);
    const std::string request = xpc::encodePayload(networkAsk());

    // No handler: answered with no data before the call returns.
    Replies early;
    receiver->requestVerdict(request, early.function());
    ASSERT_EQ(early.received.size(), 1u);
    EXPECT_EQ(early.received[0], std::nullopt);

    // The handler captures both variables by reference, so changing answer later alters what the
    // next ask gets without installing a new handler.
    std::vector<AskRequest> seen;
    std::optional<AskResponse> answer;
    receiver->setAskHandler([&](AskRequest r) {
        seen.push_back(r);
        return answerAfter(pump.clock, 5s, answer);
    });

    Replies garbled;
    receiver->requestVerdict("{not json", garbled.function());
    ASSERT_EQ(garbled.received.size(), 1u);
    EXPECT_EQ(garbled.received[0], std::nullopt);

    Replies none;
    receiver->requestVerdict(request, none.function());
    EXPECT_TRUE(none.received.empty());  // the handler runs in a task of its own
    pump.clock.advance(5s, pump.main);
    ASSERT_EQ(none.received.size(), 1u);
    EXPECT_EQ(none.received[0], std::nullopt);

    // Must be set before the next request, because the handler copies it when its task runs.
    answer = AskResponse(NetworkVerdict::allow);
    Replies slow;
    receiver->requestVerdict(request, slow.function());
    pump.clock.advance(4s, pump.main);
    EXPECT_TRUE(slow.received.empty());
    pump.clock.advance(1s, pump.main);
    // 4 s gives nothing and the fifth second brings the reply; these 30 s more would expose a
    // second one.
    pump.clock.advance(30s, pump.main);
    ASSERT_EQ(slow.received.size(), 1u);
    ASSERT_TRUE(slow.received[0]);
    EXPECT_EQ(xpc::decodePayload<AskResponse>(*slow.received[0]).verdict, NetworkVerdict::allow);
    // Four requests were made, but the one without a handler and the garbled one never reached it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], networkAsk());
}

TEST(AppXPCReceiver, AskStillWaitingWhenTheReceiverGoesIsAnsweredWithNoData) {
    testing::Pump pump;
    auto receiver = std::make_shared<AppXPCReceiver>(pump.main);
    receiver->setAskHandler([&](AskRequest) { return answerAfter(pump.clock, 60s, AskResponse(NetworkVerdict::allow)); });
    Replies replies;
    receiver->requestVerdict(xpc::encodePayload(networkAsk()), replies.function());
    // Lets the handler start and suspend in its 60 s sleep. The clock is never advanced, so the
    // reply below can't be the handler's own answer.
    pump.main.runUntilIdle();
    receiver.reset();
    // Runs whatever the destruction queued on the main executor, so the count below covers replies
    // sent from there too.
    pump.main.runUntilIdle();
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received[0], std::nullopt);
}

TEST(AppXPCReceiver, ActivityGoesUnchangedToTheHandlerOrIsDroppedWithADebugLine) {
    testing::Pump pump;
    testing::CapturedLog log;
    AppXPCReceiver receiver(pump.main);
    receiver.deliverActivityEvents("{}");
    receiver.deliverActivityEvents("{}");
    int dropped = 0;
    for (const auto& e : log.entries())
        if (e.level == LogLevel::debug && e.category == LogCategory::ipc &&
            e.message == "Activity events received before pipeline is installed; dropped")
            ++dropped;
    EXPECT_EQ(dropped, 2);

    std::vector<std::string> received;
    receiver.setActivityHandler([&](const std::string& data) { received.push_back(data); });
    // The byte 0xff is never valid in UTF-8, so a receiver that parsed or re-encoded the data
    // could not pass this on unchanged.
    receiver.deliverActivityEvents("not json \xff");
    EXPECT_EQ(received, std::vector<std::string>{"not json \xff"});
}

TEST(AppXPCReceiver, HandlersInstalledWhileCallsArriveAreSeenWhole) {
    // Calls from a connection thread race with the installation; every reply comes exactly once.
    testing::Pump pump;
    auto receiver = std::make_shared<AppXPCReceiver>(pump.main);
    // Atomic because a reply may come on the calling thread, when no handler is installed, or
    // later from the main executor.
    std::atomic<int> replies{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    const std::string request = xpc::encodePayload(networkAsk());
    std::thread caller([&] {
        while (!stop) {
            ++calls;
            receiver->requestVerdict(request, [&](XPCReplyData) { ++replies; });
            receiver->deliverActivityEvents("{}");
        }
    });
    std::atomic<int> activity{0};
    for (int i = 0; i < 200; ++i) {
        // Both handlers are set in one call and then cleared in one call, 200 times, so the
        // calling thread meets both states.
        receiver->setHandlers([](AskRequest) { return noAnswer(); },
                              [&](const std::string&) { ++activity; });
        receiver->setHandlers({}, {});
    }
    stop = true;
    // Joining first fixes the number of calls; only then can running the main executor finish
    // every ask still queued. Comparing earlier would miss those replies.
    caller.join();
    pump.main.runUntilIdle();
    EXPECT_EQ(replies.load(), calls.load());
}

}  // namespace
}  // namespace harrowmet
