/*
 * Checks an autostart login item from both sides: what it puts on disk and what a desktop entry
 * parser reads back. Tests that touch the disk share a temporary folder made afresh for each of
 * them, and go through registering, status and unregistering. The quoting tests skip the disk:
 * they turn a command into entry text, parse that text and compare the arguments with the ones
 * that went in. The remaining tests cover refused commands, a folder that cannot be made, and how
 * the default folder follows the environment.
 */
#include "Platform/LoginItems/LoginItemService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Workspace/DesktopEntry.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

class AutostartLoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and root is taken from it only after the call.
        std::string pattern = fs::temp_directory_path().string() + "/harrowmet-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Only root exists at this point. Neither config nor autostart is made here, so
        // registering has to create both, and a test that plants its own entry must create the
        // folder first.
        folder = root + "/config/autostart";
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Each call builds a new object over the same folder, so a test that calls this twice sees
    // what the first object left on disk.
    AutostartLoginItem item(std::vector<std::string> command = {"/usr/bin/harrowmet", "--headless"}) {
        return AutostartLoginItem(folder, {"Harrowmet", "Per-application firewall", std::move(command)});
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root;
    std::string folder;
};

TEST_F(AutostartLoginItemTest, RegisterWritesAnEntryThatStartsTheCommandAndUnregisterRemovesIt) {
    AutostartLoginItem login = item();
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);

    // The returned optional holds an error, so an empty one means success.
    ASSERT_FALSE(login.registerItem().has_value());
    EXPECT_EQ(login.path(), folder + "/harrowmet.desktop");
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
    const auto entry = DesktopEntry::read(login.path());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->value("Type"), "Application");
    EXPECT_EQ(entry->value("Name"), "Harrowmet");
    EXPECT_EQ(entry->execArguments(), (std::vector<std::string>{"/usr/bin/harrowmet", "--headless"}));

    struct stat info {};
    ASSERT_EQ(::stat(login.path().c_str(), &info), 0);
    // The mask drops the file type bits that stat also puts in st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // made by us: closed to others
    // Nothing is left beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    ASSERT_FALSE(login.registerItem().has_value());  // again: replaced in place
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    EXPECT_FALSE(login.unregisterItem().has_value());
    EXPECT_FALSE(fs::exists(login.path()));
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    const auto again = login.unregisterItem();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind(), LoginItemError::Case::notRegistered);
}

TEST_F(AutostartLoginItemTest, AnEntryTheUserSwitchedOffCountsAsNotRegistered) {
    fs::create_directories(folder);
    // The first two texts are valid entries with the same Exec line as the enabled one below, so
    // only the added key can change the answer. The third has no group header or keys at all.
    for (const std::string text : {"[Desktop Entry]\nType=Application\nExec=/usr/bin/harrowmet\nHidden=true\n",
                                   "[Desktop Entry]\nType=Application\nExec=/usr/bin/harrowmet\n"
                                   "X-GNOME-Autostart-enabled=false\n",
                                   "not a desktop entry\n"}) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before status() looks. Opening it truncates the file, so nothing remains from the
        // previous round.
        std::ofstream(folder + "/harrowmet.desktop") << text;
        EXPECT_EQ(item().status(), LoginItemStatus::notRegistered) << text;
    }
    std::ofstream(folder + "/harrowmet.desktop") << "[Desktop Entry]\nType=Application\nExec=/usr/bin/harrowmet\n";
    EXPECT_EQ(item().status(), LoginItemStatus::enabled);
}

TEST_F(AutostartLoginItemTest, ALinkAtTheEntryIsReplacedNotFollowed) {
    fs::create_directories(folder);
    const std::string target = root + "/elsewhere";
    // The target exists and is writable, so a write that followed the link would succeed and show
    // up as changed text here.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, folder + "/harrowmet.desktop");

    ASSERT_FALSE(item().registerItem().has_value());
    EXPECT_EQ(read(target), "keep");
    EXPECT_FALSE(fs::is_symlink(folder + "/harrowmet.desktop"));
    EXPECT_EQ(item().status(), LoginItemStatus::enabled);
}

TEST_F(AutostartLoginItemTest, ProgramPathsWithReservedCharactersSurviveTheExecLine) {
    const std::vector<std::vector<std::string>> commands = {
        {"/opt/My Apps/harrowmet", "--headless"},
        {"/opt/a\"b/c$d`e\\f", "--headless"},
        {"/opt/it's;here|(x)", "--headless"},
        {"/opt/tab\there/harrowmet"},
        {"/opt/ünï/harrowmet"},
    };
    for (const auto& command : commands) {
        const auto text = AutostartLoginItem::desktopFileText({"Harrowmet", "", command});
        ASSERT_TRUE(text.has_value()) << command[0];
        const auto entry = DesktopEntry::parse(*text);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->execArguments(), command) << *text;
    }
    // A literal percent is doubled, so it is never taken for a field code.
    EXPECT_EQ(AutostartLoginItem::execLine({"/opt/100%/harrowmet"}), "/opt/100%%/harrowmet");
    // The way back: the path is written as /opt/100%%/h and parsing must halve the percent signs
    // again.
    const auto plain = DesktopEntry::parse(*AutostartLoginItem::desktopFileText({"Harrowmet", "", {"/opt/100%/h"}}));
    EXPECT_EQ(plain->execArguments(), (std::vector<std::string>{"/opt/100%/h"}));
}

