/*
 * Drives an enforcer with scripted events and checks what it answers, what it records and which
 * processes it knows. A test installs an envelope with update() and runs the event loop with
 * start(); send() then puts a numbered request, and source.answer() gives the verdict for that
 * number. Exec, fork and exit notifications change the process tree, through which a request finds
 * its parent. Muting, ancestry, attribution and the report source are tested without the loop, by
 * calls to the enforcer. Versions have to rise within a test, since an envelope that is not newer
 * than the current one is ignored.
 */
#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

using Kind = EndpointActivityRecord::TrustedActivityKind;

TEST_F(EnforcerTest, WithoutEnvelopeOrWithEnforcementOffEverythingIsAllowedAndNothingRecorded) {
    start();
    // With nothing running, the loop seeds an empty tree; version 0 below means that no envelope
    // has been taken yet.
    source.running = {};
    send(1, execOf(proc(900, "/usr/bin/anything"), blocker.processID()));
    send(2, deleteOf(locked, "/blocked/file"));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    EXPECT_EQ(enforcer->currentVersion(), 0u);

    SettingsShape off;
    off.enforcing = false;
    update(makeEnvelope(1, off));
    // Makes the parent of event 3 known, so that its allow cannot be put down to a parent that was
    // not found.
    source.notify(EndpointNotification{EndpointNotification::Exec{blocker}});
    send(3, execOf(proc(901, "/usr/bin/anything"), blocker.processID()));
    send(4, deleteOf(locked, "/blocked/file"));
    send(5, openOf(editor, "/blocked/file", FileOperationSet::read));
    EXPECT_EQ(source.answer(3), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(4), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(5), EndpointVerdict::allow());
    // Checked once for all five events: neither half of the test may leave a record or a launch
    // question behind.
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(launchAsks.empty());
}

TEST_F(EnforcerTest, TrustedActorsPassUnrecordedUnlessLocked) {
    update(makeEnvelope(1));
    start();
    // Both parents have to be in the tree before children 901 and 902 are launched, because a
    // launch names its parent by pid.
    source.notify(EndpointNotification{EndpointNotification::Exec{trusted}});
    source.notify(EndpointNotification{EndpointNotification::Exec{locked}});
    // The global default would allow; /blocked is only the editor's rule, so the locked app is checked
    // against an exec-blocking parent instead: a child launched by a trusted app is allowed unrecorded.
    send(1, execOf(proc(901, "/usr/bin/child"), trusted.processID()));
    send(2, deleteOf(trusted, "/etc/file"));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    EXPECT_TRUE(records.empty());

    // The locked application's exclusion is overridden: its events are decided and recorded.
    send(3, execOf(proc(902, "/usr/bin/child"), locked.processID()));
    send(4, deleteOf(locked, "/etc/file"));
    EXPECT_EQ(source.answer(3), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(4), EndpointVerdict::allow());
    // The verdict is allow here too, so it is the record that tells a locked application from one
    // that is merely trusted.
    ASSERT_EQ(execRecords().size(), 1u);
    EXPECT_EQ(execRecords()[0].parentApp, lockedApp);
    ASSERT_EQ(fileRecords().size(), 1u);
    EXPECT_EQ(fileRecords()[0].governingApp, lockedApp);
}

// Opens are added up under the tool's executable, not under the file opened, and the sum is
// reported once an event of a later minute arrives.
TEST_F(EnforcerTest, TrustedPlatformActivityIsCountedPerMinute) {
    update(makeEnvelope(1));
    start();
    const auto at = [this](double secondsSince1970) { clock.setCurrentDate(Date::fromSecondsSince1970(secondsSince1970)); };
    const double tenOClock = 1'767'261'600;  // a whole minute
    source.notify(EndpointNotification{EndpointNotification::Exec{platformTool}});
    at(tenOClock + 10);
    send(2, openOf(platformTool, "/etc/hosts", FileOperationSet::read));
    EXPECT_TRUE(records.empty()) << "the first trusted event flushes an empty table";
    at(tenOClock + 50);
    send(3, openOf(platformTool, "/etc/passwd", FileOperationSet::read));
    EXPECT_TRUE(records.empty());
    // 65 s lies in the next minute, so this event flushes the two opens made at 10 s and 50 s. It
    // belongs to the new minute itself and is not reported yet, hence a count of 2 and not 3.
    at(tenOClock + 65);
    send(4, openOf(platformTool, "/etc/group", FileOperationSet::read));
    for (std::uint64_t id = 2; id <= 4; ++id) EXPECT_EQ(source.answer(id), EndpointVerdict::allow()) << id;

    const auto counted = trustedRecords();
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].count, 2);
    EXPECT_EQ(counted[0].kind, Kind::fileAccess);
    EXPECT_EQ(counted[0].subject, "/usr/bin/ls");
    EXPECT_EQ(counted[0].executable, FilePath("/usr/bin/ls"));
    EXPECT_EQ(counted[0].originBundle, std::nullopt);
    EXPECT_EQ(records.size(), 1u) << "nothing else is reported for trusted platform activity";
}

