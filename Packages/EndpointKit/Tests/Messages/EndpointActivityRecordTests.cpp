/*
 * Checks how an enforcer's activity record is turned into one ActivityEvent, and how a verdict is
 * reduced to allowed or blocked. The tests pass hand-built exec, file and trusted-platform records
 * to activityEvent() and read the fields of the result, above all which source supplies the
 * subject and the team when several could. No enforcer runs; the tests share only constants: an
 * editor app, a tool outside its bundle, and a lineage that leads from the tool back to the
 * editor.
 */
#include <gtest/gtest.h>

#include "EndpointKit/Messages/EndpointActivityRecord.h"
#include "EndpointTestSupport.h"

namespace harrowmet {
namespace {

using testing::process;
using Record = EndpointActivityRecord;

const Date when = Date(1000.0);

// Bundle, signing and team identifiers all differ, so an expected value shows which of them was
// picked.
const ProcessIdentity editor = process(10, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor",
                                       "com.example.editor.sig", "EDTEAM");
// Has a team but neither a bundle nor a signing identifier, so its team can be told apart from the
// editor's.
const ProcessIdentity tool = process(11, "/usr/local/bin/tool", std::nullopt, std::nullopt, "TOOLTEAM");
// The chain starts at the tool and ends at the editor's executable; the first argument is the
// bundle folder against which executables are compared.
const Lineage fromEditor(FilePath("/Applications/Editor.app"), editor,
                         {FilePath("/usr/local/bin/tool"), editor.executablePath()});

// Each case leaves out the sources ahead of the one it expects. With no parent app, for example,
// the origin supplies "com.example.editor.sig", its signing identifier, rather than its bundle
// identifier; with no origin either, the child describes itself.
TEST(EndpointActivityMapping, ExecSubjectComesFromTheParentAppThenTheOriginThenTheChild) {
    struct Case {
        const char* name;
        std::optional<AppIdentity> parentApp;
        Lineage lineage;
        ProcessIdentity child;
        std::string subject;
    };
    const ProcessIdentity bundled = process(20, "/opt/App.app/Contents/MacOS/App", "com.example.child");
    const ProcessIdentity bare = process(21, "/usr/bin/env");
    const Case cases[] = {
        {"signing identifier first", AppIdentity("com.example.parent", "T", "com.example.parent.sig"), Lineage::unknown(),
         bare, "com.example.parent.sig"},
        {"bundle identifier without signing", AppIdentity("com.example.parent"), Lineage::unknown(), bare,
         "com.example.parent"},
        {"origin process", std::nullopt, fromEditor, bare, "com.example.editor.sig"},
        {"child bundle identifier", std::nullopt, Lineage::unknown(), bundled, "com.example.child"},
        {"child executable path", std::nullopt, Lineage::unknown(), bare, "/usr/bin/env"},
    };
    for (const Case& c : cases) {
        const ActivityEvent event = activityEvent(
            Record{Record::Exec{c.child, c.parentApp, EndpointVerdict::allow(), PolicySource::app, c.lineage}}, when);
        // Only the subject varies between the cases; the target is the child's path whoever
        // launched it.
        EXPECT_EQ(event.subjectIdentifier(), c.subject) << c.name;
        EXPECT_EQ(event.kind(), ActivityEvent::Kind::processLaunch) << c.name;
        EXPECT_EQ(event.target(), c.child.executablePath().string()) << c.name;
    }
}

// PARENTTEAM shows up in neither event. With an origin the team is the editor's EDTEAM, and
// without one it is the tool's own TOOLTEAM, while the parent is still reported as the governing
// app.
TEST(EndpointActivityMapping, ExecTeamIgnoresTheParentApp) {
    const AppIdentity parent("com.example.parent", "PARENTTEAM");
    const ActivityEvent withOrigin = activityEvent(
        Record{Record::Exec{tool, parent, EndpointVerdict::deny(), PolicySource::forced, fromEditor}}, when);
    EXPECT_EQ(withOrigin.subjectTeamIdentifier(), "EDTEAM");
    EXPECT_EQ(withOrigin.governingBundleIdentifier(), "com.example.parent");
    EXPECT_EQ(withOrigin.outcome(), ActivityEvent::Outcome::blocked);
    EXPECT_EQ(withOrigin.source(), PolicySource::forced);

    const ActivityEvent withoutOrigin = activityEvent(
        Record{Record::Exec{tool, parent, EndpointVerdict::allow(), PolicySource::app, Lineage::unknown()}}, when);
    EXPECT_EQ(withoutOrigin.subjectTeamIdentifier(), "TOOLTEAM");
}

// The editor's executable lies under "/Applications/Editor.app", so naming it would add nothing to
// the origin. With an unknown lineage there is no bundle to compare with, and even the tool goes
// unnamed.
TEST(EndpointActivityMapping, FileExecutableIsNamedOnlyOutsideTheOriginBundle) {
    struct Case {
        const char* name;
        ProcessIdentity process;
        Lineage lineage;
        std::optional<std::string> executable;
    };
    const Case cases[] = {
        {"inside the origin bundle", editor, fromEditor, std::nullopt},
        {"a tool outside the bundle", tool, fromEditor, "/usr/local/bin/tool"},
        {"unknown lineage", tool, Lineage::unknown(), std::nullopt},
    };
    for (const Case& c : cases) {
        const ActivityEvent event = activityEvent(
            Record{Record::File{c.process, FilePath("/Users/a/doc.txt"), FileOperationSet::read, EndpointVerdict::allow(),
                                PolicySource::app, std::nullopt, c.lineage}},
            when);
        EXPECT_EQ(event.executable(), c.executable) << c.name;
    }
}

TEST(EndpointActivityMapping, FileRecordCarriesOperationsLineageAndTeamInOrder) {
    const FileOperationSet operations = FileOperationSet::read | FileOperationSet::modify;
    const AppIdentity governing("com.example.gov", "GOVTEAM");
    // The verdict grants read alone, yet the event keeps the requested set, read and modify.
    const ActivityEvent event = activityEvent(
        Record{Record::File{tool, FilePath("/"), operations, EndpointVerdict::allowOperations(FileOperationSet::read),
                            PolicySource::app, governing, fromEditor}},
        when);
    EXPECT_EQ(event.target(), "/");
    EXPECT_EQ(event.operations(), operations);
    EXPECT_EQ(event.outcome(), ActivityEvent::Outcome::blocked);  // a partial grant counts as blocked
    EXPECT_EQ(event.subjectIdentifier(), "com.example.gov");
    EXPECT_EQ(event.subjectTeamIdentifier(), "GOVTEAM");
    EXPECT_EQ(event.governingBundleIdentifier(), "com.example.gov");
    EXPECT_EQ(event.originBundlePath(), "/Applications/Editor.app");
    EXPECT_EQ(event.chain(), (std::vector<std::string>{"/usr/local/bin/tool", editor.executablePath().string()}));
    EXPECT_FALSE(event.isAppleTrusted());
    EXPECT_EQ(event.occurrences(), 1);

    // With a governing app that has no team, the origin's team comes next, ahead of the tool's own
    // TOOLTEAM.
    const ActivityEvent noGoverningTeam = activityEvent(
        Record{Record::File{tool, FilePath("/x"), operations, EndpointVerdict::allow(), PolicySource::global,
                            AppIdentity("com.example.gov"), fromEditor}},
        when);
    EXPECT_EQ(noGoverningTeam.subjectTeamIdentifier(), "EDTEAM");
}

TEST(EndpointActivityMapping, TrustedPlatformRecordIsOneAllowedEventWithItsCount) {
    // The record has no verdict or policy source of its own, so the mapping supplies allowed and
    // global. One path serves as both target and executable, and the 17 accesses become a count
    // rather than 17 events.
    const ActivityEvent event = activityEvent(
        Record{Record::TrustedApple{"com.apple.mdworker", FilePath("/usr/libexec/mdworker"), std::nullopt,
                                    Record::TrustedActivityKind::fileAccess, 17}},
        when);
    EXPECT_EQ(event.occurrences(), 17);
    EXPECT_TRUE(event.isAppleTrusted());
    EXPECT_EQ(event.outcome(), ActivityEvent::Outcome::allowed);
    EXPECT_EQ(event.source(), PolicySource::global);
    EXPECT_EQ(event.kind(), ActivityEvent::Kind::fileAccess);
    EXPECT_EQ(event.target(), "/usr/libexec/mdworker");
    EXPECT_EQ(event.executable(), "/usr/libexec/mdworker");
    EXPECT_FALSE(event.subjectTeamIdentifier());
    EXPECT_TRUE(event.chain().empty());
}

TEST(EndpointVerdictTests, OnlyAWholeAllowIsReportedAllowed) {
    EXPECT_EQ(EndpointVerdict::allow().outcome(), ActivityEvent::Outcome::allowed);
    EXPECT_EQ(EndpointVerdict::deny().outcome(), ActivityEvent::Outcome::blocked);
    // The form of the verdict decides, not the size of its set: even a grant of all operations is
    // reported as blocked. Only allow() yields an allowed outcome here.
    EXPECT_EQ(EndpointVerdict::allowOperations(FileOperationSet::all).outcome(), ActivityEvent::Outcome::blocked);
    // Equality takes the operation set into account, not just the form of the verdict.
    EXPECT_NE(EndpointVerdict::allowOperations(FileOperationSet::read),
              EndpointVerdict::allowOperations(FileOperationSet::modify));
}

}  // namespace
}  // namespace harrowmet
