// Reading mount tables: which file systems the endpoint source marks.
#include <gtest/gtest.h>

#include "Platform/EndpointSecurity/MountTracker.h"

namespace harrowmet {
namespace {

constexpr std::string_view table =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
    "25 23 0:23 / /dev/shm rw,relatime shared:3 - tmpfs tmpfs rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 27 254:1 /home /home rw,relatime - btrfs /dev/vdb rw\n"
    "41 27 0:40 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw\n"
    "42 41 0:41 / /run/user/1000/doc rw - fuse.portal portal rw\n"
    "43 42 0:42 / /run/user/1000/doc/inner rw - tmpfs tmpfs rw\n"
    "44 27 0:43 / /media/My\\040Disk rw - exfat /dev/sdb1 rw\n"
    "45 27 0:44 / /mnt/nfs rw - nfs4 server:/export rw\n"
    "46 27 0:45 / /srv/new rw - newdiskfs /dev/sdc1 rw\n"
    "47 27 0:46 / /srv/pseudo rw - strangefs none rw\n"
    "garbage line without fields\n"
    "48 27 0:47 / /no/separator rw tmpfs tmpfs rw\n";

TEST(MountInfo, ParsesEntriesUnescapesMountPointsAndSkipsMalformedLines) {
    const std::vector<MountEntry> entries = MountInfo::parse(table);
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[3], (MountEntry{27, 1, "254:0", "/", "/", "ext4", "/dev/vda"}));
    EXPECT_EQ(entries[8].mountPoint, "/media/My Disk");
    EXPECT_EQ(entries[2].type, "tmpfs");  // optional fields before the separator are skipped
}

TEST(MountInfo, MarksFileSystemsThatHoldProgramsOrDataWithinTheScopes) {
    const std::vector<MountEntry> entries = MountInfo::parse(table);
    const auto points = [&](const std::vector<std::string>& scopes) {
        std::vector<std::string> result;
        for (const MountEntry& entry : MountInfo::toMark(entries, scopes)) result.push_back(entry.mountPoint);
        return result;
    };
    // Not proc or devtmpfs, not what FUSE or NFS serve nor anything below them, not an unknown type
    // without a block device; an unknown type on a block device is a disk.
    EXPECT_EQ(points({"/"}), (std::vector<std::string>{"/dev/shm", "/", "/home", "/run/user/1000", "/media/My Disk", "/srv/new"}));
    EXPECT_EQ(points({"/run/user"}), (std::vector<std::string>{"/run/user/1000"}));
    EXPECT_EQ(points({"/run/user/100"}), std::vector<std::string>{});  // a scope is a folder, not a prefix
}

}  // namespace
}  // namespace harrowmet