TEST_F(AutostartLoginItemTest, TheWrittenEntryReadsBackTheSame) {
    struct Row {
        std::string name;
        std::string comment;
        std::vector<std::string> command;
    };
    // Each row holds text that would change if one layer of escaping were missed. The name
    // C:\share, written without escaping its backslash, would read back as "C: hare", because \s
    // stands for a space in an entry. Percent signs are doubled only for Exec, so the comment "%%
    // kept" must keep exactly two.
    const Row rows[] = {
        {"C:\\share", "back\\slash \\s \\n \\\\", {"/usr/bin/harrowmet", "--headless"}},
        {" padded ", "  two at each end  ", {"/usr/bin/harrowmet"}},
        {"Harrowmet", "", {"/usr/bin/harrowmet", "", "--name", ""}},
        {"100% firewall", "%% kept", {"/opt/100%/h", "%", "%%", "%f", "\"%U\"", "a%%b"}},
        {"Harrowmet", "", {"/usr/bin/harrowmet", "\\q", "\\", "\\\\", "$HOME", "`id`", "'x'", "a\"b"}},
        {"Harrowmet", "", {"/usr/bin/harrowmet", "line\nbreak", "tab\there", "cr\rhere", " lead", "trail ", " "}},
    };
    for (const Row& row : rows) {
        const auto text = AutostartLoginItem::desktopFileText({row.name, row.comment, row.command});
        ASSERT_TRUE(text.has_value()) << row.name;
        const auto entry = DesktopEntry::parse(*text);
        ASSERT_TRUE(entry.has_value()) << *text;
        EXPECT_EQ(entry->value("Name"), row.name) << *text;
        // An empty comment must leave the key out altogether, not write it with an empty value.
        EXPECT_EQ(entry->value("Comment"), row.comment.empty() ? std::nullopt : std::optional(row.comment)) << *text;
        EXPECT_EQ(entry->execArguments(), row.command) << *text;
    }
}

TEST_F(AutostartLoginItemTest, AnyCommandReadsBackTheSame) {
    // Generated arguments drawn mostly from the characters the Exec quoting and the string escapes
    // treat specially, with plain letters, UTF-8 and empty arguments among them.
    const std::vector<std::string> pieces = {
        " ", "\t", "\n", "\r", "\"", "'", "\\", ">", "<", "~", "|", "&", ";", "$", "*", "?", "#", "(", ")", "`",
        "%", "%%", "%f", "%U", "%i", "%c", "%k", "=", "[", "]", "s", "n", "a", "Z", "0", "/", "\x01", "\x7f",
        "ü", "中", "\xf0\x9f\x94\xa5"};
    // The fixed seed yields the same commands on every run, so a failing round can be repeated.
    std::mt19937 random(29);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> command;
        const std::size_t count = 1 + random() % 5;
        for (std::size_t i = 0; i < count; ++i) {
            // The program must be an absolute path or the command is refused, so the first
            // argument starts with a slash. Later ones may stay empty when the length drawn is 0.
            std::string argument = i == 0 ? "/" : "";
            const std::size_t length = random() % 8;
            for (std::size_t k = 0; k < length; ++k) argument += pieces[random() % pieces.size()];
            command.push_back(std::move(argument));
        }
        const auto text = AutostartLoginItem::desktopFileText({"Harrowmet", "", command});
        ASSERT_TRUE(text.has_value());
        const auto entry = DesktopEntry::parse(*text);
        ASSERT_TRUE(entry.has_value()) << *text;
        // Stops at the first mismatch instead of reporting up to 2000 of them.
        ASSERT_EQ(entry->execArguments(), command) << *text;
    }
}

TEST_F(AutostartLoginItemTest, ACommandThatCannotGoIntoAnEntryIsRefusedAndWritesNothing) {
    // No program at all, a relative program, and bytes that are not UTF-8, in the program and then
    // in an argument. FF and FE never occur in UTF-8, and C0 AF is an overlong form of the slash.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {}, {"relative/harrowmet"}, {std::string("/opt/\xFF\xFE/harrowmet")}, {"/usr/bin/harrowmet", "\xC0\xAF"}}) {
        EXPECT_FALSE(AutostartLoginItem::desktopFileText({"Harrowmet", "", command}).has_value());
        const auto error = item(command).registerItem();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), LoginItemError::Case::invalidCommand);
    }
    // SetUp does not make the folder, so its absence shows that the command was refused before
    // anything was created.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AutostartLoginItemTest, AFolderThatCannotBeMadeIsAFileSystemError) {
    // A regular file takes the place of the parent directory, so autostart cannot be created
    // beneath it.
    std::ofstream(root + "/config") << "a file where the folder should be";
    const auto error = item().registerItem();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), LoginItemError::Case::fileSystem);
    EXPECT_NE(error->systemError(), 0);
}

TEST_F(AutostartLoginItemTest, DefaultFolderFollowsTheConfigurationHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned.
    // Afterwards the two pointers serve only to tell whether each variable was set.
    const std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";

    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    ::setenv("HOME", "/home/alice", 1);
    EXPECT_EQ(AutostartLoginItem::defaultFolder(), "/tmp/cfg/autostart");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(AutostartLoginItem::defaultFolder(), "/home/alice/.config/autostart");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AutostartLoginItem::defaultFolder(), "/home/alice/.config/autostart");
    ::unsetenv("HOME");
    EXPECT_EQ(AutostartLoginItem::defaultFolder(), std::nullopt);

    // Both variables are unset by now, so one that was absent at the start needs nothing done. The
    // checks above are EXPECT, which lets a failing test still get here and restore the
    // environment for later tests.
    if (savedConfig) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace harrowmet
