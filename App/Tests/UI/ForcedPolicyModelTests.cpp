/*
 * Drives ForcedPolicyViewModel through an EditorWorld and checks the lock entry it keeps for one
 * application in the store's catalog. Edits come back as tasks, which the tests hand to run or
 * runTogether before they look at the outcome. That outcome is read from the model's getters, from
 * the store's catalog and from the writes or stored copy behind it, so a change that reaches one
 * but not the others is noticed. Each test builds its own world, and the constant app is all they
 * share.
 */
#include <gtest/gtest.h>

#include "Features/Applications/Lock/ForcedPolicyViewModel.h"
#include "UI/EditorTestSupport.h"

namespace harrowmet {
namespace forced_policy_model_tests {

using namespace harrowmet::testing;

const AppIdentity app = appIdentity("locked");

TEST(ForcedPolicyModel, IsolationAloneMakesAndRemovesTheEntryAndKeepsHosts) {
    EditorWorld w;
    ForcedPolicyViewModel m(app, *w.store);
    EXPECT_FALSE(m.hasAnyLock());
    w.run(m.setNetworkLocked(true));
    EXPECT_TRUE(m.isNetworkLocked());
    // The catalog holds an entry while something is locked. Isolation is the sole lock here, so
    // switching it off must erase the key, not leave an empty policy under it.
    EXPECT_TRUE(w.store->catalog().forcedByApp.contains(app));
    w.run(m.setNetworkLocked(false));
    EXPECT_FALSE(w.store->catalog().forcedByApp.contains(app));
    EXPECT_FALSE(m.hasAnyLock());

    // Scheme, user, port, path and capitals are all typed in, but the rule keeps the host alone:
    // port 8443 is dropped and the port matcher stays at any.
    w.run(m.addBlockedDomain("https://user@Tracker.Example:8443/path?q"));
    w.run(m.setNetworkLocked(true));
    // Unlike above, the entry still has a host, so lifting isolation must not erase it.
    w.run(m.setNetworkLocked(false));
    ASSERT_EQ(m.blockedDomains().size(), 1u);
    const NetworkRule rule = m.blockedDomains()[0];
    EXPECT_EQ(rule.host, *HostMatcher::fromUserInput("tracker.example"));
    EXPECT_EQ(rule.port, PortMatcher::any());
    EXPECT_EQ(rule.transport, NetworkProtocol::any);
    EXPECT_EQ(rule.direction, NetworkDirection::any);
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_FALSE(rule.expiresAt);
    EXPECT_FALSE(rule.note);
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(ForcedPolicyModel, TextThatNamesNoHostChangesNothing) {
    EditorWorld w;
    ForcedPolicyViewModel m(app, *w.store);
    for (const char* text : {"", "   ", "not a host", "exa mple.com", "http://", "a..b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ForcedPolicyViewModel::canAddDomain(text));
        // Called although canAddDomain has just refused the text: the add must do its own check
        // and not count on the caller.
        w.run(m.addBlockedDomain(text));
    }
    EXPECT_TRUE(w.h.policies->writes().empty());
    for (const char* text : {"example.com", "*.example.com", "10.0.0.0/8", "2001:db8::1", " 192.168.1.1 "})
        EXPECT_TRUE(ForcedPolicyViewModel::canAddDomain(text)) << text;
}

TEST(ForcedPolicyModel, ChildProcessesFoldersAndClearAll) {
    PolicyCatalog catalog = emptyCatalog();
    // Ask counts as a lock but not as a block, so hasAnyLock and blocksChildProcesses differ from
    // the start.
    catalog.forcedByApp.insert_or_assign(app, ForcedPolicy(ForcedNetworkPolicy::none(), ForcedFilePolicy(), ChildProcessPolicy::ask));
    EditorWorld w(catalog);
    ForcedPolicyViewModel m(app, *w.store);
    EXPECT_TRUE(m.hasAnyLock());
    EXPECT_FALSE(m.blocksChildProcesses());
    w.run(m.setBlocksChildProcesses(true));
    EXPECT_TRUE(m.blocksChildProcesses());
    w.run(m.setBlocksChildProcesses(false));
    // Switching the block off leaves no value at all; the ask that stood there before is not
    // brought back.
    EXPECT_EQ(w.store->scopedForcedPolicy(app).childProcess, std::nullopt);
    EXPECT_FALSE(m.hasAnyLock());

    w.run(m.addProtectedFolder(FilePath("/home/alice/Private")));
    w.run(m.addProtectedFolder(FilePath("/home/alice/Private")));  // duplicates are kept
    ASSERT_EQ(m.protectedFolders().size(), 2u);
    const ForcedFileRestriction folder = m.protectedFolders()[0];
    EXPECT_TRUE(folder.includesSubpaths);
    EXPECT_EQ(folder.deniedOperations, FileOperationSet::all);
    // Both entries have the same path, so removal goes by id and takes one of the two.
    w.run(m.removeProtectedFolder(folder.id));
    EXPECT_EQ(m.protectedFolders().size(), 1u);

    w.run(m.clearAll());
    EXPECT_FALSE(m.hasAnyLock());
    EXPECT_FALSE(w.store->catalog().forcedByApp.contains(app));
    // Clearing an empty policy and removing an unknown id must not save, which an unchanged number
    // of writes shows.
    const auto writes = w.h.policies->writes().size();
    w.run(m.clearAll());
    w.run(m.removeBlockedDomain(Uuid::random()));
    EXPECT_EQ(w.h.policies->writes().size(), writes);
}

TEST(ForcedPolicyModel, OperationsInQuickSuccessionAllLand) {
    EditorWorld w;
    ForcedPolicyViewModel m(app, *w.store);
    // All five tasks exist before runTogether is called. Were each to build its policy from the
    // state at that moment, the last save would wipe out the other four.
    std::vector<Task<void>> operations;
    operations.push_back(m.setNetworkLocked(true));
    operations.push_back(m.addBlockedDomain("one.example"));
    operations.push_back(m.addBlockedDomain("two.example"));
    operations.push_back(m.addProtectedFolder(FilePath("/srv")));
    operations.push_back(m.setBlocksChildProcesses(true));
    w.runTogether(std::move(operations));
    EXPECT_TRUE(m.isNetworkLocked());
    ASSERT_EQ(m.blockedDomains().size(), 2u);
    EXPECT_EQ(m.blockedDomains()[1].host, *HostMatcher::fromUserInput("two.example"));
    EXPECT_EQ(m.protectedFolders().size(), 1u);
    EXPECT_TRUE(m.blocksChildProcesses());
    EXPECT_EQ(w.stored(), w.store->catalog());

    // A removal queued behind additions removes only its own entry.
    const Uuid first = m.blockedDomains()[0].id;
    std::vector<Task<void>> more;
    more.push_back(m.addBlockedDomain("three.example"));
    more.push_back(m.removeBlockedDomain(first));
    w.runTogether(std::move(more));
    // One and two, plus three, minus one, leaves two and three, so three now stands at index 1.
    ASSERT_EQ(m.blockedDomains().size(), 2u);
    EXPECT_EQ(m.blockedDomains()[1].host, *HostMatcher::fromUserInput("three.example"));
}

TEST(ForcedPolicyModel, AFailedSaveShowsTheStoresErrorAndTheReloadedLock) {
    EditorWorld w;
    ForcedPolicyViewModel m(app, *w.store);
    int announcements = 0;
    Subscription s = m.changed.connect([&] { ++announcements; });
    // The next save throws, so the lock has to read as off again and the error has to show up as a
    // key.
    w.h.policies->failures.failNext("saveForcedPolicy", std::make_exception_ptr(std::runtime_error("disk full")));
    w.run(m.setNetworkLocked(true));
    EXPECT_FALSE(m.isNetworkLocked());
    EXPECT_EQ(m.errorKey(), "error.generic");
    EXPECT_GT(announcements, 0);
}

}  // namespace forced_policy_model_tests
}  // namespace harrowmet
