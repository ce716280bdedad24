/*
 * Checks how a desktop entry or a program file is turned into an application identity, a display
 * name and an icon, and when an entry's claim to an identifier is not believed. The first tests
 * cover the parser alone: Exec quoting, field codes and localized names. The others build a small
 * file system with system folders and a user's home, and ask an inspector about paths in it, with
 * code identities coming from a table instead of real signatures. What decides is who owns the
 * entry and the program, so the tests that need two different owners run only as root.
 */
#include "Platform/Workspace/AppBundleInspector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Workspace/DesktopEntry.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using Case = AppBundleInspector::InspectionError::Case;

// Needs no account on the machine, since lchown takes the bare number.
constexpr uid_t otherUser = 4242;
// The literal is split after \x7F because E is a hex digit and would be read as part of the
// escape. 7 bytes and 57 zeros make 64, the size of a 64-bit ELF header.
const std::string elf = std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(57, '\0');

/// A system data folder, a second one, and the home of a user with an applications folder and a bin
/// folder. Run as root the user's tree belongs to another user, as it would on a real system.
class WorkspaceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/harrowmet-workspace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        asRoot = ::geteuid() == 0;
        environment.systemApplicationFolders = {root + "/usr/share/applications", root + "/opt/share/applications"};
        environment.userApplicationFolder = root + "/home/alice/.local/share/applications";
        environment.homeDirectory = root + "/home/alice";
        // A relative and an empty element come first, which a shell would look up from the current
        // folder. The system's folder stands before the user's.
        environment.searchPath = "relative/bin::" + root + "/usr/bin:" + root + "/home/alice/bin";
        environment.locale = "";
        // Whoever runs the test counts as the system's owner, so the files made here pass as
        // system files without root as well. In that case the user has the same id, and ownership
        // cannot tell the two apart.
        environment.systemOwner = ::geteuid();
        environment.userID = asRoot ? otherUser : ::geteuid();
        // Only the first system folder is created, so searches and listings also have to cope with
        // one that does not exist.
        fs::create_directories(environment.systemApplicationFolders[0]);
        fs::create_directories(environment.userApplicationFolder);
        fs::create_directories(root + "/usr/bin");
        fs::create_directories(root + "/home/alice/bin");

        file("usr/bin/viewer", elf, 0755);
        file("usr/bin/harrowmet", elf, 0755);
        file("home/alice/bin/evil", elf, 0755);
        file("home/alice/bin/tool", elf, 0755);
        file("My Apps/My Tool", elf, 0755);
        file("usr/bin/script", "#!/bin/sh\necho hi\n", 0755);
        // Three bytes, one fewer than the ELF magic number, so a check must not read past what is
        // there.
        file("usr/bin/short", "\x7F" "EL", 0755);
        // Has the right content but no execute permission, the reverse of the script above.
        file("usr/bin/plain", elf, 0644);
        // Programs that are not entered in the table have no known signer. The platform identity
        // has no identifier or team, while the product has both.
        code->setFile(root + "/usr/bin/viewer",
                      ExecutableIdentity{ExecutableIdentity::Kind::platform, root + "/usr/bin/viewer", {}, {}});
        code->setFile(root + "/usr/bin/harrowmet",
                      ExecutableIdentity{ExecutableIdentity::Kind::product, root + "/usr/bin/harrowmet",
                                         "com.qemtor.harrowmet", "7KQ2WX5M3T"});
        // The group for the extra action has its own Name and Exec, which must not replace those
        // of the main group.
        systemEntry("org.example.Viewer.desktop",
                    "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\nName[de_CH]=Aaluegerli\n"
                    "Name[sr@latin]=Pregled\nIcon=org.example.Viewer\nExec=viewer --new-window %U\n"
                    "[Desktop Action new]\nName=Other\nExec=other\n");
        systemEntry("com.qemtor.harrowmet.desktop", "[Desktop Entry]\nName=Harrowmet\nExec=harrowmet\n");
    }
    void TearDown() override {
        std::error_code ignored;
        // TearDown also runs after a failed SetUp, when root is still empty.
        if (!root.empty()) fs::remove_all(root, ignored);
    }

    std::string file(const std::string& relative, const std::string& text, mode_t mode = 0644) {
        const std::string path = root + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before the mode is set. The mode is set by chmod because the umask would cut down one
        // given at creation.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string systemEntry(const std::string& name, const std::string& text) {
        return file("usr/share/applications/" + name, text);
    }
    std::string userEntry(const std::string& name, const std::string& text) {
        return file("home/alice/.local/share/applications/" + name, text);
    }
    /// The user's home and everything in it belong to the user.
    void handHomeToUser() {
        // Call this after the last file in the home has been written, as later ones would belong
        // to root. Without root it does nothing: ownership cannot be given away, and the files
        // already belong to the user in the environment.
        if (!asRoot) return;
        // lchown changes a link itself; chown would follow it and could hand a system program to
        // the user. The iterator leaves out the folder it starts from, so that one is changed
        // separately.
        for (const auto& item : fs::recursive_directory_iterator(root + "/home/alice"))
            ASSERT_EQ(::lchown(item.path().c_str(), otherUser, otherUser), 0);
        ASSERT_EQ(::lchown((root + "/home/alice").c_str(), otherUser, otherUser), 0);
    }

    // Built anew for each call, so a change to environment, such as another locale, takes effect
    // at the next inspection.
    AppBundleInspector inspector() const { return AppBundleInspector(environment, code); }

    // Returns the kind of error with which an inspection was refused, and checks on the way that
    // the message names the path.
    static Case failure(const AppBundleInspector& inspector, const std::string& path) {
        try {
            inspector.inspect(path);
        } catch (const AppBundleInspector::InspectionError& error) {
            // The message names what was inspected, so a log line says which file it was about.
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            return error.kind();
        }
        ADD_FAILURE() << path << " was accepted";
        // Only there to return something: the failure recorded above fails the test even where the
        // caller expects this very value.
        return Case::notABundle;
    }

    std::string root;
    bool asRoot = false;
    AppBundleInspector::Environment environment;
    std::shared_ptr<TableIdentitySource> code = std::make_shared<TableIdentitySource>();
};

