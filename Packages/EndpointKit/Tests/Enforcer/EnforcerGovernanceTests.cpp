// The application that governs a process stays with it for its life: through an exec in place, its
// parent's exit, a double fork and a reused pid, and when the news of an exec was lost.

#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

using Ops = FileOperationSet;
using Note = EndpointNotification;

class GovernanceTest : public EnforcerTest {
public:
    // Process news, as the source hands them on; public for the scenarios below.
    void fork(std::int32_t parent, std::int32_t child) { note(Note{Note::Fork{parent, child}}); }
    void exec(const ProcessIdentity& identity) { note(Note{Note::Exec{identity}}); }
    void exit(std::int32_t pid) { note(Note{Note::Exit{pid}}); }

protected:
    void begin() {
        update(makeEnvelope(1));
        start();
    }
    void note(Note notification) {
        source.notify(std::move(notification));
        executor.runUntilIdle();
    }
    // A write and a launch the editor's rules refuse ("/blocked"), by `actor`: both refused and both
    // reported under the editor.
    void expectGoverned(const ProcessIdentity& actor, std::uint64_t firstID, const std::string& name) {
        SCOPED_TRACE(name);
        const std::size_t fileBefore = fileRecords().size();
        const std::size_t execBefore = execRecords().size();
        send(firstID, openOf(actor, "/blocked/f", Ops::modify));
        EXPECT_EQ(source.answer(firstID), EndpointVerdict::deny());
        ASSERT_EQ(fileRecords().size(), fileBefore + 1);
        EXPECT_EQ(fileRecords().back().governingApp, editorApp);
        send(firstID + 1, execOf(proc(actor.processID(), "/blocked/tool", std::nullopt, actor.parentProcessID()),
                                 actor.processID()));
        EXPECT_EQ(source.answer(firstID + 1), EndpointVerdict::deny());
        ASSERT_EQ(execRecords().size(), execBefore + 1);
        EXPECT_EQ(execRecords().back().parentApp, editorApp);
    }
};

TEST_F(GovernanceTest, TheEditorsRulesFollowItsProcessesWhereverTheyGo) {
    // The editor (pid 100) is started by a login shell (50) that no rules govern.
    const ProcessIdentity loginShell = proc(50, "/bin/bash");
    const ProcessIdentity editorProcess = proc(100, editor.executablePath().string(), "com.example.editor", 50);
    source.running = {loginShell, editorProcess};
    begin();

    struct Scenario {
        const char* name;
        std::function<ProcessIdentity(GovernanceTest&)> happen;
    };
    const Scenario scenarios[] = {
        {"fork and exec", [](GovernanceTest& t) {
             t.fork(100, 110);
             const ProcessIdentity shell = proc(110, "/bin/sh", std::nullopt, 100);
             t.exec(shell);
             return shell;
         }},
        {"a background job left by a shell that exits", [](GovernanceTest& t) {
             t.fork(100, 120);
             t.exec(proc(120, "/bin/sh", std::nullopt, 100));
             t.fork(120, 121);
             t.exit(120);
             const ProcessIdentity job = proc(121, "/bin/sh", std::nullopt, 1);
             return job;
         }},
        {"double fork, the middle pid reused by another program", [](GovernanceTest& t) {
             t.fork(100, 130);
             t.fork(130, 131);
             t.exit(130);
             t.fork(50, 130);
             t.exec(proc(130, "/usr/bin/other", std::nullopt, 50));
             const ProcessIdentity orphan = proc(131, "/usr/bin/tool", std::nullopt, 1);
             t.exec(orphan);
             return orphan;
         }},
        {"exec in place", [](GovernanceTest& t) {
             const ProcessIdentity shell = proc(100, "/bin/sh", std::nullopt, 50);
             t.exec(shell);
             return shell;
         }},
        {"the program has gone before its child acts", [](GovernanceTest& t) {
             t.fork(100, 140);
             t.exit(100);
             const ProcessIdentity child = proc(140, "/usr/bin/tool", std::nullopt, 1);
             t.exec(child);
             return child;
         }},
        {"a thread other than the leader execs", [](GovernanceTest& t) {
             // Another copy of the editor; the kernel ends its leader (told first) and gives the
             // exec'ing thread the leader's pid.
             t.fork(50, 180);
             t.exec(proc(180, editor.executablePath().string(), "com.example.editor", 50));
             t.exit(180);
             const ProcessIdentity shell = proc(180, "/bin/sh", std::nullopt, 50);
             t.exec(shell);
             return shell;
         }},
    };
    std::uint64_t id = 1;
    for (const Scenario& scenario : scenarios) {
        const ProcessIdentity actor = scenario.happen(*this);
        expectGoverned(actor, id, scenario.name);
        id += 2;
    }
}

