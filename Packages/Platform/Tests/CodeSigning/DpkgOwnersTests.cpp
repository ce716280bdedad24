#include "Platform/CodeSigning/DpkgOwners.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Process/ProcessTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

TEST(DpkgOwners, NamesThePackageOfEachListedPathOnly) {
    ScratchFolder root;
    ASSERT_TRUE(root.isValid());
    fs::create_directories(root / "usr/bin");
    fs::create_directory_symlink("usr/bin", root / "bin");
    root.write("info/coreutils.list", "/.\n/bin\n/bin/true\n/usr/share/doc/coreutils/\n");
    root.write("info/curl.list", "/usr/bin/curl\n");
    root.write("info/libc6:amd64.list", "/usr/lib/x86_64-linux-gnu/libc.so.6\n");
    root.write("info/readme.txt", "/usr/bin/other\n");
    root.write("info/x.list.md5sums", "/usr/bin/other\n");

    const auto owners = DpkgOwners::find({"/usr/bin/true", "/bin/true", "/usr/bin/curl", "/usr/bin/other",
                                          "/usr/lib/x86_64-linux-gnu/libc.so.6", "/home/alice/bin/tool"},
                                         root / "info", root.path());
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/bin/true", "coreutils"},
                                                          {"/usr/bin/true", "coreutils"},
                                                          {"/usr/bin/curl", "curl"},
                                                          {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6"}}));
    EXPECT_TRUE(DpkgOwners::find({"/usr/bin/curl"}, root / "absent", root.path()).empty());
    EXPECT_TRUE(DpkgOwners::find({}, root / "info", root.path()).empty());
}

}  // namespace
}  // namespace harrowmet
