#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "Platform/NetworkExtension/FlowOwners.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

/// A stand-in for /proc in a private temporary folder: processes with a stat file and descriptors
/// that are links, as /proc shows them.
class FakeProc {
public:
    FakeProc() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-proc-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root_ = pattern;
    }
    ~FakeProc() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    const fs::path& root() const { return root_; }

    void addProcess(pid_t pid, std::uint64_t startTime, const std::string& name = "app") {
        folders_[pid] = std::to_string(pid);
        const fs::path folder = root_ / folders_[pid];
        fs::create_directories(folder / "fd");
        std::ofstream(folder / "stat") << pid << " (" << name << ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                                       << startTime << " 1000 100\n";
        addDescriptor(pid, 0, "/dev/null");
    }
    void addDescriptor(pid_t pid, int descriptor, const std::string& target) {
        const fs::path link = root_ / folders_.at(pid) / "fd" / std::to_string(descriptor);
        std::error_code ignored;
        fs::remove(link, ignored);
        fs::create_symlink(target, link);
    }
    void addSocket(pid_t pid, int descriptor, std::uint64_t inode) {
        addDescriptor(pid, descriptor, "socket:[" + std::to_string(inode) + "]");
    }
    void removeDescriptor(pid_t pid, int descriptor) { fs::remove(root_ / folders_.at(pid) / "fd" / std::to_string(descriptor)); }
    void removeProcess(pid_t pid) { fs::remove_all(root_ / folders_.at(pid)); }
    /// Out of the listing a scan reads, while a folder opened before still works.
    void hideProcess(pid_t pid) {
        const std::string hidden = "hidden-" + std::to_string(pid);
        fs::rename(root_ / folders_.at(pid), root_ / hidden);
        folders_[pid] = hidden;
    }
    void ownProcess(pid_t pid, uid_t uid) {
        const std::string folder = (root_ / std::to_string(pid)).string();
        if (::chown(folder.c_str(), uid, uid) != 0) throw std::runtime_error("chown failed");
    }

private:
    fs::path root_;
    std::map<pid_t, std::string> folders_;
};

TEST(SocketOwner, StartTimeCountsFieldsFromTheLastParenthesis) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    struct Row {
        const char* what;
        std::string stat;
        std::optional<std::uint64_t> start;
    };
    const std::string fields = " S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 ";
    const Row rows[] = {
        {"plain name", "42 (app)" + fields + "123456 1000 100\n", 123456},
        {"name with spaces and parentheses", "42 (a) b (c) d)" + fields + "99 1000\n", 99},
        {"start time last, no newline", "42 (app)" + fields + "7", 7},
        {"too few fields", "42 (app) S 1 1 1\n", std::nullopt},
        {"no parenthesis", "42 app S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1\n", std::nullopt},
        {"start time not a number", "42 (app)" + fields + "x 1000\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::create_directories(proc.root() / "42");
        std::ofstream(proc.root() / "42" / "stat", std::ios::trunc) << row.stat;
        EXPECT_EQ(processStartTime(42, proc.root().string()), row.start);
    }
    EXPECT_EQ(processStartTime(43, proc.root().string()), std::nullopt);
}

TEST(SocketOwner, FoundByScanThenAmongRecentOwnersWhereverTheirSocketIs) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    const uid_t uid = ::geteuid();
    proc.addProcess(150, 1500);
    proc.addSocket(150, 3, 6000);
    proc.addProcess(200, 2000);
    proc.addDescriptor(200, 1, "pipe:[77]");
    proc.addSocket(200, 4, 5000);

    SocketOwnerLookup lookup(proc.root().string());
    EXPECT_EQ(lookup.ownerOfInode(5000, uid), (SocketOwner{200, 2000, uid, std::nullopt}));
    EXPECT_EQ(lookup.ownerOfInode(6000, uid), (SocketOwner{150, 1500, uid, std::nullopt}));
    EXPECT_EQ(lookup.ownerOfInode(6001, uid), std::nullopt);

    // Out of the scan's reach, the recent owners are still looked through: at the descriptor their
    // last socket had, and at any other.
    proc.hideProcess(200);
    proc.hideProcess(150);
    proc.addSocket(150, 3, 6002);
    EXPECT_EQ(lookup.ownerOfInode(6002, uid), (SocketOwner{150, 1500, uid, std::nullopt}));
    proc.addSocket(150, 7, 6003);
    EXPECT_EQ(lookup.ownerOfInode(6003, uid), (SocketOwner{150, 1500, uid, std::nullopt}));
    // A cached socket no longer held there is looked for afresh.
    proc.removeDescriptor(150, 3);
    EXPECT_EQ(lookup.ownerOfInode(6002, uid), std::nullopt);
    EXPECT_EQ(lookup.ownerOfInode(5000, uid), (SocketOwner{200, 2000, uid, std::nullopt}));
}

