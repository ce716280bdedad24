#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirewallCore/Presets/FileAccessTemplates.h"

namespace harrowmet {
namespace file_access_templates_tests {

const FileAccessTemplates templates(FilePath("/Users/alice"));
const AppIdentity app("com.example.app");

std::vector<std::string> strings(const std::vector<FilePath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

std::vector<std::string> rulePaths(const OwnFilePolicy& policy) {
    std::vector<std::string> out;
    for (const auto& r : policy.rules) out.push_back(r.path.string());
    return out;
}

FileRule userRule(std::string_view path, bool includesSubpaths, FileAccessGrant grant = FileAccessGrant::readOnly) {
    return FileRule(Uuid::random(), FilePath(path), includesSubpaths, grant, std::string("mine"));
}

TEST(FileAccessTemplates, FixedLocations) {
    EXPECT_EQ(strings(templates.sensitiveLocations()),
              (std::vector<std::string>{"/Users/alice/.ssh", "/Users/alice/.gnupg", "/Users/alice/.aws",
                                        "/Users/alice/.kube", "/Users/alice/Library/Keychains",
                                        "/Users/alice/Library/Cookies"}));
    EXPECT_EQ(templates.sensitiveLocations()[4].depth(), 4u);  // "Library/Keychains" adds two components
    EXPECT_EQ(strings(templates.personalFolders()).back(), "/Users/alice/Library/Mobile Documents");
    EXPECT_EQ(templates.personalFolders().size(), 7u);
}

TEST(FileAccessTemplates, ContainerLocationsInTableOrder) {
    EXPECT_EQ(strings(templates.containerLocations(app)),
              (std::vector<std::string>{
                  "/Users/alice/Library/Application Support/com.example.app",
                  "/Users/alice/Library/Caches/com.example.app",
                  "/Users/alice/Library/Containers/com.example.app",
                  "/Users/alice/Library/Preferences/com.example.app.plist",
                  "/Users/alice/Library/Saved Application State/com.example.app.savedState",
                  "/Users/alice/Library/WebKit/com.example.app",
                  "/Users/alice/Library/HTTPStorages/com.example.app",
              }));
    // An executable-path identity's "/" characters add components below the folder.
    EXPECT_EQ(templates.containerLocations(AppIdentity("/usr/local/bin/tool"))[1].string(),
              "/Users/alice/Library/Caches/usr/local/bin/tool");
}

// The bundle identifier comes from outside: whatever it holds, a location never lands on its
// folder or above it. Such a location is dropped, not widened.
TEST(FileAccessTemplates, HostileBundleIdentifiersNeverLeaveTheirFolder) {
    struct Case {
        std::string bundle;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {".", {"/Users/alice/Library/Preferences/..plist", "/Users/alice/Library/Saved Application State/..savedState"}},
        {"..",
         {"/Users/alice/Library/Preferences/...plist", "/Users/alice/Library/Saved Application State/...savedState"}},
        {"", {"/Users/alice/Library/Preferences/.plist", "/Users/alice/Library/Saved Application State/.savedState"}},
        {"../../.ssh", {}},
        {"../x", {}},
        {"a/../..", {"/Users/alice/Library/Preferences/...plist",
                     "/Users/alice/Library/Saved Application State/...savedState"}},
        // Climbs out and back in: only where it lands strictly inside its own folder is it kept,
        // which is no more than the identifier "other" would give.
        {"../Caches/other", {"/Users/alice/Library/Caches/other"}},
        {"/..", {"/Users/alice/Library/Preferences/...plist",
                 "/Users/alice/Library/Saved Application State/...savedState"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bundle identifier \"" + c.bundle + "\"");
        const AppIdentity hostile(c.bundle);
        EXPECT_EQ(strings(templates.containerLocations(hostile)), c.expected);
        const OwnFilePolicy isolated = templates.isolated(hostile);
        EXPECT_EQ(rulePaths(isolated), c.expected);
        EXPECT_EQ(isolated.defaultGrant, FileAccessGrant::noAccess);
        EXPECT_EQ(templates.templateMatching(isolated, hostile), FileAccessTemplate::isolated);
    }
}

TEST(FileAccessTemplates, TemplatePolicies) {
    const OwnFilePolicy broad = templates.broad();
    EXPECT_EQ(broad.defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(broad.rules.empty());
    EXPECT_TRUE(broad.includesGlobalRules);

    const OwnFilePolicy strict = templates.strict();
    ASSERT_EQ(strict.rules.size(), 13u);
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(strict.rules[i].grant, i < 6 ? FileAccessGrant::noAccess : FileAccessGrant::askExceptExecute) << i;
        EXPECT_TRUE(strict.rules[i].includesSubpaths);
        EXPECT_FALSE(strict.rules[i].note);
    }
    EXPECT_EQ(strict.rules[0].path.string(), "/Users/alice/.ssh");
    EXPECT_EQ(strict.rules[6].path.string(), "/Users/alice/Desktop");

    const OwnFilePolicy isolated = templates.policy(FileAccessTemplate::isolated, app);
    EXPECT_EQ(isolated.defaultGrant, FileAccessGrant::noAccess);
    EXPECT_FALSE(isolated.includesGlobalRules);
    EXPECT_EQ(isolated.rules.size(), 7u);
    for (const auto& r : isolated.rules) EXPECT_EQ(r.grant, FileAccessGrant::fullAccess);

    // Fresh identifiers each time: unequal values, same configuration.
    const OwnFilePolicy a = templates.standard();
    const OwnFilePolicy b = templates.standard();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.hasSameConfiguration(b));
    EXPECT_TRUE(b.hasSameConfiguration(a));
    for (const auto& r : a.rules) EXPECT_EQ(r.grant, FileAccessGrant::ask);
}

TEST(FileAccessTemplates, Recognition) {
    OwnFilePolicy standardPlus = templates.standard();
    standardPlus.rules.push_back(userRule("/Users/alice/Projects", true));
    OwnFilePolicy broadPlus = templates.broad();
    broadPlus.rules.push_back(userRule("/Users/alice/Projects", true));
    OwnFilePolicy oneNoAccess = templates.standard();
    oneNoAccess.rules[2].grant = FileAccessGrant::noAccess;
    OwnFilePolicy notIncluding = templates.broad();
    notIncluding.includesGlobalRules = false;
    OwnFilePolicy noDefault = templates.broad();
    noDefault.defaultGrant = std::nullopt;
    const AppIdentity other("com.example.other");

    struct Case {
        const char* name;
        OwnFilePolicy policy;
        AppIdentity app;
        std::optional<FileAccessTemplate> expected;
    };
    const std::vector<Case> cases = {
        {"broad", templates.broad(), app, FileAccessTemplate::broad},
        {"standard", templates.standard(), app, FileAccessTemplate::standard},
        {"standard with a user rule", standardPlus, app, FileAccessTemplate::standard},
        {"broad with a user rule", broadPlus, app, std::nullopt},
        {"strict is not standard", templates.strict(), app, FileAccessTemplate::strict},
        {"one sensitive rule changed", oneNoAccess, app, std::nullopt},
        {"global rules excluded", notIncluding, app, std::nullopt},
        {"no default grant", noDefault, app, std::nullopt},
        {"isolated for its application", templates.isolated(app), app, FileAccessTemplate::isolated},
        {"isolated for another application", templates.isolated(app), other, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(templates.templateMatching(c.policy, c.app), c.expected) << c.name;

    for (const OwnFilePolicy& p : {templates.broad(), templates.strict(), standardPlus, noDefault})
        EXPECT_TRUE(p.includesAllRuleConfigurations(templates.broad()));
}

TEST(FileAccessTemplates, ApplyingKeepsOnlyTheUsersRules) {
    EXPECT_TRUE(templates.applying(FileAccessTemplate::standard, std::nullopt, app).hasSameConfiguration(templates.standard()));

    OwnFilePolicy anything(FileAccessGrant::readOnly, {userRule("/Users/alice/Projects", true)}, true);
    const OwnFilePolicy isolated = templates.applying(FileAccessTemplate::isolated, anything, app);
    EXPECT_TRUE(isolated.hasSameConfiguration(templates.isolated(app)));

    const FileRule projects = userRule("/Users/alice/Projects", true);
    const OwnFilePolicy current(FileAccessGrant::noAccess,
                                {projects, userRule("/Users/alice/.ssh", true, FileAccessGrant::ask)}, false);
    const OwnFilePolicy broad = templates.applying(FileAccessTemplate::broad, current, app);
    ASSERT_EQ(broad.rules.size(), 1u);
    EXPECT_EQ(broad.rules[0], projects);  // identifier and note kept
    EXPECT_EQ(broad.defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(broad.includesGlobalRules);

    // A rule on Documents with subpaths coincides with a strict rule and goes, even under standard;
    // the same place without subpaths is the user's own.
    const FileRule documentsExact = userRule("/Users/alice/Documents", false);
    const OwnFilePolicy withDocuments(FileAccessGrant::fullAccess,
                                      {userRule("/Users/alice/Documents", true), documentsExact}, true);
    const OwnFilePolicy standard = templates.applying(FileAccessTemplate::standard, withDocuments, app);
    ASSERT_EQ(standard.rules.size(), 7u);
    EXPECT_EQ(standard.rules.back(), documentsExact);
    const OwnFilePolicy plain = templates.standard();
    EXPECT_TRUE(std::equal(plain.rules.begin(), plain.rules.end(), standard.rules.begin(),
                           [](const FileRule& a, const FileRule& b) { return a.configuration() == b.configuration(); }));

    // A container rule of this application belongs to the isolated template.
    const OwnFilePolicy withCaches(FileAccessGrant::fullAccess,
                                   {userRule("/Users/alice/Library/Caches/com.example.app", true)}, true);
    EXPECT_TRUE(templates.applying(FileAccessTemplate::broad, withCaches, app).rules.empty());
}

TEST(FileAccessTemplates, TemplateJson) {
    for (FileAccessTemplate t : fileAccessTemplateAllCases)
        EXPECT_EQ(decode<FileAccessTemplate>(encode(t, JsonChannel::database), JsonChannel::database), t);
    EXPECT_EQ(encode(FileAccessTemplate::isolated, JsonChannel::xpc), Json("isolated"));
    EXPECT_THROW(decode<FileAccessTemplate>(Json("Strict"), JsonChannel::database), DecodeError);
    EXPECT_THROW(decode<FileAccessTemplate>(Json(2), JsonChannel::database), DecodeError);
}

}  // namespace file_access_templates_tests
}  // namespace harrowmet
