/*
 * Checks how a process's chain of ancestors is built and cached. A map of made-up processes
 * answers the builder's two questions, who a pid is and when it started, and counts the identity
 * lookups so that cache hits become visible. Trees are cached by process and version, ancestors by
 * pid and start time, and the tests change the map between calls to see which answers come from a
 * cache. A live test at the end runs the builder over the real system.
 */
#include "SharedModels/ProcessInspection/AncestryBuilder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "SharedModels/ProcessInspection/ProcessInspector.h"

namespace harrowmet {
namespace {

// Fields other than pid, parent and path hold fixed values, so two identities made with the same
// three arguments compare equal.
ProcessIdentity process(std::int32_t pid, std::int32_t parent, const std::string& path = "/usr/bin/tool") {
    return ProcessIdentity(pid, parent, FilePath(path), std::nullopt, std::nullopt, std::nullopt, false,
                           CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt);
}

// A table of running processes standing in for /proc, counting how often it is asked.
struct Processes {
    // Keyed by pid; each value is the start time in ticks, then the identity.
    std::map<std::int32_t, std::pair<std::int64_t, ProcessIdentity>> running;
    // Counts identity lookups alone; questions about start times leave it unchanged.
    int identityReads = 0;

    // Adding a pid again replaces its entry, which is how a test lets a pid pass to another
    // process.
    void add(std::int32_t pid, std::int32_t parent, std::int64_t start, const std::string& path = "/usr/bin/tool") {
        running.insert_or_assign(pid, std::make_pair(start, process(pid, parent, path)));
    }
    // The lookups hold a pointer to this table, so it must outlive the builder and stay in place.
    // Later changes to `running` are seen by the next lookup.
    AncestryBuilder builder() {
        return AncestryBuilder(
            [this](std::int32_t pid) -> std::optional<ProcessIdentity> {
                ++identityReads;
                auto it = running.find(pid);
                if (it == running.end()) return std::nullopt;
                return it->second.second;
            },
            [this](std::int32_t pid) -> std::optional<std::int64_t> {
                auto it = running.find(pid);
                if (it == running.end()) return std::nullopt;
                return it->second.first;
            });
    }
};

// Lists the pids from the process upwards. The bound of 64 lies far above the builder's own eight
// ancestors, so it does not hide a tree that grew too long.
std::vector<std::int32_t> chain(const ProcessTree& tree, std::int32_t from) {
    std::vector<std::int32_t> pids;
    for (const auto& p : tree.ancestry(from, 64)) pids.push_back(p.processID());
    return pids;
}

TEST(AncestryBuilder, AChildOfInitHoldsOnlyItself) {
    Processes table;
    // Init is in the table, so the zero reads below show that the walk stops at pid 1 without
    // asking, not that the lookup failed.
    table.add(1, 0, 1);
    auto builder = table.builder();
    const auto tree = builder.tree(process(10, 1), 5);
    EXPECT_EQ(tree.count(), 1u);
    EXPECT_EQ(table.identityReads, 0);
}

TEST(AncestryBuilder, WalksAtMostEightAncestors) {
    Processes table;
    // Pid 2 has parent 3, 3 has parent 4, and so on up to 19. From 1000 the walk takes the eight
    // pids 2 to 9 and stops, which makes nine entries with the process itself.
    for (std::int32_t pid = 2; pid < 20; ++pid) table.add(pid, pid + 1, pid * 10);
    auto builder = table.builder();
    const auto tree = builder.tree(process(1000, 2), 1);
    EXPECT_EQ(tree.count(), 9u);
    EXPECT_EQ(chain(tree, 1000), (std::vector<std::int32_t>{1000, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AncestryBuilder, StopsAtALoopAndAtAnUnknownParent) {
    Processes table;
    // 2 and 3 name each other as parent: the walk takes 1000, 2 and 3, then meets 2 again and ends
    // with three entries.
    table.add(2, 3, 1);
    table.add(3, 2, 1);
    auto builder = table.builder();
    EXPECT_EQ(builder.tree(process(1000, 2), 1).count(), 3u);
    EXPECT_EQ(builder.tree(process(1001, 77), 1).count(), 1u);  // 77 is not running
}

TEST(AncestryBuilder, ACachedTreeKeepsItsAncestorsAndTheCallersCurrentIdentity) {
    Processes table;
    table.add(50, 1, 100);
    auto builder = table.builder();
    EXPECT_EQ(builder.tree(process(1000, 50), 7).count(), 2u);

    table.running.erase(50);  // the ancestor exits
    // Same pid and version, but another path after an exec: the ancestor comes from the cache
    // although it has left the table, while the entry for 1000 must be the one passed in.
    const auto cached = builder.tree(process(1000, 50, "/usr/bin/after-exec"), 7);
    EXPECT_EQ(cached.count(), 2u);
    EXPECT_EQ(cached.find(1000)->executablePath(), FilePath("/usr/bin/after-exec"));

    // Version 8 misses the cache, and the walk no longer finds pid 50, so the process stands
    // alone.
    EXPECT_EQ(builder.tree(process(1000, 50), 8).count(), 1u);  // a new version builds anew
}

TEST(AncestryBuilder, ASharedTreeIsTheCachedOneUntilTheProcessOrItsVersionChanges) {
    Processes table;
    table.add(50, 1, 400);
    AncestryBuilder builder = table.builder();
    const auto first = builder.sharedTree(process(1000, 50), 7);
    // Compares the shared pointers, not the trees, so an equal copy would fail.
    EXPECT_EQ(builder.sharedTree(process(1000, 50), 7), first);  // the same process: no copy
    EXPECT_EQ(*first, builder.tree(process(1000, 50), 7));

    struct Row {
        const char* what;
        ProcessIdentity identity;
        std::uint64_t version;
    };
    // Each row changes one thing against the first tree: the path with the version kept at 7, or
    // the version with the identity kept.
    const Row rows[] = {
        {"an exec", process(1000, 50, "/usr/bin/after-exec"), 7},
        {"a reused pid", process(1000, 50), 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto other = builder.sharedTree(row.identity, row.version);
        EXPECT_NE(other, first);
        EXPECT_EQ(*other, builder.tree(row.identity, row.version));
        // The tree built for the changed process must itself be cached and handed out again.
        EXPECT_EQ(builder.sharedTree(row.identity, row.version), other);
        EXPECT_EQ(other->find(1000)->executablePath(), row.identity.executablePath());
    }
    // A tree handed out never changes.
    EXPECT_EQ(first->find(1000)->executablePath(), FilePath("/usr/bin/tool"));
    EXPECT_EQ(first->count(), 2u);
}

TEST(AncestryBuilder, AReusedPidWithAnotherStartTimeIsLookedUpAfresh) {
    Processes table;
    table.add(50, 1, 100, "/usr/bin/first");
    auto builder = table.builder();
    EXPECT_EQ(builder.tree(process(1000, 50), 1).find(50)->executablePath(), FilePath("/usr/bin/first"));
    EXPECT_EQ(table.identityReads, 1);

    // The same process again, from another child: a cache hit.
    EXPECT_EQ(builder.tree(process(1001, 50), 1).find(50)->executablePath(), FilePath("/usr/bin/first"));
    EXPECT_EQ(table.identityReads, 1);

    // Pid 50 now belongs to another program that started one tick later, in the same second.
    table.add(50, 1, 101, "/usr/bin/second");
    EXPECT_EQ(builder.tree(process(1002, 50), 1).find(50)->executablePath(), FilePath("/usr/bin/second"));
    EXPECT_EQ(table.identityReads, 2);
    // The entries for start times 100 and 101 are both still held; the newer one is added beside
    // the older.
    EXPECT_EQ(builder.cachedAncestorCount(), 2u);
}

TEST(AncestryBuilder, AProcessWithoutStartTimeIsNeverAnAncestor) {
    Processes table;
    table.add(50, 1, 100);
    // The identity lookup would succeed for pid 50, so the missing start time alone keeps it out
    // of the tree.
    auto builder = AncestryBuilder([&table](std::int32_t pid) { return std::optional(table.running.at(pid).second); },
                                   [](std::int32_t) { return std::optional<std::int64_t>(); });
    EXPECT_EQ(builder.tree(process(1000, 50), 1).count(), 1u);
}

TEST(AncestryBuilder, EachCacheIsEmptiedWholeWhenFull) {
    Processes table;
    // Makes limit + 1 possible parents, pids 2 to limit + 2, each a child of init. The loop below
    // uses a different one for each child, so both caches gain one entry per call and are exactly
    // full after it.
    for (std::int32_t pid = 2; pid < 2 + static_cast<std::int32_t>(AncestryBuilder::limit) + 1; ++pid) table.add(pid, 1, 1);
    auto builder = table.builder();
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(AncestryBuilder::limit); ++i) builder.tree(process(100000 + i, 2 + i), 1);
    EXPECT_EQ(builder.cachedTreeCount(), AncestryBuilder::limit);
    EXPECT_EQ(builder.cachedAncestorCount(), AncestryBuilder::limit);

    // One more child with the last unused parent finds both caches full. They are emptied before
    // the new entry goes in, which leaves 1 in each.
    builder.tree(process(900000, 2 + static_cast<std::int32_t>(AncestryBuilder::limit)), 1);
    EXPECT_EQ(builder.cachedTreeCount(), 1u);
    EXPECT_EQ(builder.cachedAncestorCount(), 1u);
}

TEST(AncestryBuilderLive, TheTestsTreeHoldsItsParent) {
    auto builder = AncestryBuilder::over(ProcessInspector::system());
    const auto& inspector = ProcessInspector::system();
    const auto self = inspector.inspect(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    const auto tree = builder->tree(self->identity, self->startTimeTicks);
    ASSERT_NE(tree.find(::getpid()), nullptr);
    // A parent with pid 1 or 0 is not part of a tree, as can happen when the test runs in a
    // container.
    if (::getppid() >= 2) {
        ASSERT_NE(tree.find(::getppid()), nullptr);
    }
    EXPECT_EQ(tree.find(1), nullptr);
    EXPECT_LE(tree.count(), 9u);
}

}  // namespace
}  // namespace harrowmet