TEST(DesktopEntry, ExecLinesLoseQuotingAndFieldCodes) {
    struct Row {
        std::string exec;
        std::vector<std::string> arguments;
    };
    // The strings are escaped once more for C++, so the text under test has fewer backslashes than
    // the source. A quote that is never closed voids the whole line and gives an empty list. In
    // x%uy the code vanishes and leaves xy, while "a %f b" keeps both spaces around it.
    const std::vector<Row> rows = {
        {"viewer --new-window %U", {"viewer", "--new-window"}},
        {"\"/opt/My Apps/tool\" --open %f", {"/opt/My Apps/tool", "--open"}},
        {"tool --ratio=50%% %i %c %k", {"tool", "--ratio=50%"}},
        {"\"/a \\\"quoted\\\" name\" x", {"/a \"quoted\" name", "x"}},
        {"  spaced\tout  ", {"spaced", "out"}},
        {"\"unterminated", {}},
        {"%F", {}},
        // Quoting is undone before field codes are expanded, so "%%" inside quotes is "%" too.
        {"tool \"50%% off\" \"%%\"", {"tool", "50% off", "%"}},
        {"tool \"a %f b\" x%uy", {"tool", "a  b", "xy"}},
        // Inside quotes a backslash escapes only " ` $ and itself; before anything else it stays.
        {"tool \"\\$HOME\" \"\\`id\\`\" \"a\\\\b\" \"\\q\\n\"", {"tool", "$HOME", "`id`", "a\\b", "\\q\\n"}},
        // An argument quoted empty is an argument; one made only of field codes goes.
        {"tool \"\" x \"\"", {"tool", "", "x", ""}},
        {"tool %f%u \"%F\"", {"tool"}},
        // A lone or unknown code is invalid and stays as written.
        {"tool 100% %z %", {"tool", "100%", "%z", "%"}},
        {"tool \"a\"\"b\" c\"d e\"", {"tool", "ab", "cd e"}},
        {"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(DesktopEntry::splitExec(row.exec), row.arguments) << row.exec;

    // \s is an escape of the file format for a space. It is undone when the value is read, before
    // the words are split, and here the quotes keep that space inside the path.
    auto entry = DesktopEntry::parse("[Desktop Entry]\nExec=\"/opt/App\\sName/run\" %u\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->execArguments(), (std::vector<std::string>{"/opt/App Name/run"}));
    // Without a [Desktop Entry] group there is no entry at all, even if another group has an Exec
    // key.
    EXPECT_FALSE(DesktopEntry::parse("[Other]\nExec=x\n"));
    // The string escape "\\" comes first, then the quoting: four backslashes in the file are one.
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\nExec=tool \"a\\\\\\\\b\" \"\\\\$x\"\n")->execArguments(),
              (std::vector<std::string>{"tool", "a\\b", "$x"}));
}

TEST(DesktopEntry, AFirstWordThatIsEmptyOrAFieldCodeNamesNoProgram) {
    // The next word must never be taken for the program: it would lend the entry's identity to it.
    for (const char* exec : {"%f /usr/bin/evil", "\"\" /usr/bin/evil", "%U", "\"%c\" /usr/bin/evil", "%k%i /usr/bin/evil",
                             "/usr/bin/\"%f\" x", "\"/usr/bin/evil", "", "   "}) {
        // The file itself parses; only execArguments() comes back empty. If %f were simply
        // dropped, as it is further along a line, /usr/bin/evil would move up to first place.
        const auto entry = DesktopEntry::parse(std::string("[Desktop Entry]\nExec=") + exec + "\n");
        ASSERT_TRUE(entry) << exec;
        EXPECT_EQ(entry->execArguments(), std::nullopt) << exec;
    }
    // %% is no field code but an escaped percent sign, so it does name a program, one called "%".
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\nExec=%%\n")->execArguments(), (std::vector<std::string>{"%"}));
}

TEST(DesktopEntry, NamesFollowTheLocaleOrder) {
    // Name stands twice without a locale, and the first one counts: "Second" must not turn up in
    // any row.
    auto entry = DesktopEntry::parse(
        "# comment\n[Desktop Entry]\nName=Plain\nName[de]=De\nName[de_CH]=DeCH\nName[sr@latin]=SrLatin\n"
        "Name[sr_RS@latin]=SrRSLatin\nName=Second\n");
    ASSERT_TRUE(entry);
    // The encoding is ignored, and the search goes from the closest match to the plain key. de_AT
    // has no name of its own and falls back to de; sr_ME@latin drops the country but keeps the
    // modifier and finds sr@latin.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "Plain"},           {"de_CH.UTF-8", "DeCH"},         {"de_AT.UTF-8@euro", "De"},
        {"de", "De"},            {"sr_RS.UTF-8@latin", "SrRSLatin"}, {"sr_ME@latin", "SrLatin"},
        {"fr_FR.UTF-8", "Plain"},
    };
    for (const auto& [locale, name] : rows) EXPECT_EQ(entry->localizedValue("Name", locale), name) << locale;
}

