#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "FirewallCore/ProcessTree/ProcessTree.h"

namespace harrowmet {
namespace process_tree_tests {

ProcessIdentity proc(std::int32_t pid, std::int32_t parent, const std::string& path = "/usr/bin/tool",
                     std::optional<std::int32_t> responsible = std::nullopt) {
    return ProcessIdentity(pid, parent, FilePath(path), std::string("com.example.") + std::to_string(pid), "sign",
                           "TEAM", false, CodeIdentity(SignerType::developerID, true), std::nullopt, responsible, true);
}

std::vector<std::int32_t> ids(const std::vector<ProcessIdentity>& list) {
    std::vector<std::int32_t> out;
    for (const auto& p : list) out.push_back(p.processID());
    return out;
}

TEST(ProcessTree, EmptyTreeKnowsNothing) {
    const ProcessTree tree;
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_FALSE(tree.identity(1).has_value());
    EXPECT_TRUE(tree.ancestry(1, 64).empty());
    EXPECT_EQ(tree.find(1), nullptr);
}

TEST(ProcessTree, ExecReplacesAndExitRemoves) {
    ProcessTree tree;
    tree.recordExec(proc(10, 5, "/bin/a"));
    tree.recordExec(proc(10, 6, "/bin/b"));
    EXPECT_EQ(tree.count(), 1u);
    EXPECT_EQ(tree.identity(10), proc(10, 6, "/bin/b"));

    tree.recordExit(99);  // unknown: no effect
    EXPECT_EQ(tree.count(), 1u);
    tree.recordExit(10);
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_FALSE(tree.identity(10).has_value());
}

TEST(ProcessTree, ForkCopiesTheParentUnderTheChildsIdentifier) {
    ProcessTree tree;
    tree.recordFork(5, 6);  // parent unknown: nothing recorded
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_FALSE(tree.identity(6).has_value());

    const ProcessIdentity parent = proc(5, 1, "/Applications/X.app/Contents/MacOS/X", 3);
    tree.recordExec(parent);
    tree.recordExec(proc(6, 2));  // an earlier entry for the child is replaced
    tree.recordFork(5, 6);
    const ProcessIdentity expected(6, 5, parent.executablePath(), parent.bundleIdentifier(), parent.signingIdentifier(),
                                   parent.teamIdentifier(), parent.isPlatformBinary(), parent.code(), 5,
                                   parent.responsibleProcessID(), parent.hasControllingTerminal());
    EXPECT_EQ(tree.identity(6), expected);
    EXPECT_EQ(tree.count(), 2u);

    tree.recordExec(proc(6, 5, "/bin/sh"));
    EXPECT_EQ(tree.identity(6), proc(6, 5, "/bin/sh"));
}

TEST(ProcessTree, AncestryWalksNearestFirstWithinItsBounds) {
    ProcessTree tree;
    tree.recordExec(proc(10, 5));
    tree.recordExec(proc(5, 1));
    tree.recordExec(proc(1, 0));
    tree.recordExec(proc(7, 7));
    tree.recordExec(proc(8, 9));
    tree.recordExec(proc(9, 8));

    struct Case {
        std::int32_t of;
        std::int64_t depth;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {10, 64, {10, 5, 1}}, {10, 2, {10, 5}}, {10, 1, {10}}, {10, 0, {}}, {10, -1, {}},
        {7, 64, {7}},         {8, 64, {8, 9}},  {9, 64, {9, 8}}, {42, 64, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(tree.ancestry(c.of, c.depth)), c.expected) << c.of << " depth " << c.depth;
        EXPECT_EQ(tree.ancestryEntries(c.of, c.depth).size(), c.expected.size());
    }

    tree.recordExit(5);
    EXPECT_EQ(ids(tree.ancestry(10, 64)), (std::vector<std::int32_t>{10}));
}

TEST(ProcessTree, DeepChainsStopAtTheDepthAndLongLoopsEnd) {
    ProcessTree tree;
    for (std::int32_t pid = 1; pid <= 200; ++pid) tree.recordExec(proc(pid, pid - 1));
    EXPECT_EQ(tree.ancestry(200, 64).size(), 64u);
    EXPECT_EQ(tree.ancestry(200, 1000).size(), 200u);
    EXPECT_EQ(tree.ancestry(200, 1000).back().processID(), 1);

    // A loop longer than the scanned prefix of visited identifiers still ends.
    tree.recordExec(proc(1, 200));
    const auto loop = tree.ancestry(200, 100000);
    EXPECT_EQ(loop.size(), 200u);
    EXPECT_EQ(loop.back().processID(), 1);
}

TEST(ProcessTree, EqualityIgnoresTheOrderOfOperations) {
    ProcessTree a;
    a.recordExec(proc(1, 0));
    a.recordExec(proc(2, 1));
    a.recordExec(proc(3, 1));
    a.recordExit(3);

    ProcessTree b;
    b.recordExec(proc(2, 1));
    b.recordExec(proc(1, 0));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ProcessTree>{}(a), std::hash<ProcessTree>{}(b));

