/*
 * Checks two ways of handing out policy snapshots: one keeps the newest in the process, the other
 * passes each snapshot to several sinks in turn. Both work as coroutines that the tests advance by
 * hand, so the state between two steps can be inspected. Snapshots are told apart by their version
 * number alone.
 */
#include "Application/Services/Policy/BroadcastSnapshotDistributor.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Catalog and date are the same for each call, so the version is the only input that differs.
PolicySnapshot snapshotOf(std::uint64_t version) {
    return defaultCompiler().compile(emptyCatalog(), version, Date::fromSecondsSince1970(1'700'000'000));
}

// Holds the distributor by reference across the await, so it must outlive the task.
Task<std::optional<std::uint64_t>> latestVersion(SnapshotDistributor& distributor) {
    std::optional<PolicySnapshot> latest = co_await distributor.latest();
    if (!latest) co_return std::nullopt;
    co_return latest->version();
}

TEST(InProcessSnapshotDistributor, KeepsOnlyAStrictlyNewerSnapshot) {
    ServiceHarness h;
    ManualExecutor queue;  // its own serial executor, run by hand
    InProcessSnapshotDistributor distributor(queue);
    auto publish = [&](std::uint64_t version) {
        auto done = h.start(distributor.publish(snapshotOf(version)));
        // The harness does not know `queue`, so the condition drains it on each round; otherwise
        // the publish would never finish.
        h.pumpUntil([&] {
            queue.runUntilIdle();
            return *done;
        });
    };
    auto latest = [&] {
        auto result = std::make_shared<std::optional<std::uint64_t>>();
        bool done = false;
        // Everything is passed as a parameter, not captured: the lambda object is gone after this
        // statement, while parameters live in the coroutine's frame.
        spawn(h.main, [](SnapshotDistributor& d, std::shared_ptr<std::optional<std::uint64_t>> out,
                         bool* finished) -> Task<void> {
            *out = co_await latestVersion(d);
            *finished = true;
        }(distributor, result, &done));
        h.pumpUntil([&] {
            queue.runUntilIdle();
            return done;
        });
        return *result;
    };

    EXPECT_EQ(latest(), std::nullopt);
    publish(7);
    // The older version 5 is dropped silently; its publish still completes.
    publish(5);
    EXPECT_EQ(latest(), 7u);
    publish(7);
    EXPECT_EQ(latest(), 7u);
    publish(8);
    EXPECT_EQ(latest(), 8u);
}

TEST(BroadcastSnapshotDistributor, PublishesToEachSinkOnlyAfterThePreviousOneReturned) {
    ServiceHarness h;
    std::vector<std::shared_ptr<RecordingDistributor>> sinks = {std::make_shared<RecordingDistributor>(),
                                                                 std::make_shared<RecordingDistributor>(),
                                                                 std::make_shared<RecordingDistributor>()};
    // A closed gate holds a sink inside its publish, so `waitingCount` shows which sink has been
    // reached.
    for (auto& sink : sinks) sink->gate.close();
    BroadcastSnapshotDistributor broadcast({sinks[0], sinks[1], sinks[2]});

    auto done = h.start(broadcast.publish(snapshotOf(3)));
    h.settle();
    EXPECT_EQ(sinks[0]->gate.waitingCount(), 1u);
    EXPECT_EQ(sinks[1]->gate.waitingCount(), 0u);
    sinks[0]->gate.open();
    h.settle();
    EXPECT_EQ(sinks[0]->published, std::vector<std::uint64_t>{3});
    EXPECT_EQ(sinks[1]->gate.waitingCount(), 1u);
    EXPECT_EQ(sinks[2]->gate.waitingCount(), 0u);
    sinks[1]->gate.open();
    h.settle();
    EXPECT_EQ(sinks[2]->gate.waitingCount(), 1u);
    // Two of three sinks have returned, and the broadcast is still waiting for the last.
    EXPECT_FALSE(*done);
    sinks[2]->gate.open();
    h.settle();
    EXPECT_TRUE(*done);
    for (auto& sink : sinks) EXPECT_EQ(sink->published, std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace harrowmet