TEST_F(WorkspaceFixture, SystemEntryNamesItsRootOwnedProgramFoundOnThePath) {
    auto result = inspector().inspect(environment.systemApplicationFolders[0] + "/org.example.Viewer.desktop");
    // Exec holds the bare name viewer, found through the search path. A platform program carries
    // no team or signing identifier, so the entry's file name supplies the identifier and the rest
    // stays empty.
    EXPECT_EQ(result.identity, (AppBundleInspector::Identity{"org.example.Viewer", std::nullopt, std::nullopt}));
    EXPECT_EQ(result.displayName, "Viewer");
    EXPECT_EQ(result.path, environment.systemApplicationFolders[0] + "/org.example.Viewer.desktop");
    EXPECT_FALSE(result.isSigned);

    environment.locale = "de_CH.UTF-8";
    EXPECT_EQ(inspector().inspect(result.path).displayName, "Aaluegerli");

    auto product = inspector().inspect(environment.systemApplicationFolders[0] + "/com.qemtor.harrowmet.desktop");
    EXPECT_EQ(product.identity, (AppBundleInspector::Identity{"com.qemtor.harrowmet", "7KQ2WX5M3T", "com.qemtor.harrowmet"}));
    EXPECT_TRUE(product.isSigned);
    // Answers for the program behind the entry: viewer is listed as platform code, while the
    // product is signed but is not part of the platform.
    EXPECT_TRUE(inspector().isPlatformCode(result.path));
    EXPECT_FALSE(inspector().isPlatformCode(product.path));
}

