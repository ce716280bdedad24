/*
 * Coroutines offer envelopes to a SnapshotHolder and append its answers to vectors owned by the
 * test. The tasks must have finished before those vectors are read, so each test first drives its
 * executor, and the holder and vectors outlive the tasks.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "SharedModels/Snapshot/SnapshotHolder.h"
#include "SnapshotTestSupport.h"

namespace harrowmet {
namespace {

using testing::makeEnvelope;

// Yields two more results than offers: the version before the first, an answer for each, and the
// version held at the end, with 0 for none. The versions are taken by value because the coroutine
// outlives the caller's braced list.
Task<void> offerInTurn(SnapshotHolder& holder, std::vector<std::uint64_t> versions, std::vector<std::uint64_t>* results) {
    results->push_back(co_await holder.currentVersion());
    for (const std::uint64_t version : versions) results->push_back(co_await holder.update(makeEnvelope(version)));
    const std::shared_ptr<const SnapshotEnvelope> held = co_await holder.envelope();
    results->push_back(held ? held->version() : 0);
}

TEST(SnapshotHolderTests, KeepsTheNewestVersion) {
    ManualExecutor executor;
    SnapshotHolder holder(executor);
    std::vector<std::uint64_t> results;
    spawn(executor, offerInTurn(holder, {5, 3, 5, 6}, &results));
    executor.runUntilIdle();
    // Offers 3 and the second 5 are both answered with the held 5; only 6 replaces it.
    EXPECT_EQ(results, (std::vector<std::uint64_t>{0, 5, 5, 5, 6, 6}));
}

TEST(SnapshotHolderTests, RacingUpdatesEndWithTheHigherVersion) {
    for (const bool higherFirst : {false, true}) {
        ManualExecutor executor;
        SnapshotHolder holder(executor);
        std::vector<std::uint64_t> first, second;
        spawn(executor, offerInTurn(holder, {higherFirst ? 9u : 7u}, &first));
        spawn(executor, offerInTurn(holder, {higherFirst ? 7u : 9u}, &second));
        executor.runUntilIdle();
        // Both must end on 9, also when 7 is spawned first. That needs the tasks to take turns at
        // their awaits: run alone to its end, the first would read back 7.
        EXPECT_EQ(first.back(), 9u) << higherFirst;
        EXPECT_EQ(second.back(), 9u) << higherFirst;
    }
}

Task<void> offerShared(SnapshotHolder& holder, std::vector<std::shared_ptr<const SnapshotEnvelope>> offers,
                       std::vector<std::uint64_t>* results, std::vector<const SnapshotEnvelope*>* held) {
    for (auto& offer : offers) {
        results->push_back(co_await holder.update(std::move(offer)));
        // The raw pointer serves only for comparing identity and is not dereferenced.
        held->push_back((co_await holder.envelope()).get());
    }
}

// An envelope handed over shared is held as that very object, under the same rule of newer only.
TEST(SnapshotHolderTests, HoldsASharedEnvelopeWithoutACopy) {
    ManualExecutor executor;
    SnapshotHolder holder(executor);
    const auto five = std::make_shared<const SnapshotEnvelope>(makeEnvelope(5));
    const auto six = std::make_shared<const SnapshotEnvelope>(makeEnvelope(6));
    std::vector<std::uint64_t> results;
    std::vector<const SnapshotEnvelope*> held;
    // The second envelope of version 5 is a separate object, so the pointers show that an equal
    // version leaves the held one in place. The leading null is answered with 0 and holds nothing.
    spawn(executor, offerShared(holder,
                                {nullptr, five, std::make_shared<const SnapshotEnvelope>(makeEnvelope(3)),
                                 std::make_shared<const SnapshotEnvelope>(makeEnvelope(5)), six},
                                &results, &held));
    executor.runUntilIdle();
    EXPECT_EQ(results, (std::vector<std::uint64_t>{0, 5, 5, 5, 6}));
    EXPECT_EQ(held, (std::vector<const SnapshotEnvelope*>{nullptr, five.get(), five.get(), five.get(), six.get()}));
}

TEST(SnapshotHolderTests, OwnQueue) {
    RunLoopExecutor loop;
    // Built without an executor, the holder does not depend on the test's loop, which runs only
    // the offering task.
    SnapshotHolder holder;
    std::vector<std::uint64_t> results;
    const TaskHandle task = spawn(loop, offerInTurn(holder, {2, 1}, &results));
    // A fatal assertion, so the results are not compared while the task may be unfinished.
    ASSERT_TRUE(loop.runUntil([&] { return task.isFinished(); }, std::chrono::seconds(30)));
    EXPECT_EQ(results, (std::vector<std::uint64_t>{0, 2, 2, 2}));
}

}  // namespace
}  // namespace harrowmet