TEST_F(GovernanceTest, AnExecInPlaceIsALaunchOfTheProgramItLeaves) {
    source.running = {editor, blocker, launcher};
    begin();
    // Blocked by a program whose child-process policy is block.
    send(1, execOf(proc(blocker.processID(), "/bin/sh"), blocker.processID()));
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    ASSERT_EQ(execRecords().size(), 1u);
    EXPECT_EQ(execRecords()[0].parentApp, blockerApp);
    // Asked for a program whose policy is ask.
    send(2, execOf(proc(launcher.processID(), "/bin/sh"), launcher.processID()), 30s);
    ASSERT_EQ(launchAsks.size(), 1u);
    EXPECT_EQ(launchAsks[0].question.parentApp, launcherApp);
    // Allowed for the editor (follow parent), whose rules then govern the shell.
    send(3, execOf(proc(editor.processID(), "/bin/sh"), editor.processID()));
    EXPECT_EQ(source.answer(3), EndpointVerdict::allow());
}

TEST_F(GovernanceTest, AnExecWhoseNewsWereDroppedIsCaughtByTheNextEvent) {
    // An inbox of one event: past eight notifications waiting, the oldest are dropped.
    makeEnforcer(EndpointEnforcer::Options{1, 256});
    source.running = {plainTool};
    begin();
    send(1, openOf(plainTool, "/blocked/f", Ops::read));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow()) << "no rules govern the tool";
    send(2, openOf(plainTool, "/blocked/g", Ops::read));
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());

    // The tool execs the editor's program; its news are lost behind others.
    const ProcessIdentity nowEditor = proc(plainTool.processID(), editor.executablePath().string(), "com.example.editor");
    source.notify(Note{Note::Exec{nowEditor}});
    for (std::int32_t pid = 7000; pid < 7010; ++pid) source.notify(Note{Note::Exit{pid}});
    EXPECT_GE(enforcer->droppedNotifications(), 1u);
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->processCount(), 1u);

    // The events name the program that runs now: its rules decide, on arrival too.
    for (std::uint64_t id = 3; id <= 5; ++id) {
        send(id, openOf(nowEditor, "/blocked/f", Ops::read));
        EXPECT_EQ(source.answer(id), EndpointVerdict::deny()) << id;
        ASSERT_FALSE(fileRecords().empty());
    }
    executor.runUntilIdle();
    advance(EndpointEnforcer::arrivalReportDelay);
    for (const auto& record : fileRecords()) {
        if (record.process == nowEditor) {
            EXPECT_EQ(record.governingApp, editorApp);
        }
    }
    EXPECT_EQ(enforcer->attribution(nowEditor, makeEnvelope(1)).governingApp(), editorApp);
}

