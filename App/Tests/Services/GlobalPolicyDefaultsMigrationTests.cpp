/*
 * Checks the one-time removal of seeded deny rules from the global policy. The first test covers
 * the pure step, removingSeededSensitiveDenies, which returns a changed policy or nothing when no
 * rule matches. The other two cover runOnce, which applies that step to a catalog, saves the
 * result and then sets a flag in the settings. The order of save and flag is what makes a failed
 * run repeatable, and the flag is what keeps later runs from touching the rules.
 */
#include "Application/Services/Policy/GlobalPolicyDefaultsMigration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Storage/Models/SettingsKey.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Only the file rules differ from the product default, so the tests can tell whether the other
// parts of the policy came through unchanged.
GlobalPolicy globalWith(std::vector<FileRule> rules) {
    GlobalPolicy policy = GlobalPolicy::productDefault(aliceTemplates());
    policy.file.rules = std::move(rules);
    return policy;
}

std::vector<std::string> paths(const std::vector<FileRule>& rules) {
    std::vector<std::string> out;
    for (const auto& rule : rules) out.push_back(std::string(rule.path.string()) + (rule.includesSubpaths ? "/**" : ""));
    return out;
}

TEST(GlobalPolicyDefaultsMigration, RemovesExactlyTheRulesShapedLikeTheSeededDenies) {
    const std::vector<FileRule> seeded = aliceTemplates().sensitiveProtectionRules();
    const FileRule documents = pathRule("/home/alice/Documents", true, FileAccessGrant::readOnly);
    const FileRule before = pathRule("/home/alice/Before", false, FileAccessGrant::noAccess);

    struct Case {
        std::string name;
        std::vector<FileRule> rules;
        std::optional<std::vector<std::string>> kept;  // none: nothing to remove
    };
    std::vector<FileRule> allSeededAndDocuments = seeded;
    allSeededAndDocuments.push_back(documents);
    // A rule goes only if its path is a seeded one, it includes subpaths and it allows no
    // operation outright. An empty kept list means that every rule was removed, while nullopt
    // means that there was nothing to remove and no new policy is returned.
    const std::vector<Case> cases = {
        {"no rules", {}, std::nullopt},
        {"the six seeded rules and a user rule", allSeededAndDocuments,
         std::vector<std::string>{"/home/alice/Documents/**"}},
        {"asked operations do not matter",
         {pathRule("/home/alice/.ssh", true, FileAccessGrant(FileOperationSet::none, FileOperationSet::read))},
         std::vector<std::string>{}},
        {"without subpaths it stays", {pathRule("/home/alice/.ssh", false, FileAccessGrant::noAccess)}, std::nullopt},
        {"allowing reads it stays", {pathRule("/home/alice/.aws", true, FileAccessGrant::readOnly)}, std::nullopt},
        {"another user's folder stays", {pathRule("/home/bob/.ssh", true, FileAccessGrant::noAccess)}, std::nullopt},
        {"the order of the kept rules", {before, seeded[2], documents},
         std::vector<std::string>{"/home/alice/Before", "/home/alice/Documents/**"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GlobalPolicy policy = globalWith(c.rules);
        const std::optional<GlobalPolicy> result =
            GlobalPolicyDefaultsMigration::removingSeededSensitiveDenies(policy, aliceTemplates());
        // Stops the test on a mismatch, since c.kept is dereferenced below whenever there is a
        // result.
        ASSERT_EQ(result.has_value(), c.kept.has_value());
        if (!result) continue;
        EXPECT_EQ(paths(result->file.rules), *c.kept);
        EXPECT_EQ(result->network, policy.network);
        EXPECT_EQ(result->childProcess, policy.childProcess);
        EXPECT_EQ(result->file.defaultGrant, policy.file.defaultGrant);
        // Its own result holds nothing more to remove.
        EXPECT_FALSE(GlobalPolicyDefaultsMigration::removingSeededSensitiveDenies(*result, aliceTemplates()));
    }
}

TEST(GlobalPolicyDefaultsMigration, RunsOnceSavesTheResultAndRecordsThatItRan) {
    CapturedLog log;
    ServiceHarness h;
    PolicyCatalog catalog = emptyCatalog();
    catalog.global = globalWith(aliceTemplates().sensitiveProtectionRules());

    // A failed save is thrown and leaves the flag unset.
    h.policies->failures.failNext("saveGlobalPolicy", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    // If the flag were set despite the failed save, the next start would skip the migration and
    // the seeded rules would stay in storage for good.
    EXPECT_THROW(h.run(GlobalPolicyDefaultsMigration::runOnce(catalog, *h.policies, *h.settings, aliceTemplates())),
                 StorageError);
    // The flag is absent, not stored as false.
    EXPECT_EQ(h.run(h.storage.settings->value(SettingsKeys::hasRemovedSeededGlobalDenies())), std::nullopt);
    // The catalog in memory keeps its rules too, so it does not run ahead of what is stored.
    EXPECT_EQ(catalog.global.file.rules.size(), aliceTemplates().sensitiveProtectionRules().size());

    // The injected failure applied to one save only, so this second run stands for the retry at a
    // later start.
    h.run(GlobalPolicyDefaultsMigration::runOnce(catalog, *h.policies, *h.settings, aliceTemplates()));
    EXPECT_TRUE(catalog.global.file.rules.empty());
    EXPECT_EQ(h.storedCatalog().global, catalog.global);
    EXPECT_EQ(h.run(h.storage.settings->value(SettingsKeys::hasRemovedSeededGlobalDenies())), true);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Removed the seeded global sensitive-location denies (ADR-043)"));

    // Once the flag is set the rules stay, even when they have the seeded shape.
    catalog.global = globalWith(aliceTemplates().sensitiveProtectionRules());
    // By now a rule of this shape can only be one that was added after the migration, so it must
    // not be taken away.
    h.run(GlobalPolicyDefaultsMigration::runOnce(catalog, *h.policies, *h.settings, aliceTemplates()));
    EXPECT_EQ(catalog.global.file.rules.size(), aliceTemplates().sensitiveProtectionRules().size());
    // The failed attempt counts as one write and the retry as the other. The third run adds none.
    EXPECT_EQ(h.policies->writes(), (std::vector<std::string>{"saveGlobalPolicy", "saveGlobalPolicy"}));
}

TEST(GlobalPolicyDefaultsMigration, SetsTheFlagAlsoWhenNothingWasRemoved) {
    ServiceHarness h;
    PolicyCatalog catalog = emptyCatalog();
    // With no rules there is nothing to save, yet the flag must be set. Otherwise a matching rule
    // added later would be removed at the next start.
    h.run(GlobalPolicyDefaultsMigration::runOnce(catalog, *h.policies, *h.settings, aliceTemplates()));
    EXPECT_TRUE(h.policies->calls.empty());
    EXPECT_EQ(h.run(h.storage.settings->value(SettingsKeys::hasRemovedSeededGlobalDenies())), true);
}

}  // namespace
}  // namespace harrowmet