    ProcessTree copy = a;
    copy.recordExit(1);
    EXPECT_NE(copy, a);
    EXPECT_EQ(a.count(), 2u);
    b.recordExec(proc(2, 0));
    EXPECT_NE(a, b);
}


TEST(ProcessTree, LineageIsFixedAtCreation) {
    ProcessTree tree;
    tree.recordExec(proc(1, 0, "/sbin/init"));
    tree.recordExec(proc(5, 1, "/opt/app"));
    tree.recordFork(5, 6);
    EXPECT_TRUE(tree.isForkCopy(6));
    tree.recordFork(6, 7);
    tree.recordExit(6);
    tree.recordExit(5);
    // The middle and the top are gone, their pids taken by other programs: 7 still descends from them.
    tree.recordExec(proc(5, 1, "/usr/bin/other"));
    tree.recordExec(proc(6, 1, "/usr/bin/other"));
    tree.recordExec(proc(7, 1, "/bin/sh"));
    EXPECT_FALSE(tree.isForkCopy(7));
    const auto lineage = tree.ancestry(7, 64);
    ASSERT_EQ(ids(lineage), (std::vector<std::int32_t>{7, 6, 5, 1}));
    EXPECT_EQ(lineage[1].executablePath(), FilePath("/opt/app"));
    EXPECT_EQ(lineage[2].executablePath(), FilePath("/opt/app"));
    // What the tree holds under those pids now is the other program.
    EXPECT_EQ(tree.identity(5)->executablePath(), FilePath("/usr/bin/other"));

    // An exec in place keeps the image it left as its nearest ancestor; the same program again only
    // refreshes the entry.
    tree.recordExec(proc(7, 1, "/usr/bin/tool"));
    tree.recordExec(proc(7, 1, "/usr/bin/tool"));
    EXPECT_EQ(ids(tree.ancestry(7, 64)), (std::vector<std::int32_t>{7, 7, 6, 5, 1}));
    EXPECT_EQ(tree.ancestry(7, 64)[1].executablePath(), FilePath("/bin/sh"));
}

TEST(ProcessTree, RunningProcessesAreRecordedUnderTheirParents) {
    // Listed children first: each still carries its parent's lineage, so a parent leaving later cuts
    // nothing.
    ProcessTree tree;
    tree.recordRunning({proc(30, 20), proc(20, 10, "/opt/app"), proc(10, 1), proc(40, 40), proc(8, 9), proc(9, 8)});
    EXPECT_EQ(tree.count(), 6u);
    tree.recordExit(20);
    EXPECT_EQ(ids(tree.ancestry(30, 64)), (std::vector<std::int32_t>{30, 20, 10}));
    EXPECT_EQ(ids(tree.ancestry(40, 64)), (std::vector<std::int32_t>{40}));
    EXPECT_EQ(tree.ancestry(8, 64).size(), 2u);
}

TEST(ProcessTree, LongLineagesAreCutBackButStillWalked) {
    // A program that execs itself over and over (each time another image) keeps a bounded lineage.
    ProcessTree tree;
    tree.recordExec(proc(1, 0, "/sbin/init"));
    tree.recordExec(proc(2, 1, "/image/0"));
    for (int i = 1; i <= 1000; ++i) tree.recordExec(proc(2, 1, "/image/" + std::to_string(i)));
    const auto lineage = tree.ancestry(2, 100000);
    EXPECT_LE(lineage.size(), 2 * ProcessTree::lineageLimit + 2);
    EXPECT_GE(lineage.size(), ProcessTree::lineageLimit);
    EXPECT_EQ(lineage.front().executablePath(), FilePath("/image/1000"));
    EXPECT_EQ(lineage[1].executablePath(), FilePath("/image/999"));
    EXPECT_EQ(tree.ancestry(2, 64).size(), 64u);

    // Copies made before a later change keep comparing by what they hold.
    ProcessTree copy = tree;
    EXPECT_EQ(copy, tree);
    copy.recordExec(proc(2, 1, "/image/next"));
    EXPECT_NE(copy, tree);
}


TEST(ProcessTree, ALineageTakenOutStaysAsItWas) {
    ProcessTree tree;
    tree.recordExec(proc(30, 20));  // recorded before its parents: they are found by pid
    tree.recordExec(proc(20, 10, "/opt/app"));
    tree.recordExec(proc(10, 1));
    tree.recordFork(30, 40);
    tree.recordExec(proc(99, 1));
    const ProcessTree alone = tree.lineageOf(40);
    EXPECT_EQ(ids(alone.ancestry(40, 64)), (std::vector<std::int32_t>{40, 30, 20, 10}));
    EXPECT_EQ(alone.count(), 3u) << "the process and the two entries reached by pid";
    EXPECT_EQ(alone.find(99), nullptr);
    EXPECT_EQ(tree.lineageOf(1234).count(), 0u);
    auto held = tree.processIDs();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::int32_t>{10, 20, 30, 40, 99}));

    tree.recordExit(20);
    tree.recordExec(proc(40, 30, "/bin/sh"));
    EXPECT_EQ(ids(alone.ancestry(40, 64)), (std::vector<std::int32_t>{40, 30, 20, 10})) << "unchanged by later news";
    EXPECT_EQ(alone.find(40)->executablePath(), FilePath("/usr/bin/tool"));
}

