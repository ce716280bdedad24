/*
 * Checks the file access templates for a Linux home folder: which places they guard, which places
 * belong to a program, and what the resulting policies allow. Base and personal folders are read
 * first, from environment variables and the user's folder settings; the templates turn them into
 * ordered rules, and an effective policy then decides on single paths. Further tests cover
 * recognising a template in an existing policy and applying one while keeping the user's own
 * rules. Rules get fresh identifiers, so policies are mostly compared by configuration rather than
 * by equality. One test changes the process environment and has to restore it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"

namespace harrowmet {
namespace file_access_templates_tests {

// Shared by most tests and built from the home folder alone; the expected paths rest on the
// default base folders below it.
const FileAccessTemplates templates(FilePath("/home/alice"));
const AppIdentity app("org.example.App");
// An application is known here either by a dotted identifier or by the path of its program. For a
// path, only the last component names its own places, here tool.
const AppIdentity tool("/home/alice/bin/tool");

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

// The identifier is random and the note is one that template rules do not carry, so comparing a
// whole rule later proves that this very rule was kept and not rebuilt. The note does not protect
// a rule: applying a template goes by place.
FileRule userRule(std::string_view path, bool includesSubpaths, FileAccessGrant grant = FileAccessGrant::readOnly) {
    return FileRule(Uuid::random(), FilePath(path), includesSubpaths, grant, std::string("mine"));
}

/// An environment of the given variables only.
std::function<std::optional<std::string>(std::string_view)> environment(std::map<std::string, std::string> values) {
    // The map is moved into the returned function, which therefore stays valid after the argument
    // is gone.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        // An unset variable gives no value, which differs from one set to the empty string; the
        // tests below use both.
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(FileAccessTemplates, SensitiveAndPersonalLocationsAreTheLinuxOnes) {
    EXPECT_EQ(strings(templates.sensitiveLocations()),
              (std::vector<std::string>{"/home/alice/.ssh", "/home/alice/.gnupg", "/home/alice/.aws", "/home/alice/.kube",
                                        "/home/alice/.password-store", "/home/alice/.mozilla",
                                        "/home/alice/.config/chromium", "/home/alice/.config/google-chrome",
                                        "/home/alice/.local/share/keyrings"}));
    EXPECT_EQ(strings(templates.personalFolders()),
              (std::vector<std::string>{"/home/alice/Desktop", "/home/alice/Documents", "/home/alice/Downloads",
                                        "/home/alice/Music", "/home/alice/Pictures", "/home/alice/Videos"}));

    // Keyrings and browser profiles move with the XDG base folders.
    const FileAccessTemplates moved(
        FilePath("/home/alice"),
        UserFolders::reading(FilePath("/home/alice"),
                             environment({{"XDG_CONFIG_HOME", "/srv/alice/conf"}, {"XDG_DATA_HOME", "/srv/alice/data"}}),
                             std::nullopt));
    // The list has a fixed order, and its last three entries depend on the configuration and data
    // folders. Only these are compared here.
    const std::vector<std::string> sensitive = strings(moved.sensitiveLocations());
    EXPECT_EQ(std::vector<std::string>(sensitive.end() - 3, sensitive.end()),
              (std::vector<std::string>{"/srv/alice/conf/chromium", "/srv/alice/conf/google-chrome",
                                        "/srv/alice/data/keyrings"}));
}

// One variable is usable and three are not. A relative path, an empty string and the root folder
// all fall back to the default; with the root as state folder, a program's own place would lie
// directly below it.
TEST(UserFolders, BaseFoldersComeFromTheEnvironmentWhereAbsolute) {
    const FilePath home("/home/alice");
    const UserFolders folders = UserFolders::reading(
        home,
        environment({{"XDG_CONFIG_HOME", "/home/alice/conf"},
                     {"XDG_DATA_HOME", "relative/data"},  // a relative value counts as unset
                     {"XDG_CACHE_HOME", ""},
                     {"XDG_STATE_HOME", "/"}}),
        std::nullopt);
    EXPECT_EQ(folders.configHome.string(), "/home/alice/conf");
    EXPECT_EQ(folders.dataHome.string(), "/home/alice/.local/share");
    EXPECT_EQ(folders.cacheHome.string(), "/home/alice/.cache");
    EXPECT_EQ(folders.stateHome.string(), "/home/alice/.local/state");
    // A null function is accepted in place of an environment and, with no settings file either,
    // gives the plain defaults.
    EXPECT_EQ(UserFolders::reading(home, nullptr, std::nullopt), UserFolders::defaults(home));
}

// The settings file is a list of quoted assignments in which only $HOME is expanded. Folders are
// decided one by one, so a bad line affects its own folder and leaves the others alone.
TEST(UserFolders, UserDirsFileMovesRenamesAndTurnsOffFolders) {
    const FilePath home("/home/alice");
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> usual = strings(UserFolders::defaults(home).personal);
    // A folder the text does not mention keeps its usual name, and a moved folder keeps its
    // position. In the row with escapes the leading spaces are accepted, \" becomes a plain quote,
    // and the second music line replaces the first. In the row that turns folders off, five are
    // dropped, since $HOME/.. is the parent of the home folder, and only Videos is left. $HOMEWORK
    // is not read as $HOME followed by WORK, and the byte that is no UTF-8 becomes a question
    // mark.
    const std::vector<Case> cases = {
        {"no file settings: the usual names", "# nothing here\n", usual},
        {"translated names below the home folder",
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"
         "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
         {"/home/alice/Schreibtisch", "/home/alice/Dokumente", "/home/alice/Downloads", "/home/alice/Musik",
          "/home/alice/Bilder", "/home/alice/Videos"}},
        {"an absolute folder, escapes and the last setting winning",
         "  XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"\"\nXDG_MUSIC_DIR=\"$HOME/old\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n",
         {"/home/alice/Desktop", "/data/My \"Docs\"", "/home/alice/Downloads", "/home/alice/Tunes",
          "/home/alice/Pictures", "/home/alice/Videos"}},
        // Set to the home folder itself, a folder is turned off; one that would cover the whole home
        // folder (or the machine) must not become a rule for everything there.
        {"turned off or covering the home folder",
         "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"/\"\n"
         "XDG_MUSIC_DIR=\"/home\"\nXDG_PICTURES_DIR=\"$HOME/..\"\n",
         {"/home/alice/Videos"}},
        // A value that cannot be read leaves the usual folder guarded rather than none.
        {"unreadable settings keep the usual folders",
         "XDG_DESKTOP_DIR=$HOME/Unquoted\nXDG_DOCUMENTS_DIR=\"$HOME/Unclosed\nXDG_DOWNLOAD_DIR=\"relative\"\n"
         "XDG_MUSIC_DIR=\"$HOMEWORK\"\n",
         usual},
        {"bytes that are no UTF-8", "XDG_VIDEOS_DIR=\"$HOME/Vid\xE9os\"\n",
         {"/home/alice/Desktop", "/home/alice/Documents", "/home/alice/Downloads", "/home/alice/Music",
          "/home/alice/Pictures", "/home/alice/Vid?os"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strings(UserFolders::reading(home, nullptr, c.file).personal), c.expected);
    }
}

// What the application builds its templates from: this process's environment and the user's file.
TEST(UserFolders, CurrentReadsTheEnvironmentAndTheUsersFile) {
    // mkdtemp replaces the six X characters in place, so the string must be writable and the
    // folder path may be taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "user-folders-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::filesystem::path folder(pattern);
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the pointer from getenv need not stay valid after the setenv call
    // below.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);

    // The folder exists but is still empty. A missing settings file is no error and leaves the
    // usual personal folders.
    const UserFolders withoutFile = UserFolders::current(FilePath("/home/alice"));
    EXPECT_EQ(withoutFile.configHome.string(), folder.string());
    EXPECT_EQ(withoutFile.personal, UserFolders::defaults(FilePath("/home/alice")).personal);

    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before it is read below.
    std::ofstream(folder / "user-dirs.dirs") << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    const UserFolders withFile = UserFolders::current(FilePath("/home/alice"));
    // Documents is the second personal folder, after Desktop. The second call sees the new file,
    // so the result of the first one was not kept.
    EXPECT_EQ(withFile.personal.at(1).string(), "/home/alice/Dokumente");

    // The environment belongs to the whole process, and later tests would otherwise see the
    // temporary folder. A variable that was unset before is removed again, since setting it to an
    // empty string would be a different state.
    if (previous) ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // With an error code the removal reports failure without throwing, so a leftover folder does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(FileAccessTemplates, OwnPlacesAreTheXdgFoldersOfTheProgramsName) {
    // The four places come in a fixed order: configuration, data, cache and state. A program known
    // by its path has no Flatpak folder.
    EXPECT_EQ(strings(templates.containerLocations(tool)),
              (std::vector<std::string>{"/home/alice/.config/tool", "/home/alice/.local/share/tool",
                                        "/home/alice/.cache/tool", "/home/alice/.local/state/tool"}));
    // An application identifier also owns its Flatpak folder.
    EXPECT_EQ(strings(templates.containerLocations(app)),
              (std::vector<std::string>{"/home/alice/.config/org.example.App", "/home/alice/.local/share/org.example.App",
                                        "/home/alice/.cache/org.example.App", "/home/alice/.local/state/org.example.App",
                                        "/home/alice/.var/app/org.example.App"}));
    const FileAccessTemplates moved(
        FilePath("/home/alice"),
        UserFolders::reading(FilePath("/home/alice"),
                             environment({{"XDG_CONFIG_HOME", "/home/alice/conf"}, {"XDG_CACHE_HOME", "/var/cache/alice"}}),
                             std::nullopt));
    // Base folders move independently: configuration and cache follow their variables, while data
    // and state stay below the home folder.
    EXPECT_EQ(strings(moved.containerLocations(tool)),
              (std::vector<std::string>{"/home/alice/conf/tool", "/home/alice/.local/share/tool", "/var/cache/alice/tool",
                                        "/home/alice/.local/state/tool"}));
}

// The identifier comes from outside (a desktop entry, an imported document) and a program may be named
// anything: a place never lands on a base folder, above it, in another program's folder or on a keyring.
TEST(FileAccessTemplates, HostileNamesNeverReachBeyondTheirOwnPlace) {
    struct Case {
        std::string identifier;
        std::vector<std::string> expected;
    };
    // The first six identifiers give no place at all. A slash is accepted only in the path of a
    // program, so a/b is rejected and not shortened to b, while /usr/bin/chromium becomes
    // chromium. Its configuration folder is also on the sensitive list and is left out; the other
    // three places remain.
    const std::vector<Case> cases = {
        {".", {}},
        {"..", {}},
        {"", {}},
        {"/", {}},
        {"../../.ssh", {}},
        {"a/b", {}},
        // The data folder of a program named "keyrings" is the keyring folder: left out.
        {"/home/alice/bin/keyrings",
         {"/home/alice/.config/keyrings", "/home/alice/.cache/keyrings", "/home/alice/.local/state/keyrings"}},
        {"/usr/bin/chromium",
         {"/home/alice/.local/share/chromium", "/home/alice/.cache/chromium", "/home/alice/.local/state/chromium"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("identifier \"" + c.identifier + "\"");
        const AppIdentity hostile(c.identifier);
        EXPECT_EQ(strings(templates.containerLocations(hostile)), c.expected);
        // Having no place of its own does not loosen isolation. The policy then has no rules and
        // still denies by default.
        const OwnFilePolicy isolated = templates.isolated(hostile);
        EXPECT_EQ(rulePaths(isolated), c.expected);
        EXPECT_EQ(isolated.defaultGrant, FileAccessGrant::noAccess);
        // Recognition holds even with an empty rule list, because the expected rules are worked
        // out from the same identity.
        EXPECT_EQ(templates.templateMatching(isolated, hostile), FileAccessTemplate::isolated);
    }
}

// Looks at the policies as data: default grant, rules and their order, and whether global rules
// are included. What they allow on real paths is tested further down.
TEST(FileAccessTemplates, TemplatePolicies) {
    const OwnFilePolicy broad = templates.broad();
    EXPECT_EQ(broad.defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(broad.rules.empty());
    EXPECT_TRUE(broad.includesGlobalRules);

    // Strict reads and runs anywhere but writes only in the program's own places.
    const OwnFilePolicy strict = templates.strict(tool);
    EXPECT_EQ(strict.defaultGrant, FileAccessTemplates::strictDefaultGrant);
    EXPECT_TRUE(strict.defaultGrant->allows(FileOperation::read));
    EXPECT_TRUE(strict.defaultGrant->allows(FileOperation::execute));
    EXPECT_FALSE(strict.defaultGrant->allows(FileOperation::modify));
    EXPECT_FALSE(strict.defaultGrant->allows(FileOperation::create));
    EXPECT_TRUE(strict.includesGlobalRules);
    // Nine sensitive locations, six personal folders and the four places of tool, in that order.
    // The size must be right before the loop and the fixed indexes below rely on it.
    ASSERT_EQ(strict.rules.size(), 9u + 6u + 4u);
    for (std::size_t i = 0; i < strict.rules.size(); ++i) {
        // Index 8 is the last denied location, 9 to 14 ask except for running programs, and from
        // 15 on the program has full access.
        const FileAccessGrant expected = i < 9    ? FileAccessGrant::noAccess
                                         : i < 15 ? FileAccessGrant::askExceptExecute
                                                  : FileAccessGrant::fullAccess;
        EXPECT_EQ(strict.rules[i].grant, expected) << i;
        EXPECT_TRUE(strict.rules[i].includesSubpaths);
        EXPECT_FALSE(strict.rules[i].note);
    }
    EXPECT_EQ(strict.rules[0].path.string(), "/home/alice/.ssh");
    EXPECT_EQ(strict.rules[9].path.string(), "/home/alice/Desktop");
    EXPECT_EQ(strict.rules[15].path.string(), "/home/alice/.config/tool");

    const OwnFilePolicy isolated = templates.policy(FileAccessTemplate::isolated, app);
    EXPECT_EQ(isolated.defaultGrant, FileAccessGrant::noAccess);
    // Global rules are left out, so a rule meant for other programs cannot open a place to an
    // isolated one.
    EXPECT_FALSE(isolated.includesGlobalRules);
    // The four base folder places and the Flatpak folder, as this application is known by an
    // identifier and not by a path.
    EXPECT_EQ(isolated.rules.size(), 5u);
    for (const auto& r : isolated.rules) EXPECT_EQ(r.grant, FileAccessGrant::fullAccess);

    // Fresh identifiers each time: unequal values, same configuration.
    const OwnFilePolicy a = templates.standard();
    const OwnFilePolicy b = templates.standard();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.hasSameConfiguration(b));
    EXPECT_TRUE(b.hasSameConfiguration(a));
    // Standard has rules for the sensitive locations only; personal folders fall under its default
    // grant.
    EXPECT_EQ(a.rules.size(), 9u);
    for (const auto& r : a.rules) EXPECT_EQ(r.grant, FileAccessGrant::ask);
}

/// What a program under one template may do at one place, as the enforcers decide it.
struct Expectation {
    const char* path;
    FileOperation operation;
    FileVerdict verdict;
};

// Resolves an own policy on its own, with no forced restrictions and without adding global rules
// even if the policy includes them. The policy must have a default grant, because the optional is
// read without a check. Rules keep their order and are marked as coming from the application.
EffectiveFilePolicy effective(const OwnFilePolicy& own) {
    std::vector<Sourced<FileRule>> rules;
    for (const FileRule& r : own.rules) rules.emplace_back(r, PolicySource::app);
    // As the application resolves policies: file names are case-sensitive.
    return EffectiveFilePolicy(Sourced<FileAccessGrant>(*own.defaultGrant, PolicySource::app), std::move(rules), {},
                               FilePathMatchingOptions::caseSensitive);
}

void expectDecisions(const OwnFilePolicy& own, const std::vector<Expectation>& expectations) {
    // Resolved once and then asked for each path, so the expectations are answered by one and the
    // same policy.
    const EffectiveFilePolicy policy = effective(own);
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(std::string(e.path) + " operation " + std::to_string(static_cast<int>(e.operation)));
        EXPECT_EQ(policy.access(FilePath(e.path)).decision(e.operation).verdict, e.verdict);
    }
}

using D = FileVerdict;
using Op = FileOperation;

// A dynamically linked program under isolation must still load: the loader cache, libc, the locale
// archive and its own configuration are readable, while the user's files stay out of reach.
TEST(FileAccessTemplates, AnIsolatedProgramStartsAndReachesOnlyItsOwnPlaces) {
    // The rules of this policy name only the program's own places, so the permitted system paths
    // come from the effective policy itself. They are narrow: reading libc is allowed but changing
    // it is not. Paths match by whole components, so /usr/libexec gains nothing from /usr/lib. The
    // spelling Tool is another folder, because matching is case-sensitive here.
    expectDecisions(templates.isolated(tool),
                    {
                        {"/etc/ld.so.cache", Op::read, D::allow},
                        {"/lib/x86_64-linux-gnu/libc.so.6", Op::read, D::allow},
                        {"/usr/lib/x86_64-linux-gnu/libc.so.6", Op::read, D::allow},
                        {"/usr/lib/locale/locale-archive", Op::read, D::allow},
                        {"/usr/share/zoneinfo/Europe/Berlin", Op::read, D::allow},
                        {"/etc/localtime", Op::read, D::allow},
                        {"/etc/nsswitch.conf", Op::read, D::allow},
                        {"/dev/null", Op::modify, D::allow},
                        {"/home/alice/.config/tool/settings.ini", Op::read, D::allow},
                        {"/home/alice/.config/tool/settings.ini", Op::modify, D::allow},
                        {"/home/alice/.cache/tool/x", Op::create, D::allow},
                        // Readable is not writable, and nothing else of the system comes along.
                        {"/usr/lib/x86_64-linux-gnu/libc.so.6", Op::modify, D::deny},
                        {"/etc/ld.so.cache", Op::modify, D::deny},
                        {"/etc/shadow", Op::read, D::deny},
                        {"/etc/hostname", Op::read, D::deny},
                        {"/usr/libexec/secret", Op::read, D::deny},
                        {"/home/alice/notes.txt", Op::read, D::deny},
                        {"/home/alice/.ssh/id_ed25519", Op::read, D::deny},
                        {"/home/alice/.config/other/settings.ini", Op::read, D::deny},
                        {"/home/alice/.config/Tool/settings.ini", Op::read, D::deny},
                    });
}

TEST(FileAccessTemplates, StrictWritesOnlyInItsOwnPlacesAndStandardAsksBeforeKeyrings) {
    // Three layers meet here. The default grant lets notes.txt be read but not changed, personal
    // folders ask for both, and sensitive locations deny reading although the default would allow
    // it. Writing to /dev/null works even though no rule of the template names it.
    expectDecisions(templates.strict(tool),
                    {
                        {"/home/alice/.config/tool/settings.ini", Op::modify, D::allow},
                        {"/home/alice/.local/state/tool/log", Op::create, D::allow},
                        {"/home/alice/notes.txt", Op::read, D::allow},
                        {"/home/alice/notes.txt", Op::modify, D::deny},
                        {"/home/alice/new.txt", Op::create, D::deny},
                        {"/home/alice/.config/other/settings.ini", Op::modify, D::deny},
                        {"/usr/bin/ls", Op::execute, D::allow},
                        {"/dev/null", Op::modify, D::allow},
                        {"/home/alice/Documents/report.odt", Op::read, D::ask},
                        {"/home/alice/Documents/report.odt", Op::modify, D::ask},
                        {"/home/alice/.local/share/keyrings/login.keyring", Op::read, D::deny},
                        {"/home/alice/.mozilla/firefox/profiles.ini", Op::read, D::deny},
                        {"/home/alice/.password-store/bank.gpg", Op::read, D::deny},
                    });
    // Standard asks before the listed sensitive locations and allows the rest, so a change in
    // Videos passes where strict would ask.
    expectDecisions(templates.standard(),
                    {
                        {"/home/alice/.local/share/keyrings/login.keyring", Op::read, D::ask},
                        {"/home/alice/.config/google-chrome/Default/Cookies", Op::read, D::ask},
                        {"/home/alice/Videos/clip.webm", Op::modify, D::allow},
                        {"/home/alice/notes.txt", Op::modify, D::allow},
                    });
}

// Recognition compares default grant, inclusion of global rules and rule configurations with what
// the template would produce for the given application. Identifiers play no part, since each call
// makes new ones.
TEST(FileAccessTemplates, Recognition) {
    OwnFilePolicy standardPlus = templates.standard();
    standardPlus.rules.push_back(userRule("/home/alice/Projects", true));
    OwnFilePolicy broadPlus = templates.broad();
    // A user rule is tolerated beside the rules of standard but not in broad. Broad has no rules
    // of its own to recognise, so any policy with its default grant would otherwise pass for it.
    broadPlus.rules.push_back(userRule("/home/alice/Projects", true));
    OwnFilePolicy oneNoAccess = templates.standard();
    // Changes the grant of one of the nine rules and leaves its place alone, which is enough to
    // lose the match.
    oneNoAccess.rules[2].grant = FileAccessGrant::noAccess;
    OwnFilePolicy notIncluding = templates.broad();
    notIncluding.includesGlobalRules = false;
    OwnFilePolicy noDefault = templates.broad();
    noDefault.defaultGrant = std::nullopt;
    const AppIdentity other("org.example.Other");

    struct Case {
        const char* name;
        OwnFilePolicy policy;
        AppIdentity app;
        std::optional<FileAccessTemplate> expected;
    };
    // Strict and isolated contain the places of one application, so their policies match only
    // together with that application. The other one has different folders, and the answer is then
    // no template at all, not a similar one.
    const std::vector<Case> cases = {
        {"broad", templates.broad(), app, FileAccessTemplate::broad},
        {"standard", templates.standard(), app, FileAccessTemplate::standard},
        {"standard with a user rule", standardPlus, app, FileAccessTemplate::standard},
        {"broad with a user rule", broadPlus, app, std::nullopt},
        {"strict is not standard", templates.strict(app), app, FileAccessTemplate::strict},
        {"strict of another application", templates.strict(other), app, std::nullopt},
        {"one sensitive rule changed", oneNoAccess, app, std::nullopt},
        {"global rules excluded", notIncluding, app, std::nullopt},
        {"no default grant", noDefault, app, std::nullopt},
        {"isolated for its application", templates.isolated(app), app, FileAccessTemplate::isolated},
        {"isolated for another application", templates.isolated(app), other, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(templates.templateMatching(c.policy, c.app), c.expected) << c.name;

    // Broad has no rules, so its rule configurations are contained in any policy. The check passes
    // without a default grant too, which shows that only rules are compared.
    for (const OwnFilePolicy& p : {templates.broad(), templates.strict(app), standardPlus, noDefault})
        EXPECT_TRUE(p.includesAllRuleConfigurations(templates.broad()));
}

TEST(FileAccessTemplates, ApplyingKeepsOnlyTheUsersRules) {
    // Without a current policy there is nothing to keep, and the result is the plain template.
    EXPECT_TRUE(templates.applying(FileAccessTemplate::standard, std::nullopt, app).hasSameConfiguration(templates.standard()));

    OwnFilePolicy anything(FileAccessGrant::readOnly, {userRule("/home/alice/Projects", true)}, true);
    // The current policy has a rule on Projects, yet the result equals a plain isolated policy.
    // Unlike broad and standard below, isolated takes over no user rules.
    const OwnFilePolicy isolated = templates.applying(FileAccessTemplate::isolated, anything, app);
    EXPECT_TRUE(isolated.hasSameConfiguration(templates.isolated(app)));

    const FileRule projects = userRule("/home/alice/Projects", true);
    // The rule on .ssh has its own grant and note but sits on a sensitive location, so it counts
    // as part of a template and is dropped. The rule on Projects matches no template place and
    // stays.
    const OwnFilePolicy current(FileAccessGrant::noAccess,
                                {projects, userRule("/home/alice/.ssh", true, FileAccessGrant::ask)}, false);
    const OwnFilePolicy broad = templates.applying(FileAccessTemplate::broad, current, app);
    ASSERT_EQ(broad.rules.size(), 1u);
    EXPECT_EQ(broad.rules[0], projects);  // identifier and note kept
    // The default grant and the inclusion of global rules come from the new template: noAccess
    // becomes fullAccess, and false becomes true.
    EXPECT_EQ(broad.defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(broad.includesGlobalRules);

    // A rule on Documents with subpaths coincides with a strict rule and goes, even under standard;
    // the same place without subpaths is the user's own.
    const FileRule documentsExact = userRule("/home/alice/Documents", false);
    const OwnFilePolicy withDocuments(FileAccessGrant::fullAccess,
                                      {userRule("/home/alice/Documents", true), documentsExact}, true);
    const OwnFilePolicy standard = templates.applying(FileAccessTemplate::standard, withDocuments, app);
    // Nine template rules and the one kept user rule. Of the two rules on Documents, only the one
    // without subpaths survives.
    ASSERT_EQ(standard.rules.size(), 10u);
    EXPECT_EQ(standard.rules.back(), documentsExact);
    const OwnFilePolicy plain = templates.standard();
    // Kept rules follow the template's own, so the first nine must line up with a fresh standard
    // policy. The second range has no end given and must be at least as long as the first, which
    // the size check above ensures. Configurations are compared because the identifiers differ.
    EXPECT_TRUE(std::equal(plain.rules.begin(), plain.rules.end(), standard.rules.begin(),
                           [](const FileRule& a, const FileRule& b) { return a.configuration() == b.configuration(); }));

    // An own place of this application belongs to the strict and isolated templates.
    const OwnFilePolicy withCache(FileAccessGrant::fullAccess, {userRule("/home/alice/.cache/org.example.App", true)},
                                  true);
    // The rule goes even though broad would not create it: the places of all templates are
    // cleared, so no remains of strict stay behind after a switch.
    EXPECT_TRUE(templates.applying(FileAccessTemplate::broad, withCache, app).rules.empty());
}

// A template is stored as its bare name. Another spelling or a number is refused with an
// exception, so a stored value is never taken for a position in the list of cases.
TEST(FileAccessTemplates, TemplateJson) {
    for (FileAccessTemplate t : fileAccessTemplateAllCases)
        EXPECT_EQ(decode<FileAccessTemplate>(encode(t, JsonChannel::database), JsonChannel::database), t);
    EXPECT_EQ(encode(FileAccessTemplate::isolated, JsonChannel::xpc), Json("isolated"));
    EXPECT_THROW(decode<FileAccessTemplate>(Json("Strict"), JsonChannel::database), DecodeError);
    EXPECT_THROW(decode<FileAccessTemplate>(Json(2), JsonChannel::database), DecodeError);
}

}  // namespace file_access_templates_tests
}  // namespace harrowmet