TEST_F(EnforcerTest, MutingFollowsTheEnvelopeAndIsRetriedAfterAFailure) {
    SettingsShape shape;
    shape.excluded = {MonitoringExclusion(trustedApp, FilePath("/opt/trusted")),
                     MonitoringExclusion(editorApp, std::nullopt),
                     MonitoringExclusion(lockedApp, FilePath("/opt/locked"))};
    // The failed call is remembered, so version 6 sends the same list again although nothing in it
    // has changed.
    source.muteSucceeds = false;
    update(makeEnvelope(5, shape));
    ASSERT_EQ(source.muteCalls.size(), 1u);
    EXPECT_EQ(source.muteCalls[0], std::vector<FilePath>{FilePath("/opt/trusted")})
        << "no path, or a lock, keeps an exclusion out";
    EXPECT_EQ(logSink->messages(), std::vector<std::string>{"Kernel muting for trusted apps not fully applied; will retry"});

    source.muteSucceeds = true;
    update(makeEnvelope(6, shape));
    ASSERT_EQ(source.muteCalls.size(), 2u);
    EXPECT_EQ(source.muteCalls[1], source.muteCalls[0]);

    update(makeEnvelope(7, shape));
    EXPECT_EQ(source.muteCalls.size(), 2u) << "the same list is not sent again";
    shape.excluded.push_back(MonitoringExclusion(launcherApp, FilePath("/opt/launcher")));
    // The launcher is in the shape now, but version 7 is already in place, so the longer list goes
    // out only with version 8.
    update(makeEnvelope(7, shape));
    EXPECT_EQ(source.muteCalls.size(), 2u) << "an envelope of the same version is ignored";
    update(makeEnvelope(8, shape));
    ASSERT_EQ(source.muteCalls.size(), 3u);
    EXPECT_EQ(source.muteCalls[2], (std::vector<FilePath>{FilePath("/opt/trusted"), FilePath("/opt/launcher")}));
    EXPECT_EQ(enforcer->currentVersion(), 8u);
    // An older version is turned down just like an equal one.
    update(makeEnvelope(3, shape));
    EXPECT_EQ(enforcer->currentVersion(), 8u);
}

TEST_F(EnforcerTest, AncestryCompletionStops) {
    struct Case {
        const char* name;
        std::vector<ProcessIdentity> inspectable;
        std::int32_t from;
        int maxDepth;
        std::vector<std::int32_t> known;  // pids in the tree afterwards
        // Queries to the source, counting those that find nothing: "parent unknown" finds 900,
        // fails on 850 and makes 2.
        int lookups;
    };
    // Traced for the limit of 2: 900 is looked up, then its parent 850, and the walk ends before
    // 800. A process that is its own parent ends after one lookup instead of circling up to depth
    // 64.
    const Case cases[] = {
        {"chain to pid 1 stops before it", {proc(900, "/a", std::nullopt, 850), proc(850, "/b", std::nullopt, 1)}, 900, 64,
         {900, 850}, 2},
        {"self-parented", {proc(900, "/a", std::nullopt, 900)}, 900, 64, {900}, 1},
        {"depth 0 looks nothing up", {proc(900, "/a", std::nullopt, 850)}, 900, 0, {}, 0},
        {"unknown to the source", {}, 900, 64, {}, 1},
        {"depth limit counts steps to a parent", {proc(900, "/a", std::nullopt, 850), proc(850, "/b", std::nullopt, 800),
                                                   proc(800, "/c", std::nullopt, 1)},
         900, 2, {900, 850}, 2},
        {"parent unknown ends quietly", {proc(900, "/a", std::nullopt, 850)}, 900, 64, {900}, 2},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh enforcer, as processes found in an earlier case would stay in
        // the tree and spoil the counts.
        makeEnforcer();
        source.inspectable.clear();
        source.lookups = 0;
        for (const ProcessIdentity& p : c.inspectable) source.inspectable.emplace(p.processID(), p);
        enforcer->completeAncestry(c.from, c.maxDepth);
        EXPECT_EQ(enforcer->processCount(), c.known.size()) << c.name;
        EXPECT_EQ(source.lookups, c.lookups) << c.name;
    }
}