TEST(ProcessTree, AThreadThatExecsAfterItsLeadersExitKeepsTheProcesssLineage) {
    // A thread other than the leader execs: the leader's exit is told, then the exec under its pid.
    ProcessTree tree;
    tree.recordExec(proc(1, 0, "/sbin/init"));
    tree.recordExec(proc(5, 1, "/opt/app"));
    tree.recordFork(5, 6);
    tree.recordExit(6);
    EXPECT_EQ(tree.find(6), nullptr) << "an exited process is no longer held";
    EXPECT_EQ(tree.count(), 2u);
    tree.recordExec(proc(6, 1, "/bin/sh"));
    EXPECT_EQ(ids(tree.ancestry(6, 64)), (std::vector<std::int32_t>{6, 5, 1})) << "the fork's copy gives way";
    // An image of its own is left as the new one's nearest ancestor, as for any exec in place.
    tree.recordExit(6);
    tree.recordExec(proc(6, 1, "/usr/bin/tool"));
    EXPECT_EQ(ids(tree.ancestry(6, 64)), (std::vector<std::int32_t>{6, 6, 5, 1}));
    EXPECT_EQ(tree.ancestry(6, 64)[1].executablePath(), FilePath("/bin/sh"));

    // A pid forked anew since its exit is another process.
    tree.recordExit(6);
    tree.recordFork(1, 6);
    tree.recordExec(proc(6, 1, "/bin/sh"));
    EXPECT_EQ(ids(tree.ancestry(6, 64)), (std::vector<std::int32_t>{6, 1}));
    // So is one whose fork went unseen, once lost news are said: no exited entry stands for it.
    tree.recordExit(6);
    tree.forgetExited();
    tree.recordExec(proc(6, 1, "/bin/sh"));
    EXPECT_EQ(ids(tree.ancestry(6, 64)), (std::vector<std::int32_t>{6, 1}));

    // Only the latest exits are kept.
    ProcessTree many;
    many.recordExec(proc(5, 1, "/opt/app"));
    for (std::int32_t pid = 100; pid < 100 + std::int32_t(ProcessTree::exitedLimit) + 10; ++pid) {
        many.recordFork(5, pid);
        many.recordExit(pid);
    }
    many.recordExec(proc(100, 1, "/bin/sh"));
    EXPECT_EQ(ids(many.ancestry(100, 64)), (std::vector<std::int32_t>{100})) << "forgotten: its parent is not held";
    const std::int32_t last = 100 + std::int32_t(ProcessTree::exitedLimit) + 9;
    many.recordExec(proc(last, 1, "/bin/sh"));
    EXPECT_EQ(ids(many.ancestry(last, 64)), (std::vector<std::int32_t>{last, 5}));
}

TEST(ProcessTree, AProcessWhoseCreationWentUnseenCarriesALostLineage) {
    ProcessTree tree;
    tree.recordExec(proc(1, 0, "/sbin/init"));
    tree.recordExec(proc(5, 1, "/opt/app"));
    tree.recordWithoutLineage(proc(9, 1));
    // Not walked to its parent by pid: the parent it was made by may have gone.
    EXPECT_EQ(ids(tree.ancestry(9, 64)), (std::vector<std::int32_t>{9}));
    EXPECT_TRUE(tree.lineageIsLost(9, 64));
    // Its children and its later images carry the loss.
    tree.recordFork(9, 10);
    tree.recordExec(proc(10, 9, "/bin/sh"));
    tree.recordExec(proc(9, 1, "/bin/other"));
    EXPECT_TRUE(tree.lineageIsLost(10, 64));
    EXPECT_TRUE(tree.lineageIsLost(9, 64));
    EXPECT_TRUE(tree.lineageOf(10).lineageIsLost(10, 64));
    EXPECT_FALSE(tree.lineageIsLost(10, 1)) << "not within the depth looked at";
    // A process recorded with its lineage keeps it when it is read again that way.
    tree.recordFork(5, 20);
    tree.recordWithoutLineage(proc(20, 1, "/opt/app"));
    EXPECT_EQ(ids(tree.ancestry(20, 64)), (std::vector<std::int32_t>{20, 5, 1}));
    EXPECT_FALSE(tree.lineageIsLost(20, 64));
    // One read as running (started before news were followed) is walked by its parent as before.
    tree.recordExec(proc(30, 5));
    EXPECT_EQ(ids(tree.ancestry(30, 64)), (std::vector<std::int32_t>{30, 5, 1}));
    EXPECT_FALSE(tree.lineageIsLost(30, 64));
    EXPECT_FALSE(tree.lineageIsLost(99, 64)) << "a process not held";
}

}  // namespace process_tree_tests
}  // namespace harrowmet