TEST_F(WorkspaceFixture, EntriesInSubfoldersAndWithoutNamesOrPrograms) {
    const auto nested = systemEntry("kde/editor.desktop", "[Desktop Entry]\nExec=\"" + root + "/My Apps/My Tool\" %F\n");
    auto result = inspector().inspect(nested);
    // The identifier is the path below the applications folder without its suffix, with the slash
    // turned into a dash: kde/editor.desktop gives kde-editor.
    EXPECT_EQ(result.identity.bundleIdentifier, "kde-editor");
    EXPECT_EQ(result.displayName, "editor");  // no Name: the file name

    // A Name that is present but empty is kept as it is; the file name steps in only when the key
    // is missing.
    const auto empty = systemEntry("blank.desktop", "[Desktop Entry]\nName=\nExec=viewer\n");
    EXPECT_EQ(inspector().inspect(empty).displayName, "");

    // Taking the suffix off ".desktop" leaves nothing to serve as an identifier, which is an error
    // of its own although the program exists.
    EXPECT_EQ(failure(inspector(), systemEntry(".desktop", "[Desktop Entry]\nExec=viewer\n")), Case::missingBundleIdentifier);
    EXPECT_EQ(failure(inspector(), systemEntry("noexec.desktop", "[Desktop Entry]\nName=X\n")), Case::notABundle);
    EXPECT_EQ(failure(inspector(), systemEntry("missing.desktop", "[Desktop Entry]\nExec=nowhere-to-be-found\n")),
              Case::notABundle);
    // A name with a slash that is not absolute is neither looked up on the search path nor taken
    // from the current folder.
    EXPECT_EQ(failure(inspector(), systemEntry("relative.desktop", "[Desktop Entry]\nExec=usr/bin/viewer\n")),
              Case::notABundle);
    EXPECT_EQ(failure(inspector(), systemEntry("blank-program.desktop", "[Desktop Entry]\nExec=\"\" viewer\n")),
              Case::notABundle);
}

TEST_F(WorkspaceFixture, UserEntriesLendIdentifiersOnlyToTheirOwnProgramsUnderHome) {
    // Three entries in the user's folder: one for the user's own program, one that takes the
    // identifier of a system entry, and one that points to a system program.
    const auto own = userEntry("com.alice.Tool.desktop", "[Desktop Entry]\nName=Tool\nExec=tool %f\n");
    const auto claim = userEntry("org.example.Viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=evil\n");
    const auto borrowed = userEntry("viewer-copy.desktop", "[Desktop Entry]\nName=Copy\nExec=" + root + "/usr/bin/viewer\n");
    // Has to come after the entries are written, so that they belong to the user too.
    handHomeToUser();

    EXPECT_EQ(inspector().inspect(own).identity.bundleIdentifier, "com.alice.Tool");

    // A user entry claiming an installed application's identifier: the program keeps its path.
    auto claimed = inspector().inspect(claim);
    // The identifier belongs to the system's entry, so the whole claim is dropped: identifier,
    // display name and path are all taken from the program file instead.
    EXPECT_EQ(claimed.identity, (AppBundleInspector::Identity{root + "/home/alice/bin/evil", std::nullopt, std::nullopt}));
    EXPECT_EQ(claimed.displayName, "evil");
    EXPECT_EQ(claimed.path, root + "/home/alice/bin/evil");

    // A user entry for a program outside the home lends nothing either.
    EXPECT_EQ(inspector().inspect(borrowed).identity.bundleIdentifier, root + "/usr/bin/viewer");
    // viewer is platform code in the table, but reaching it through a user's entry does not make
    // that entry platform code.
    EXPECT_FALSE(inspector().isPlatformCode(borrowed));
}

TEST_F(WorkspaceFixture, SystemEntryNeverNamesAProgramTheUserControls) {
    if (!asRoot) GTEST_SKIP() << "needs root to give files to another user";
    const auto entry = systemEntry("org.example.Evil.desktop", "[Desktop Entry]\nExec=" + root + "/home/alice/bin/evil\n");
    handHomeToUser();
    // The entry itself is in order, but its program belongs to the user, who could replace it at
    // will. The program is therefore known by its path.
    EXPECT_EQ(inspector().inspect(entry).identity.bundleIdentifier, root + "/home/alice/bin/evil");

    // An entry in a system folder that its owner left writable by others speaks for nothing.
    const auto open = systemEntry("org.example.Open.desktop", "[Desktop Entry]\nExec=viewer\n");
    ::chmod(open.c_str(), 0666);
    EXPECT_EQ(inspector().inspect(open).identity.bundleIdentifier, root + "/usr/bin/viewer");
    // So does a user's entry placed in a system folder.
    const auto planted = systemEntry("org.example.Planted.desktop", "[Desktop Entry]\nExec=viewer\n");
    // Changed after writing, so only the owner sets this entry apart from an ordinary one in the
    // same folder.
    ASSERT_EQ(::lchown(planted.c_str(), otherUser, otherUser), 0);
    EXPECT_EQ(inspector().inspect(planted).identity.bundleIdentifier, root + "/usr/bin/viewer");
}