TEST_F(EnforcerTest, AttributionFillsInAncestorsAndTheResponsibleProcess) {
    update(makeEnvelope(1));
    source.inspectable.emplace(editor.processID(), editor);
    // The helper has no application of its own, so the governing one has to come from its parent,
    // which at this point is known to the source but not to the tree.
    const ProcessIdentity helper = proc(901, "/usr/bin/helper", std::nullopt, editor.processID());
    const auto attributed = enforcer->attribution(helper, *std::make_shared<SnapshotEnvelope>(makeEnvelope(1)));
    EXPECT_EQ(attributed.governingApp(), editorApp) << "inherited from the editor found through the source";
    EXPECT_EQ(enforcer->processCount(), 2u);

    // Its parent is pid 1, where the walk stops, so the launcher is reached through the
    // responsible pid instead. The tree then holds the helper, the editor, 902 and the launcher,
    // which makes 4.
    const ProcessIdentity responsible(902, 1, FilePath("/usr/bin/x"), std::nullopt, std::nullopt, std::nullopt, false,
                                      CodeIdentity::unknown, std::nullopt, launcher.processID(), std::nullopt);
    source.inspectable.emplace(launcher.processID(), launcher);
    (void)enforcer->attribution(responsible, makeEnvelope(1));
    EXPECT_EQ(enforcer->processCount(), 4u) << "the responsible process was looked up too";
}

TEST_F(EnforcerTest, ReportSourceIsTheFirstRefusedCheck) {
    // Each check requests read: allowing read lets it pass, allowing nothing makes it refused.
    const auto checkOf = [](FileOperationSet allowed, PolicySource source) {
        return EndpointEnforcer::FileCheck{FilePath("/a"), FileOperationSet::read, allowed, FileOperationSet::none, source,
                                           EndpointEnforcer::FileAskKey{"k", FilePath("/"), FileOperationSet::none},
                                           FilePath("/"), true};
    };
    EXPECT_EQ(EndpointEnforcer::reportSource({checkOf(FileOperationSet::read, PolicySource::app),
                                              checkOf(FileOperationSet::none, PolicySource::forced)}),
              PolicySource::forced);
    // With nothing refused, the source of the first check is reported.
    EXPECT_EQ(EndpointEnforcer::reportSource({checkOf(FileOperationSet::read, PolicySource::app),
                                              checkOf(FileOperationSet::read, PolicySource::global)}),
              PolicySource::app);
}

TEST_F(EnforcerTest, LoopSeedsTheTreeFollowsNotificationsAndEndsWithTheStream) {
    source.running = {editor, launcher};
    start();
    EXPECT_EQ(enforcer->processCount(), 2u);
    // Starting from 2, the fork adds 901, the exit drops the launcher and the exec adds the
    // blocker: 2 + 1 - 1 + 1 = 3.
    source.notify(EndpointNotification{EndpointNotification::Fork{editor.processID(), 901}});
    source.notify(EndpointNotification{EndpointNotification::Exit{launcher.processID()}});
    source.notify(EndpointNotification{EndpointNotification::Exec{blocker}});
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->processCount(), 3u);
    EXPECT_FALSE(loop.isFinished());
    // Ending the stream is what lets the loop finish; the executor has to run once more for the
    // loop to see it.
    source.finish();
    executor.runUntilIdle();
    EXPECT_TRUE(loop.isFinished());
}

}  // namespace
}  // namespace harrowmet::testing
