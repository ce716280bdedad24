/*
 * Checks that process attributions taken from the cache equal those worked out by walking the
 * process tree, and that an entry answers just for the process, start ticks, tree object and
 * envelope it was filled for. A `World` holds the process table, the ancestry builder over it and
 * the cache. A lookup gets its tree from the builder and hands it to the cache with the envelope,
 * while `uncached` walks the same tree directly to give the expected value. Hits are told from
 * misses in two ways: by the hit counter, and by whether the same shared pointer comes back.
 */
#include "NetworkFilterKit/Provider/FlowAttributions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "NetworkFilterTestSupport.h"

namespace harrowmet {
namespace {

using namespace testing;

// A helper with no application of its own, started by the blocked application: it inherits its policy.
const ProcessTable::Process blockedHelper{201, blockedApp.pid, "/home/u/bin/helper", std::nullopt, std::nullopt};

std::shared_ptr<const SnapshotEnvelope> envelope(std::uint64_t version) {
    return std::make_shared<const SnapshotEnvelope>(makeEnvelope(version));
}

/// The blocked application trusted besides: its helper is governed by the default policy instead.
std::shared_ptr<const SnapshotEnvelope> envelopeTrustingBlockedApp(std::uint64_t version) {
    std::vector<MonitoringExclusion> excluded{MonitoringExclusion(identityOf(blockedApp), std::nullopt)};
    return std::make_shared<const SnapshotEnvelope>(SnapshotEnvelope(
        makeSnapshot(version), EnforcementSettings(15, NetworkVerdict::block, true, std::move(excluded), true)));
}

/// The test processes, an ancestry builder over them and the attributions under test.
struct World {
    // The builder already exists when this body runs, so it has to see processes added to the
    // table afterwards; the helper's inherited policy depends on it finding the parent.
    World() {
        addAll(table);
        table.add(blockedHelper);
    }

    // Asks the current `builder`, so a test that replaces that member gets its trees from the new
    // one. Repeated calls for an unchanged process must give the same tree object, or the hits
    // expected below could not happen.
    std::shared_ptr<const ProcessTree> treeOf(const ProcessTable::Process& p) {
        return builder->sharedTree(ProcessTable::identity(p), p.startTicks);
    }
    std::shared_ptr<const ProcessPolicyResolver::Attribution> cached(const ProcessTable::Process& p,
                                                                     const std::shared_ptr<const SnapshotEnvelope>& e) {
        return attributions.attribution(p.pid, p.startTicks, treeOf(p), e);
    }
    // Static on the cache's side, so working out an expected value neither fills an entry nor
    // moves the hit counter.
    ProcessPolicyResolver::Attribution uncached(const ProcessTable::Process& p, const SnapshotEnvelope& e) {
        return FlowAttributions::uncached(p.pid, *treeOf(p), e);
    }

