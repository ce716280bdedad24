/*
 * Builds a small package database and file tree in a scratch folder and checks two readers of it:
 * a walk over the absolute paths in the `.list` files, and a lookup from paths to package names.
 * Both take the database folder and the root whose directory links they follow, so with `/bin`
 * linked to `usr/bin` one listed path counts under both spellings. The walk must also end early,
 * by its visitor's result or by a stop flag.
 */
#include "Platform/CodeSigning/DpkgOwners.h"
#include "Platform/CodeSigning/DpkgLists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <utility>

#include "Process/ProcessTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

TEST(DpkgOwners, NamesThePackageOfEachListedPathOnly) {
    ScratchFolder root;
    ASSERT_TRUE(root.isValid());
    fs::create_directories(root / "usr/bin");
    fs::create_directory_symlink("usr/bin", root / "bin");
    // Lists `/bin/true` alone; `/usr/bin/true` gets its owner only through the link made above.
    root.write("info/coreutils.list", "/.\n/bin\n/bin/true\n/usr/share/doc/coreutils/\n");
    root.write("info/curl.list", "/usr/bin/curl\n");
    // The part after the colon is left out of the reported name: `libc6:amd64.list` gives `libc6`.
    root.write("info/libc6:amd64.list", "/usr/lib/x86_64-linux-gnu/libc.so.6\n");
    // Neither this name nor the next ends in `.list`, so `/usr/bin/other` must stay without an
    // owner.
    root.write("info/readme.txt", "/usr/bin/other\n");
    root.write("info/x.list.md5sums", "/usr/bin/other\n");

    const auto owners = DpkgOwners::find({"/usr/bin/true", "/bin/true", "/usr/bin/curl", "/usr/bin/other",
                                          "/usr/lib/x86_64-linux-gnu/libc.so.6", "/home/alice/bin/tool"},
                                         root / "info", root.path());
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/bin/true", "coreutils"},
                                                          {"/usr/bin/true", "coreutils"},
                                                          {"/usr/bin/curl", "curl"},
                                                          {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6"}}));
    // A missing database folder gives an empty map, not an error.
    EXPECT_TRUE(DpkgOwners::find({"/usr/bin/curl"}, root / "absent", root.path()).empty());
    EXPECT_TRUE(DpkgOwners::find({}, root / "info", root.path()).empty());
}

TEST(DpkgLists, VisitsEveryListedPathWithItsPackageOnceAndUnderItsLinkAndStopsWhenTold) {
    ScratchFolder root;
    ASSERT_TRUE(root.isValid());
    fs::create_directories(root / "usr/bin");
    fs::create_directory_symlink("usr/bin", root / "bin");
    // `/.` and the relative line must not be visited, and trailing slashes are cut off.
    root.write("info/coreutils.list", "/.\n/bin/true\nrelative/path\n/usr/share/doc/coreutils//\n");
    // With no line break at the end, the last line must still be read.
    root.write("info/libc6:amd64.list", "/usr/lib/libc.so.6");
    using Visit = std::pair<std::string, std::string>;
    std::set<Visit> visits;
    std::size_t count = 0;
    DpkgLists::forEachPath(root / "info", root.path(), nullptr, [&](std::string_view package, std::string_view path) {
        visits.emplace(package, path);
        ++count;
        return true;
    });
    EXPECT_EQ(visits, (std::set<Visit>{{"coreutils", "/bin/true"},
                                       {"coreutils", "/usr/bin/true"},
                                       {"coreutils", "/usr/share/doc/coreutils"},
                                       {"libc6", "/usr/lib/libc.so.6"}}));
    // The set alone would hide a path visited twice; the plain count shows it.
    EXPECT_EQ(count, visits.size()) << "each path once";

    count = 0;
    DpkgLists::forEachPath(root / "info", root.path(), nullptr, [&](std::string_view, std::string_view) {
        ++count;
        return false;
    });
    EXPECT_EQ(count, 1u) << "a visitor that is done ends the pass";

    const std::atomic<bool> stop{true};
    count = 0;
    DpkgLists::forEachPath(root / "info", root.path(), &stop, [&](std::string_view, std::string_view) {
        ++count;
        return true;
    });
    EXPECT_EQ(count, 0u) << "shutting down reads nothing more";
}

}  // namespace
}  // namespace harrowmet
