/*
 * Checks two answers AskCoverage gives about a PolicyCatalog: whether it contains a setting that
 * asks, and whether that calls for a warning. The first test walks a table in which each row edits
 * a fresh empty catalog and states the expected answer. The second starts from a catalog known to
 * ask and varies the login start, the fallback verdict and the catalog in turn.
 */
#include "Application/Services/Activity/AskCoverage.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/PolicyFixtures.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Varies the fallback verdict alone and keeps the other settings constant, so differing answers
// from isWarningNeeded cannot come from them.
EnforcementSettings settingsFalling(NetworkVerdict fallback) {
    return EnforcementSettings(15, fallback, true, {}, true);
}

TEST(AskCoverage, FindsEveryPartOfTheCatalogThatCanAsk) {
    const AppIdentity app = appIdentity("a");
    // The asks field is the answer expected once change has run on an empty catalog. The first row
    // changes nothing and expects false, so a true in another row comes from that row's own edit.
    struct Case {
        std::string name;
        std::function<void(PolicyCatalog&)> change;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"the product default", [](PolicyCatalog&) {}, false},
        {"global network asks on new addresses",
         [](PolicyCatalog& c) { c.global.network.mode = NetworkMode::askOnNewAddress; }, true},
        {"global child processes ask", [](PolicyCatalog& c) { c.global.childProcess = ChildProcessPolicy::ask; }, true},
        {"global default grant asks", [](PolicyCatalog& c) { c.global.file.defaultGrant = FileAccessGrant::ask; }, true},
        {"a global file rule asks",
         [](PolicyCatalog& c) {
             c.global.file.rules = {pathRule("/home/alice/Documents", true, FileAccessGrant::askExceptExecute)};
         },
         true},
        {"only one application's own file rule asks",
         [&](PolicyCatalog& c) {
             // No default grant is set here, so the single rule is what makes this own policy ask.
             c.apps.insert_or_assign(
                 app, AppPolicy(app, AppNetworkPolicy::followGlobal(),
                                AppFilePolicy::own(OwnFilePolicy(
                                    std::nullopt,
                                    {pathRule("/home/alice/x", false,
                                              FileAccessGrant(FileOperationSet::read, FileOperationSet::modify))},
                                    true)),
                                AppChildProcessPolicy::followGlobal()));
         },
         true},
        {"an application's own default grant asks",
         [&](PolicyCatalog& c) {
             c.apps.insert_or_assign(app, AppPolicy(app, AppNetworkPolicy::followGlobal(),
                                                    AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::ask, {}, true)),
                                                    AppChildProcessPolicy::followGlobal()));
         },
         true},
        {"an application's own network mode asks",
         [&](PolicyCatalog& c) { c.apps.insert_or_assign(app, ownNetworkPolicy(app, {}, NetworkMode::askOnNewAddress)); },
         true},
        {"an application's own child processes ask",
         [&](PolicyCatalog& c) { c.apps.insert_or_assign(app, ownChildPolicy(app, ChildProcessPolicy::ask)); }, true},
        {"an application with own sections that do not ask",
         [&](PolicyCatalog& c) { c.apps.insert_or_assign(app, ownChildPolicy(app, ChildProcessPolicy::block)); }, false},
        {"a forced policy alone does not ask",
         [&](PolicyCatalog& c) {
             // Child processes are set to ask both for everything and for the one application, yet
             // the expected answer is false: usesAsking leaves forced policies out.
             c.forced = ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy(), ChildProcessPolicy::ask);
             c.forcedByApp.insert_or_assign(
                 app, ForcedPolicy(ForcedNetworkPolicy(false, {}), ForcedFilePolicy(), ChildProcessPolicy::ask));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyCatalog catalog = emptyCatalog();
        c.change(catalog);
        // A mismatch does not stop the loop, so the remaining rows still run.
        EXPECT_EQ(AskCoverage::usesAsking(catalog), c.asks);
    }
}

TEST(AskCoverage, WarnsOnlyWhenAsksFallBackToAllowAndTheApplicationDoesNotStartAtLogin) {
    PolicyCatalog asking = emptyCatalog();
    asking.global.network.mode = NetworkMode::askOnNewAddress;
    // The one combination here that warns. Each line below changes one of the three conditions,
    // and that is enough to turn the warning off.
    EXPECT_TRUE(AskCoverage::isWarningNeeded(asking, settingsFalling(NetworkVerdict::allow), false));
    EXPECT_FALSE(AskCoverage::isWarningNeeded(asking, settingsFalling(NetworkVerdict::allow), true));
    EXPECT_FALSE(AskCoverage::isWarningNeeded(asking, settingsFalling(NetworkVerdict::block), false));
    EXPECT_FALSE(AskCoverage::isWarningNeeded(emptyCatalog(), settingsFalling(NetworkVerdict::allow), false));
}

}  // namespace
}  // namespace harrowmet