    ProcessTable table;
    // Must stay below `table`: members are initialised in declaration order and this initialiser
    // calls into it.
    std::shared_ptr<AncestryBuilder> builder = table.ancestry();
    FlowAttributions attributions;
};

// `World` is a base rather than a member so that tests use its helpers directly, while a test
// needing several separate worlds can still create its own.
struct Attributions : ::testing::Test, World {};

TEST_F(Attributions, EachProcessGetsWhatTheUncachedWalkGivesFilledAndFound) {
    const auto current = envelope(7);
    for (const auto& p : {allowedApp, blockedApp, askingApp, trustedApp, lockedTrustedApp, platformTool, unknownTool,
                          blockedHelper}) {
        SCOPED_TRACE(p.path);
        const auto expected = uncached(p, *current);
        // The counter runs on over the whole loop, so each round measures from its own start: the
        // first lookup must leave it alone and the second must add exactly one.
        const auto hitsBefore = attributions.hitCount();
        const auto filled = cached(p, current);
        EXPECT_EQ(*filled, expected);
        EXPECT_EQ(attributions.hitCount(), hitsBefore);
        const auto found = cached(p, current);
        EXPECT_EQ(found, filled);  // the entry itself, not worked out again
        EXPECT_EQ(attributions.hitCount(), hitsBefore + 1);
    }
    // The helper's policy is its parent's, and no other process's entry answered for it.
    EXPECT_EQ(cached(blockedHelper, current)->governingApp(), identityOf(blockedApp));
    EXPECT_TRUE(cached(blockedHelper, current)->isInherited());
}

// Each row fills the helper's entry, proves it can be found, changes one thing, and looks up
// again. The second lookup has to miss and agree with a fresh walk, because a stale entry would
// keep applying the blocked parent's policy.
TEST_F(Attributions, AChangeBetweenFillAndUseMisses) {
    struct Row {
        const char* what;
        /// Changes the world after the helper's entry was filled; gives the process to look up then.
        std::function<ProcessTable::Process(World&)> change;
        /// The envelope of the use: the fill's, or another.
        bool newEnvelope;
        // Whether the policy found after the change still comes from a parent; each row here
        // expects that it does not.
        bool stillInherited;
    };
    const Row rows[] = {
        {"an exec into an application of its own",
         [](World&) {
             // An exec keeps the pid and start ticks, so those two cannot reveal it. Only the
             // identity passed to the builder differs, and the miss has to come from the different
             // tree this yields.
             ProcessTable::Process p = blockedHelper;
             p.path = allowedApp.path;
             p.signing = allowedApp.signing;
             p.team = allowedApp.team;
             return p;
         },
         false, false},
        {"a reused pid",
         [](World& t) {
             ProcessTable::Process p{blockedHelper.pid, 1, "/home/u/bin/other", std::nullopt, std::nullopt};
             // One tick later is enough to tell the new process from the old holder of the same
             // pid.
             p.startTicks = blockedHelper.startTicks + 1;
             t.table.add(p);
             return p;
         },
         false, false},
        {"the parent's exit, once the tree is built anew",
         [](World& t) {
             ProcessTable::Process p = blockedHelper;
             p.parent = 1;  // reparented to init
             t.table.add(p);
             // Pid, start ticks and identity all stay equal here, so the miss rests on the new
             // builder handing out another tree object.
             t.builder = t.table.ancestry();  // its trees emptied, as when full
             return p;
         },
         false, false},
        {"a new snapshot that trusts the parent", [](World&) { return blockedHelper; }, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A world per row keeps one row's table changes, replaced builder and cache entries out of
        // the next.
        World t;
        const auto first = envelope(7);
        const auto filled = t.cached(blockedHelper, first);
        ASSERT_TRUE(filled->isInherited());
        ASSERT_EQ(t.cached(blockedHelper, first), filled);

        const ProcessTable::Process now = row.change(t);
        const auto second = row.newEnvelope ? envelopeTrustingBlockedApp(8) : first;
        const auto hits = t.attributions.hitCount();
        const auto used = t.cached(now, second);
        EXPECT_EQ(t.attributions.hitCount(), hits);
        // Compares pointers, whereas the line after it compares the attributions themselves.
        EXPECT_NE(used, filled);
        EXPECT_EQ(*used, t.uncached(now, *second));
        EXPECT_EQ(used->isInherited(), row.stillInherited);
        EXPECT_FALSE(used->governingApp() == identityOf(blockedApp));
    }
}

// Four lookups alternate between versions 7, 8, 7 and 8 and none is a hit. The third repeats the
// first exactly, so its miss shows that filling for version 8 displaced the entry for version 7
// instead of standing beside it.
TEST_F(Attributions, AnEarlierEnvelopeAfterANewerOneIsWorkedOutAfresh) {
    const auto older = envelope(7);
    const auto newer = envelopeTrustingBlockedApp(8);
    ASSERT_TRUE(cached(blockedHelper, older)->isInherited());
    ASSERT_FALSE(cached(blockedHelper, newer)->isInherited());
    // A flow still deciding under the earlier envelope finds nothing of the newer one's, and back.
    EXPECT_EQ(*cached(blockedHelper, older), uncached(blockedHelper, *older));
    EXPECT_EQ(*cached(blockedHelper, newer), uncached(blockedHelper, *newer));
    EXPECT_EQ(attributions.hitCount(), 0u);
}

TEST_F(Attributions, ATreeBuiltApartIsNeverAnsweredFromAnotherTreesEntry) {
    const auto current = envelope(7);
    const auto filled = cached(blockedHelper, current);
    // Same pid, version and envelope, an equal tree at another address (a failed walk builds its own).
    auto apart = std::make_shared<ProcessTree>(*treeOf(blockedHelper));
    // `used` and `filled` are equal in value but must be separate objects: the cache goes by the
    // tree's address, not its contents.
    const auto used = attributions.attribution(blockedHelper.pid, blockedHelper.startTicks, apart, current);
    EXPECT_NE(used, filled);
    EXPECT_EQ(*used, *filled);
    EXPECT_EQ(attributions.hitCount(), 0u);
}

// With room for 2, the third store clears both entries before adding its own, so the count goes 2
// to 1 rather than staying at 2 or reaching 3.
TEST_F(Attributions, AFullCacheIsEmptiedByTheNextStore) {
    FlowAttributions small(2);
    const auto current = envelope(7);
    for (const auto& p : {allowedApp, blockedApp}) small.attribution(p.pid, p.startTicks, treeOf(p), current);
    EXPECT_EQ(small.count(), 2u);
    small.attribution(askingApp.pid, askingApp.startTicks, treeOf(askingApp), current);
    EXPECT_EQ(small.count(), 1u);
}

TEST_F(Attributions, ThreadsFillingAndFindingAtOnceAllGetTheUncachedAnswer) {
    const auto first = envelope(7);
    const auto second = envelopeTrustingBlockedApp(8);
    const auto expectedFirst = uncached(blockedHelper, *first);
    const auto expectedSecond = uncached(blockedHelper, *second);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Shifts the pattern by thread: thread 0 takes the second envelope at i = 0, 3, 6
                // and thread 1 at i = 2, 5, 8. Threads therefore keep replacing each other's entry
                // for the same helper while others read it.
                const bool useSecond = ((i + t) % 3) == 0;
                const auto got = cached(blockedHelper, useSecond ? second : first);
                if (*got != (useSecond ? expectedSecond : expectedFirst)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace harrowmet
