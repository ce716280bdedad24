#include "SharedModels/ProcessInspection/ProcessLineages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "SharedModels/ProcessInspection/AncestryBuilder.h"

namespace harrowmet {
namespace {

ProcessIdentity process(std::int32_t pid, std::int32_t parent, const std::string& path) {
    return ProcessIdentity(pid, parent, FilePath(path), std::nullopt, std::nullopt, std::nullopt, false,
                           CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt);
}

std::vector<std::string> programs(const ProcessTree& tree, std::int32_t from) {
    std::vector<std::string> out;
    for (const auto& p : tree.ancestry(from, 64)) out.push_back(p.executablePath().string());
    return out;
}

// The running processes as /proc shows them when the flow comes: every orphan is a child of init.
struct Running {
    std::map<std::int32_t, ProcessIdentity> table;
    void add(const ProcessIdentity& p) { table.insert_or_assign(p.processID(), p); }
    std::shared_ptr<AncestryBuilder> builder() {
        return std::make_shared<AncestryBuilder>(
            [this](std::int32_t pid) -> std::optional<ProcessIdentity> {
                const auto it = table.find(pid);
                if (it == table.end()) return std::nullopt;
                return it->second;
            },
            [this](std::int32_t pid) -> std::optional<std::int64_t> {
                return table.count(pid) ? std::optional<std::int64_t>(pid * 100) : std::nullopt;
            });
    }
};

// A governed program (20, started by a shell, 10) and how its processes try to leave it behind; each
// time the tree a flow is judged with still holds the program above the process that connects.
TEST(ProcessLineages, AFlowsTreeHoldsTheProgramItsProcessCameFrom) {
    const std::string app = "/opt/governed/app";
    struct Scenario {
        const char* name;
        std::function<void(ProcessLineages&, Running&)> happen;
        ProcessIdentity connecting;
    };
    const Scenario scenarios[] = {
        {"exec in place", [](ProcessLineages& l, Running& r) {
             l.recordExec(process(20, 10, "/bin/sh"));
             r.add(process(20, 10, "/bin/sh"));
         }, process(20, 10, "/bin/sh")},
        {"a background job left by a shell that exits", [](ProcessLineages& l, Running& r) {
             l.recordFork(20, 30);
             l.recordExec(process(30, 20, "/bin/sh"));
             l.recordFork(30, 31);
             l.recordExit(30);
             l.recordExec(process(31, 1, "/usr/bin/nc"));
             r.add(process(31, 1, "/usr/bin/nc"));
         }, process(31, 1, "/usr/bin/nc")},
        {"the program exits before its child connects", [](ProcessLineages& l, Running& r) {
             l.recordFork(20, 40);
             l.recordExit(20);
             r.table.erase(20);
             l.recordExec(process(40, 1, "/usr/bin/nc"));
             r.add(process(40, 1, "/usr/bin/nc"));
         }, process(40, 1, "/usr/bin/nc")},
        {"double fork, the middle pid reused", [](ProcessLineages& l, Running& r) {
             l.recordFork(20, 50);
             l.recordFork(50, 51);
             l.recordExit(50);
             l.recordFork(10, 50);
             l.recordExec(process(50, 10, "/usr/bin/other"));
             r.add(process(50, 10, "/usr/bin/other"));
             l.recordExec(process(51, 50, "/usr/bin/nc"));
             r.add(process(51, 50, "/usr/bin/nc"));
         }, process(51, 50, "/usr/bin/nc")},
        {"a thread other than the leader execs", [](ProcessLineages& l, Running& r) {
             // The kernel ends the leader (its exit is told first) and gives the thread its pid.
             l.recordExit(20);
             l.recordExec(process(20, 10, "/usr/bin/nc"));
             r.add(process(20, 10, "/usr/bin/nc"));
         }, process(20, 10, "/usr/bin/nc")},
        {"an exec whose news were lost", [](ProcessLineages& l, Running& r) {
             l.recordFork(20, 60);
             r.add(process(60, 20, "/usr/bin/nc"));
         }, process(60, 20, "/usr/bin/nc")},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        auto lineages = std::make_shared<ProcessLineages>();
        Running running;
        for (const auto& p : {process(1, 0, "/sbin/init"), process(10, 1, "/bin/bash"), process(20, 10, app)}) {
            running.add(p);
        }
        lineages->seed({running.table.begin()->second, running.table.at(10), running.table.at(20)}, 0);
        scenario.happen(*lineages, running);

        auto builder = running.builder();
        builder->useLineages(lineages);
        const auto tree = builder->sharedTree(scenario.connecting, 7);
        const auto found = programs(*tree, scenario.connecting.processID());
        EXPECT_NE(std::find(found.begin(), found.end(), app), found.end()) << ::testing::PrintToString(found);
        EXPECT_EQ(tree->find(scenario.connecting.processID())->executablePath(), scenario.connecting.executablePath());
        EXPECT_EQ(builder->sharedTree(scenario.connecting, 7), tree) << "the same tree while nothing changes";
    }
}

TEST(ProcessLineages, AProcessWithoutNewsIsWalkedThroughItsRunningParents) {
    auto lineages = std::make_shared<ProcessLineages>();
    Running running;
    running.add(process(10, 1, "/bin/bash"));
    running.add(process(11, 10, "/usr/bin/nc"));
    auto builder = running.builder();
    builder->useLineages(lineages);
    EXPECT_EQ(lineages->lineageFor(process(11, 10, "/usr/bin/nc")), nullptr);
    const auto tree = builder->sharedTree(process(11, 10, "/usr/bin/nc"), 1);
    EXPECT_EQ(programs(*tree, 11), (std::vector<std::string>{"/usr/bin/nc", "/bin/bash"}));
}

TEST(ProcessLineages, AResynchronisationDropsWhatEndedAndTakesNewProgramsAsExecsInPlace) {
    ProcessLineages lineages;
    lineages.seed({process(10, 1, "/bin/bash"), process(20, 10, "/opt/app"), process(30, 20, "/bin/sh")}, 0);
    EXPECT_EQ(lineages.count(), 3u);
    const auto before = lineages.lineageFor(process(30, 20, "/bin/sh"));
    lineages.resynchronise({process(10, 1, "/bin/bash"), process(30, 1, "/usr/bin/nc")});
    EXPECT_EQ(lineages.count(), 2u);
    const auto after = lineages.lineageFor(process(30, 1, "/usr/bin/nc"));
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(programs(*after, 30), (std::vector<std::string>{"/usr/bin/nc", "/bin/sh", "/opt/app", "/bin/bash"}));
    EXPECT_EQ(programs(*before, 30), (std::vector<std::string>{"/bin/sh", "/opt/app", "/bin/bash"})) << "unchanged";
}

TEST(ProcessLineages, AProcessMadeWhileTheNewsWereLostHasNoLineageToBeJudgedBy) {
    // The program (20) forked twice and the middle child left while the news were lost: the grandchild
    // (31) is found running under init by the resynchronisation. Its live parent is not who made it.
    auto lineages = std::make_shared<ProcessLineages>();
    lineages->seed({process(10, 1, "/bin/bash"), process(20, 10, "/opt/app")}, 0);
    lineages->resynchronise({process(10, 1, "/bin/bash"), process(20, 10, "/opt/app"), process(31, 1, "/usr/bin/nc")});
    const auto orphan = lineages->lineageFor(process(31, 1, "/usr/bin/nc"));
    ASSERT_TRUE(orphan);
    EXPECT_TRUE(orphan->lineageIsLost(31, 64));
    EXPECT_FALSE(lineages->lineageFor(process(20, 10, "/opt/app"))->lineageIsLost(20, 64));
    // What it makes later carries the loss.
    lineages->recordFork(31, 32);
    lineages->recordExec(process(32, 31, "/bin/sh"));
    EXPECT_TRUE(lineages->lineageFor(process(32, 31, "/bin/sh"))->lineageIsLost(32, 64));
}

TEST(ProcessLineages, AProcessMadeSinceTheNewsWereFollowedIsWaitedForThenJudgedWithoutALineage) {
    // The news were followed from tick 1000. The reader is woken for a process they lack and reads what
    // waits; here its news come with the first round, or never.
    auto lineages = std::make_shared<ProcessLineages>();
    lineages->seed({process(10, 1, "/bin/bash"), process(20, 10, "/opt/app")}, 1000);
    const ProcessIdentity child = process(30, 1, "/usr/bin/nc");
    EXPECT_EQ(lineages->lineageFor(child, 2000), nullptr) << "no reader: nothing can be waited for";

    int wakes = 0;
    bool newsOfChild = true;
    lineages->setNewsReader([&] {
        ++wakes;
        if (newsOfChild) {
            lineages->recordFork(20, 30);
            lineages->recordExit(20);
            lineages->recordExec(child);
            newsOfChild = false;
        }
        lineages->newsRead();
        lineages->newsRead();
    });
    const auto made = lineages->lineageFor(child, 2000);
    ASSERT_TRUE(made);
    EXPECT_EQ(programs(*made, 30), (std::vector<std::string>{"/usr/bin/nc", "/opt/app", "/bin/bash"}));
    EXPECT_EQ(wakes, 1);

    // Started before the news were followed: its running parents judge it, as before.
    EXPECT_EQ(lineages->lineageFor(process(40, 1, "/usr/bin/nc"), 999), nullptr);
    EXPECT_EQ(wakes, 1);

    // No news of it after the reader read all that waited: its creation's news were lost.
    const ProcessIdentity unseen = process(50, 1, "/usr/bin/nc");
    const auto lost = lineages->lineageFor(unseen, 2000);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->lineageIsLost(50, 64));
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(lineages->lineageFor(unseen, 2000), lost) << "held from then on: not waited for again";
    EXPECT_EQ(wakes, 2);

    // Through the ancestry builder a flow's tree is the same.
    Running running;
    running.add(process(60, 1, "/usr/bin/nc"));
    auto builder = running.builder();
    builder->useLineages(lineages);
    EXPECT_TRUE(builder->sharedTree(process(60, 1, "/usr/bin/nc"), 5000)->lineageIsLost(60, 64));
}

}  // namespace
}  // namespace harrowmet
