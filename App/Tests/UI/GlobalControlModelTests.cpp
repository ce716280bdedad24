/*
 * Checks the global control hub and its child process page over one store. The hub derives
 * follower counts, a footer and a chip per row from the catalog and from a count of registered
 * applications that the world supplies. The page writes a single field of the global policy, and
 * the hub's rows show the new value when they are next read.
 */
#include <gtest/gtest.h>

#include "Features/GlobalControl/GlobalControlModel.h"
#include "UI/EditorTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

TEST(GlobalControlModel, FollowerCountsPerSectionNeverBelowZero) {
    PolicyCatalog catalog = emptyCatalog();
    const AppIdentity a = appIdentity("a"), b = appIdentity("b"), c = appIdentity("c");
    catalog.apps.insert_or_assign(a, ownNetworkPolicy(a, {}));
    catalog.apps.insert_or_assign(b, AppPolicy(b, AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, true, true)),
                                               AppFilePolicy::own(OwnFilePolicy()), AppChildProcessPolicy::followGlobal()));
    catalog.apps.insert_or_assign(c, ownChildPolicy(c, ChildProcessPolicy::block));
    EditorWorld w(catalog);
    GlobalControlModel m(*w.store, w.count());
    // Followers are the registered applications minus those with their own setting in that
    // section. Network has two of these (a and b), file one (b) and child process one (c), so 5
    // registered give 3, 4 and 4. With 1 registered, 1 - 2 in an unsigned type would wrap to a
    // huge number, hence the floor at zero.
    const struct {
        std::size_t registered;
        std::size_t network, file, child;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {5, 3, 4, 4}, {6, 4, 5, 5}};
    for (const auto& k : cases) {
        // The model was built before this assignment, so it has to ask for the count at each call
        // and not keep an early one.
        w.registered = k.registered;
        EXPECT_EQ(m.followerCount(PolicySection::network), k.network) << k.registered;
        EXPECT_EQ(m.followerCount(PolicySection::file), k.file) << k.registered;
        EXPECT_EQ(m.followerCount(PolicySection::childProcess), k.child) << k.registered;
        EXPECT_EQ(m.footer(), LocalizedText("globalControl.defaults.footer %lld", {std::int64_t(k.registered)}));
    }
}

TEST(GlobalControlModel, ChipsFollowTheGlobalPolicyAndTheChildPageChangesOnlyItsValue) {
    EditorWorld w;
    GlobalControlModel hub(*w.store, w.count());
    w.registered = 2;
    // The page receives the number itself, 2 here because no application has its own setting, and
    // not a way to ask again.
    GlobalChildProcessModel page(*w.store, hub.followerCount(PolicySection::childProcess));
    EXPECT_EQ(hub.rows()[2].chipText.key(), "childProcess.followParent.title");
    const GlobalPolicy before = w.store->catalog().global;

    w.run(page.choose(ChildProcessPolicy::block));
    EXPECT_EQ(page.current(), ChildProcessPolicy::block);
    EXPECT_EQ(hub.rows()[2].chipText.key(), "childProcess.block.title");
    EXPECT_EQ(hub.rows()[2].chipStatus, SemanticStatus::block);
    // Comparing the whole policy with a copy that differs in one field also catches an unwanted
    // change to the network or file defaults.
    GlobalPolicy expected = before;
    expected.childProcess = ChildProcessPolicy::block;
    EXPECT_EQ(w.store->catalog().global, expected);

    // The case in force again: nothing saved, no new snapshot.
    const std::uint64_t version = w.store->snapshotVersion();
    w.run(page.choose(ChildProcessPolicy::block));
    EXPECT_EQ(w.store->snapshotVersion(), version);

    // Two quick choices: the second stays.
    std::vector<Task<void>> choices;
    choices.push_back(page.choose(ChildProcessPolicy::ask));
    choices.push_back(page.choose(ChildProcessPolicy::independent));
    w.runTogether(std::move(choices));
    EXPECT_EQ(page.current(), ChildProcessPolicy::independent);

    // The impact line keeps the count from when the page opened.
    w.registered = 9;
    EXPECT_EQ(page.impactText(), LocalizedText("childProcess.globalImpact %lld", {std::int64_t(2)}));
    // Rows are read by position: network, file, child process. The first two still show their
    // defaults after all the child process choices.
    EXPECT_EQ(hub.rows()[0].chipText.key(), "networkMode.allowByDefault.title");
    EXPECT_EQ(hub.rows()[1].chipText.key(), "filePermission.readWrite");
}

}  // namespace
}  // namespace harrowmet