TEST(SocketOwner, AProcessThatEndedIsNotTakenForTheOneGivenItsPid) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    const uid_t uid = ::geteuid();
    proc.addProcess(300, 111);
    proc.addSocket(300, 3, 7000);
    SocketOwnerLookup lookup(proc.root().string());
    ASSERT_EQ(lookup.ownerOfInode(7000, uid), (SocketOwner{300, 111, uid, std::nullopt}));

    // The process ends; a new one gets pid 300 and holds the socket (inherited, or sent to it).
    proc.removeProcess(300);
    proc.addProcess(300, 222);
    proc.addSocket(300, 5, 7000);
    EXPECT_EQ(lookup.ownerOfInode(7000, uid), (SocketOwner{300, 222, uid, std::nullopt}));
    proc.addSocket(300, 6, 7001);
    EXPECT_EQ(lookup.ownerOfInode(7001, uid), (SocketOwner{300, 222, uid, std::nullopt}));

    proc.removeProcess(300);
    EXPECT_EQ(lookup.ownerOfInode(7000, uid), std::nullopt);
    EXPECT_EQ(lookup.ownerOfInode(7001, uid), std::nullopt);
}

TEST(SocketOwner, TheNewestProcessesAreLookedThroughFirstAlsoOncePidsStartAgainFromTheBottom) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    const uid_t uid = ::geteuid();
    // A socket held by two processes (one inherited it from the other).
    proc.addProcess(100, 10);
    proc.addSocket(100, 3, 9000);
    proc.addProcess(200, 20);
    proc.addSocket(200, 3, 9000);
    {
        // No record of the last pid: the highest pid is taken for the newest.
        SocketOwnerLookup lookup(proc.root().string());
        EXPECT_EQ(lookup.ownerOfInode(9000, uid), (SocketOwner{200, 20, uid, std::nullopt}));
    }
    // Pid 150 was handed out last: 100 started after 200, once pids started again from the bottom.
    std::ofstream(proc.root() / "loadavg") << "0.52 0.58 0.59 3/412 150\n";
    SocketOwnerLookup lookup(proc.root().string());
    EXPECT_EQ(lookup.ownerOfInode(9000, uid), (SocketOwner{100, 10, uid, std::nullopt}));
}

TEST(SocketOwner, AThreadsIdLeadsToItsProcess) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    const uid_t uid = ::geteuid();
    // /proc shows a thread under its own id too (unlisted), with its process's descriptor table.
    proc.addProcess(500, 50);
    proc.addSocket(500, 4, 9100);
    proc.addProcess(501, 51, "worker");
    proc.addSocket(501, 4, 9100);
    std::ofstream(proc.root() / "501" / "status") << "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t500\nPid:\t501\n";
    std::ofstream(proc.root() / "loadavg") << "0.52 0.58 0.59 3/412 501\n";
    SocketOwnerLookup lookup(proc.root().string());
    EXPECT_EQ(lookup.ownerOfInode(9100, uid), (SocketOwner{500, 50, uid, std::nullopt}));
}

TEST(SocketOwner, TheSocketUidsProcessesAreLookedThroughFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the stand-in processes other owners";
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    // A socket shared by a parent of uid 1000 and a newer child of another uid (the child inherited it).
    proc.addProcess(400, 40);
    proc.addSocket(400, 3, 8000);
    proc.ownProcess(400, 1000);
    proc.addProcess(401, 41);
    proc.addSocket(401, 3, 8000);
    proc.ownProcess(401, 2000);
    SocketOwnerLookup lookup(proc.root().string());
    EXPECT_EQ(lookup.ownerOfInode(8000, 1000), (SocketOwner{400, 40, 1000, std::nullopt}));
    // No process of the socket's uid holds it: the newest holder of any uid.
    proc.addProcess(402, 42);
    proc.addSocket(402, 3, 8001);
    proc.ownProcess(402, 2000);
    proc.addProcess(403, 43);
    proc.addSocket(403, 3, 8001);
    proc.ownProcess(403, 2000);
    EXPECT_EQ(lookup.ownerOfInode(8001, 1000), (SocketOwner{403, 43, 1000, std::nullopt}));
}

TEST(SocketOwner, TheProcWayOwnsAFlowOnlyBySoleHolderOfItsSocket) {
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    const uid_t uid = ::geteuid();
    // 9500: made by 500 and handed to the newer 501 (or inherited by it); 9501: held by 500 alone;
    // 9502: held by nobody any more.
    proc.addProcess(500, 50);
    proc.addSocket(500, 3, 9500);
    proc.addSocket(500, 4, 9501);
    proc.addProcess(501, 51);
    proc.addSocket(501, 7, 9500);
    ProcFlowOwners owners("turned off", proc.root().string());
    const PacketTuple tuple{};
    struct Row {
        const char* what;
        std::optional<std::uint64_t> socket;
        std::optional<SocketOwner> owner;
    };
    const Row rows[] = {
        {"two holders: neither, not the newest", 9500, std::nullopt},
        {"one holder", 9501, SocketOwner{500, 50, uid, std::nullopt}},
        {"no holder", 9502, std::nullopt},
        {"no socket", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(owners.ownerOf(tuple, row.socket, uid), row.owner);
    }
    // The first holder lets go: the one left is the owner.
    proc.removeDescriptor(500, 3);
    EXPECT_EQ(owners.ownerOf(tuple, 9500, uid), (SocketOwner{501, 51, uid, std::nullopt}));
}

}  // namespace
}  // namespace harrowmet