// A process whose creation's news were lost may have been made by the editor: what every policy allows
// decides for it (the editor refuses "/blocked", the blocker every launch), never the default alone.
class LostNewsTest : public GovernanceTest {
protected:
    void expectStrictest(const ProcessIdentity& actor, std::uint64_t firstID) {
        send(firstID, openOf(actor, "/blocked/f", Ops::modify));
        EXPECT_EQ(source.answer(firstID), EndpointVerdict::deny());
        ASSERT_FALSE(fileRecords().empty());
        EXPECT_FALSE(fileRecords().back().governingApp.has_value());
        send(firstID + 1, openOf(actor, "/home/f", Ops::modify));
        EXPECT_EQ(source.answer(firstID + 1), EndpointVerdict::allow()) << "what no policy refuses";
        send(firstID + 2, execOf(proc(actor.processID(), "/usr/bin/ls", std::nullopt, actor.parentProcessID()),
                                 actor.processID()));
        EXPECT_EQ(source.answer(firstID + 2), EndpointVerdict::deny());
    }
    // A process started before the service, found by a lookup: judged by its live parents as always.
    void expectByLiveParents(std::uint64_t firstID) {
        const ProcessIdentity older = proc(160, "/usr/bin/tool", std::nullopt, 50);
        source.running.push_back(older);
        send(firstID, openOf(older, "/blocked/f", Ops::modify));
        EXPECT_EQ(source.answer(firstID), EndpointVerdict::allow());
    }
    const ProcessIdentity loginShell = proc(50, "/bin/bash");
    const ProcessIdentity editorProcess = proc(100, editor.executablePath().string(), "com.example.editor", 50);
    const ProcessIdentity orphan = proc(151, "/usr/bin/tool");
};

TEST_F(LostNewsTest, AProcessTheResynchronisationFindsIsHeldToTheStrictestPolicy) {
    source.running = {loginShell, editorProcess};
    begin();
    // The editor forked twice and the middle child left while the news were lost; the source found
    // the grandchild running under init.
    exec(editorProcess);
    note(Note{Note::Exec{orphan, true}});
    expectStrictest(orphan, 1);
    // What it starts carries the loss too.
    fork(151, 152);
    expectStrictest(proc(152, "/usr/bin/tool", std::nullopt, 151), 10);
    expectByLiveParents(20);
}

TEST_F(LostNewsTest, AProcessTheTreeLacksAfterDroppedNewsIsHeldToTheStrictestPolicy) {
    // An inbox of one event: past eight notifications waiting, the oldest are dropped.
    makeEnforcer(EndpointEnforcer::Options{1, 256});
    source.running = {loginShell, editorProcess};
    begin();
    expectByLiveParents(1);
    // The editor's double fork is among the dropped news.
    source.notify(Note{Note::Fork{100, 150}});
    source.notify(Note{Note::Fork{150, 151}});
    source.notify(Note{Note::Exit{150}});
    for (std::int32_t pid = 7000; pid < 7010; ++pid) source.notify(Note{Note::Exit{pid}});
    EXPECT_GE(enforcer->droppedNotifications(), 3u);
    executor.runUntilIdle();
    source.running.push_back(orphan);
    expectStrictest(orphan, 10);
    // The editor itself, and what it is seen to start from now on, are still its own.
    expectGoverned(editorProcess, 20, "the editor");
    fork(100, 170);
    expectGoverned(proc(170, "/bin/sh", std::nullopt, 100), 30, "a child seen being made");
}

TEST_F(GovernanceTest, AnAllowedLaunchStandsInTheLineageWhateverItsNewsSayLater) {
    // An exec's news name the program the process runs when they are read: by then the editor may
    // have left its image for a shell, or gone. The launch the enforcer allowed still counts.
    const ProcessIdentity loginShell = proc(50, "/bin/bash");
    source.running = {loginShell};
    begin();
    fork(50, 60);
    send(1, execOf(proc(60, editor.executablePath().string(), "com.example.editor", 50), 60));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    const ProcessIdentity shell = proc(60, "/bin/sh", std::nullopt, 50);
    exec(shell);  // read after the editor's exec in place
    expectGoverned(shell, 2, "the news name the next image");

    fork(50, 70);
    send(10, execOf(proc(70, editor.executablePath().string(), "com.example.editor", 50), 70));
    fork(70, 71);
    exit(70);  // gone before its exec's news were read: none came
    const ProcessIdentity child = proc(71, "/usr/bin/tool", std::nullopt, 1);
    exec(child);
    expectGoverned(child, 11, "the process had gone");
}

}  // namespace
}  // namespace harrowmet::testing