TEST_F(WorkspaceFixture, ExecutablesOutsideEntries) {
    ::symlink((root + "/usr/bin/viewer").c_str(), (root + "/home/alice/bin/link").c_str());
    // The link is resolved first, so identity, name and path are those of the target. Otherwise
    // one program would have as many identities as there are links to it.
    auto linked = inspector().inspect(root + "/home/alice/bin/link");
    EXPECT_EQ(linked.identity, (AppBundleInspector::Identity{root + "/usr/bin/viewer", std::nullopt, std::nullopt}));
    EXPECT_EQ(linked.displayName, "viewer");
    EXPECT_EQ(linked.path, root + "/usr/bin/viewer");
    EXPECT_FALSE(linked.isSigned);

    auto product = inspector().inspect(root + "/usr/bin/harrowmet");
    EXPECT_EQ(product.identity, (AppBundleInspector::Identity{"com.qemtor.harrowmet", "7KQ2WX5M3T", "com.qemtor.harrowmet"}));
    EXPECT_TRUE(product.isSigned);

    // Scripts, short files, folders, non-executables, missing files and odd-suffix names.
    const auto upper = file("usr/bin/Thing.DESKTOP", "[Desktop Entry]\nExec=viewer\n", 0755);
    // Each path fails for a different reason. The last is an entry in all but its suffix: the
    // match is case-sensitive, so the file is taken for a program, and it is not an ELF file.
    for (const auto& path : {root + "/usr/bin/script", root + "/usr/bin/short", root + "/usr/bin",
                             root + "/usr/bin/plain", root + "/usr/bin/absent", upper})
        EXPECT_EQ(failure(inspector(), path), Case::notABundle) << path;
    // Goes by the first bytes of the file and not by its name.
    EXPECT_TRUE(AppBundleInspector::isELF(root + "/usr/bin/viewer"));
    EXPECT_FALSE(AppBundleInspector::isELF(root + "/usr/bin/short"));
}

TEST_F(WorkspaceFixture, InstalledListingSkipsHiddenAndSortsWithoutRegardToCase) {
    systemEntry("Zed.desktop", "[Desktop Entry]\nExec=viewer\n");
    systemEntry(".secret.desktop", "[Desktop Entry]\nExec=viewer\n");
    systemEntry("gone.desktop", "[Desktop Entry]\nHidden=true\nExec=viewer\n");
    systemEntry("notes.txt", "");
    // Entries in subfolders can be inspected, as kde-editor shows, but the listing covers only the
    // top level of each folder.
    systemEntry("sub/inner.desktop", "[Desktop Entry]\nExec=viewer\n");
    userEntry("alpha.desktop", "[Desktop Entry]\nExec=tool\n");
    userEntry("zed.desktop", "[Desktop Entry]\nExec=tool\n");
    const std::string sys = environment.systemApplicationFolders[0] + "/";
    const std::string user = environment.userApplicationFolder + "/";
    // Sorted by file name and not by full path, which would put both entries of the user first.
    // Zed and zed are equal without regard to case, and the system's entry comes before the
    // user's.
    EXPECT_EQ(AppBundleInspector::installedApplicationURLs(environment),
              (std::vector<std::string>{user + "alpha.desktop", sys + "com.qemtor.harrowmet.desktop",
                                        sys + "org.example.Viewer.desktop", sys + "Zed.desktop", user + "zed.desktop"}));
}

TEST_F(WorkspaceFixture, LocateAndIcons) {
    const auto shadow = userEntry("org.example.Viewer.desktop", "[Desktop Entry]\nExec=tool\n");
    // The search goes by file name and order of folders alone. That this entry is found does not
    // mean inspect() lets it use the identifier, since the system has an entry with the same one.
    EXPECT_EQ(inspector().locate("org.example.Viewer"), shadow);  // the user's folder comes first
    EXPECT_EQ(inspector().locate("com.qemtor.harrowmet"), environment.systemApplicationFolders[0] + "/com.qemtor.harrowmet.desktop");
    // Only the identifier of an existing entry is found: paths, attempts to leave the folder,
    // hidden names and empty text give nothing.
    for (const char* text : {"", "nope", "/usr/bin/viewer", "../x", ".hidden"}) EXPECT_FALSE(inspector().locate(text)) << text;

    EXPECT_EQ(inspector().iconName(environment.systemApplicationFolders[0] + "/org.example.Viewer.desktop"), "org.example.Viewer");
    // A program without an entry still gets the generic icon, while a path that does not exist
    // gets none, so the caller can tell the two apart.
    EXPECT_EQ(inspector().iconName(root + "/usr/bin/viewer"), std::string(AppBundleInspector::genericIconName));
    EXPECT_FALSE(inspector().iconName(root + "/nothing"));
}

}  // namespace
}  // namespace harrowmet
