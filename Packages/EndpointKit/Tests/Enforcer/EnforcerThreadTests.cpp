// The inbox between the source's thread and the enforcer's queue, with real threads (meant for TSan too).

#include <condition_variable>
#include <future>
#include <thread>
#include <unordered_set>

#include "EnforcerTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet::testing {
namespace {

/// Counts answers and lets the test wait for a number of them, with a generous bound.
class CountingSource final : public EndpointEventSource {
public:
    void messages(MessageHandler onMessage, FinishHandler onFinished) override {
        std::lock_guard lock(mutex_);
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
        changed_.notify_all();
    }
    void respond(std::uint64_t id, const EndpointVerdict&) override {
        std::lock_guard lock(mutex_);
        if (!answered_.insert(id).second) ++repeated_;
        changed_.notify_all();
    }
    std::vector<ProcessIdentity> runningProcesses() override { return {editor}; }
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t) override { return std::nullopt; }
    bool mute(const std::vector<FilePath>&) override { return true; }

    bool waitForStream() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [this] { return static_cast<bool>(onMessage_); });
    }
    void push(EndpointMessage message) { onMessage_(std::move(message)); }
    bool waitForAnswers(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return answered_.size() >= count; });
    }
    std::size_t repeated() {
        std::lock_guard lock(mutex_);
        return repeated_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    MessageHandler onMessage_;
    FinishHandler onFinished_;
    std::unordered_set<std::uint64_t> answered_;
    std::size_t repeated_ = 0;
};

TEST(EnforcerThreads, EventsPushedFromTheSourceThreadAreEachAnsweredOnce) {
    CountingSource source;
    SystemClock clock;
    SerialQueue queue("enforcer-test");
    std::unique_ptr<EndpointEnforcer> enforcer;
    std::promise<void> made;
    queue.post([&] {
        enforcer = std::make_unique<EndpointEnforcer>(source, queue, clock, nullptr, nullptr, nullptr,
                                                      EndpointEnforcer::Options{500, 64});
        enforcer->update(makeEnvelope(1));
        spawn(queue, enforcer->run());
        made.set_value();
    });
    made.get_future().wait();
    ASSERT_TRUE(source.waitForStream());

    constexpr std::uint64_t count = 20'000;
    std::thread producer([&] {
        const Instant deadline = clock.now() + 60s;
        for (std::uint64_t id = 1; id <= count; ++id) {
            source.push(EndpointMessage{EndpointMessage::Auth{id, deleteOf(editor, "/blocked/x"), deadline}});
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
        EXPECT_EQ(enforcer->waitingMessages(), 0u);
        enforcer.reset();
        gone.set_value();
    });
    gone.get_future().wait();
}

}  // namespace
}  // namespace harrowmet::testing
