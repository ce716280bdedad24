// The inbox between the source's thread and the enforcer's queue, with real threads (meant for TSan too).

#include <future>
#include <thread>

#include "EnforcerTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet::testing {
namespace {


TEST(EnforcerThreads, EventsPushedFromTheSourceThreadAreEachAnsweredOnce) {
    CountingSource source;
    SystemClock clock;
    SerialQueue queue("enforcer-test");
    std::unique_ptr<EndpointEnforcer> enforcer;
    std::promise<void> made;
    // The enforcer is created, updated, started and later destroyed on its own queue, while the
    // test thread only waits for each step.
    queue.post([&] {
        enforcer = std::make_unique<EndpointEnforcer>(source, queue, clock, nullptr, nullptr, nullptr,
                                                      EndpointEnforcer::Options{500, 64});
        enforcer->update(makeEnvelope(1));
        spawn(queue, enforcer->run());
        made.set_value();
    });
    made.get_future().wait();
    // push() reads the handler without a lock, so the producer must not start before the
    // subscription.
    ASSERT_TRUE(source.waitForStream());

    constexpr std::uint64_t count = 20'000;
    std::thread producer([&] {
        const Instant deadline = clock.now() + 60s;
        for (std::uint64_t id = 1; id <= count; ++id) {
            // A delete under "/blocked" meets a deny rule, so no event depends on an application's
            // reply.
            source.push(EndpointMessage{EndpointMessage::Auth{id, deleteOf(editor, "/blocked/x"), deadline}});
            // Forks mix in messages that need no answer: 2,857 of them, none included in the
            // awaited count.
            if (id % 7 == 0) {
                source.push(EndpointMessage{EndpointMessage::Notify{
                    EndpointNotification{EndpointNotification::Fork{editor.processID(), 5000}}}});
            }
        }
    });
    producer.join();
    EXPECT_TRUE(source.waitForAnswers(count));
    EXPECT_EQ(source.repeated(), 0u);

    std::promise<void> gone;
    queue.post([&] {
        // Read on the queue that owns the enforcer. The last message pushed is event 20,000 and
        // not a fork, as 20,000 % 7 is 1, so nothing trails the final answer.
        EXPECT_EQ(enforcer->waitingMessages(), 0u);
        enforcer.reset();
        gone.set_value();
    });
    gone.get_future().wait();
}

}  // namespace
}  // namespace harrowmet::testing
