/*
 * Checks when CodeSigningReader calls code platform, product or unsigned, using real files,
 * running processes and package lists. Some tests rely on the system's own dpkg data and skip
 * without it. The RootOwnedFolder tests need root: tool() puts programs into a folder below /run,
 * and list() names them in a private dpkg folder that the reader is pointed at. HeldList stops the
 * index loader on a FIFO, so that answers given during loading can be observed. The cached count
 * then shows which answers the reader keeps.
 */
#include "Platform/CodeSigning/CodeSigningReader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Process/ProcessTestSupport.h"

namespace harrowmet {
namespace {

using testing::ChildProcess;
using testing::ScratchFolder;
namespace fs = std::filesystem;

// Resolved once, because the expected identities hold canonical paths; where /usr/bin/true is
// itself a link, the literal name would not match.
const std::string truePath = fs::canonical("/usr/bin/true").string();

// The defaults name the system's dpkg database, and RootOwnedFolder passes its private one
// instead. Settings not assigned here, such as the team identifier and the cache limit, keep the
// configuration's own defaults.
CodeSigningConfiguration withProducts(std::vector<ProductBinary> products, std::string dpkgInfo = "/var/lib/dpkg/info",
                                      std::string dpkgStatus = "/var/lib/dpkg/status") {
    CodeSigningConfiguration configuration;
    configuration.productBinaries = std::move(products);
    configuration.dpkgInfoFolder = std::move(dpkgInfo);
    configuration.dpkgStatusFile = std::move(dpkgStatus);
    return configuration;
}

// Without the dpkg folder, or with a true that root does not own, a platform answer cannot be
// expected, so the callers skip.
bool systemTrueIsPackaged() {
    struct stat status {};
    return fs::exists("/var/lib/dpkg/info") && ::stat(truePath.c_str(), &status) == 0 && status.st_uid == 0;
}

TEST(CodeSigningReader, SystemTrueIsPlatformCodeAndItsCopyIsNot) {
    if (!systemTrueIsPackaged()) GTEST_SKIP() << "needs a dpkg system with a root-owned /usr/bin/true";
    CodeSigningReader reader(withProducts({}));

    const auto platform = reader.identityOfFile("/usr/bin/true");
    ASSERT_TRUE(platform.has_value());
    // Compares the whole identity: platform code has a path, but neither a signing identifier nor
    // a team.
    EXPECT_EQ(*platform, (ExecutableIdentity{ExecutableIdentity::Kind::platform, truePath, std::nullopt, std::nullopt}));

    ScratchFolder folder;
    const std::string copy = folder / "true";
    // The bytes are the same and only the place differs, which shows that content alone does not
    // make a file platform code.
    fs::copy_file("/usr/bin/true", copy);
    const auto copied = reader.identityOfFile(copy);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, (ExecutableIdentity{ExecutableIdentity::Kind::unsigned_, fs::canonical(copy).string(),
                                           std::nullopt, std::nullopt}));

    // A missing file yields no identity at all, which callers can tell apart from an unsigned one.
    EXPECT_FALSE(reader.identityOfFile(folder / "missing").has_value());
}

TEST(CodeSigningReader, LinksResolveToTheFileTheyName) {
    if (!systemTrueIsPackaged()) GTEST_SKIP() << "needs a dpkg system with a root-owned /usr/bin/true";
    CodeSigningReader reader(withProducts({}));
    ScratchFolder folder;
    fs::create_symlink("/usr/bin/true", folder / "link");
    const auto identity = reader.identityOfFile(folder / "link");
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->isPlatform());
    EXPECT_EQ(identity->path, truePath);
}

TEST(CodeSigningReader, ProductBinariesCarryTheirIdentifiersAndTeam) {
    if (!systemTrueIsPackaged()) GTEST_SKIP() << "needs a dpkg system with a root-owned /usr/bin/true";
    // The same file is platform code in the tests above, where the product list is empty; naming
    // it as a product takes precedence over that.
    CodeSigningReader reader(withProducts({{truePath, "com.qemtor.harrowmet"}}));
    const auto identity = reader.identityOfFile(truePath);
    ASSERT_TRUE(identity.has_value());
    // The identifier comes from the product entry. The team is not passed in, so it has to come
    // from the defaults.
    EXPECT_EQ(*identity, (ExecutableIdentity{ExecutableIdentity::Kind::product, truePath,
                                             std::string("com.qemtor.harrowmet"), std::string("7KQ2WX5M3T")}));

    const auto installed = CodeSigningConfiguration::installed();
    ASSERT_EQ(installed.productBinaries.size(), 3u);
    EXPECT_EQ(installed.productBinaries[0].path, "/usr/bin/harrowmet");
    EXPECT_EQ(installed.productBinaries[0].signingIdentifier, "com.qemtor.harrowmet");
    EXPECT_EQ(installed.productTeamIdentifier, "7KQ2WX5M3T");
}

TEST(CodeSigningReader, RunningProcessesAreJudgedByTheFileTheKernelLoaded) {
    if (!systemTrueIsPackaged()) GTEST_SKIP() << "needs a dpkg system with a root-owned /usr/bin/sleep";
    CodeSigningReader reader(withProducts({}));
    const std::string sleepPath = fs::canonical("/usr/bin/sleep").string();

    ChildProcess system({sleepPath, "30"});
    ASSERT_GT(system.pid(), 0);
    const auto platform = reader.identityOfProcess(system.pid());
    ASSERT_TRUE(platform.has_value());
    EXPECT_TRUE(platform->isPlatform());
    EXPECT_EQ(platform->path, sleepPath);

    ScratchFolder folder;
    const std::string copy = folder / "sleep";
    fs::copy_file(sleepPath, copy);
    fs::permissions(copy, fs::perms::owner_all);
    {
        ChildProcess copied({copy, "30"});
        ASSERT_GT(copied.pid(), 0);
        const auto identity = reader.identityOfProcess(copied.pid());
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->kind, ExecutableIdentity::Kind::unsigned_);
        EXPECT_EQ(identity->path, fs::canonical(copy).string());
    }
    {
        // Deleted after start: known by the path it had, still unsigned.
        const std::string other = folder / "sleep2";
        fs::copy_file(sleepPath, other);
        fs::permissions(other, fs::perms::owner_all);
        ChildProcess deleted({other, "30"});
        ASSERT_GT(deleted.pid(), 0);
        // Resolved while the file still exists, since fs::canonical throws for a missing path.
        const std::string canonical = fs::canonical(other).string();
        fs::remove(other);
        const auto identity = reader.identityOfProcess(deleted.pid());
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->kind, ExecutableIdentity::Kind::unsigned_);
        // Linux appends " (deleted)" to the target of /proc/<pid>/exe once the file is gone; the
        // expected path is the one without that suffix.
        EXPECT_EQ(identity->path, canonical);
    }
    // Zero and negative numbers never name a single process; calls such as kill read them as
    // groups.
    EXPECT_FALSE(reader.identityOfProcess(0).has_value());
    EXPECT_FALSE(reader.identityOfProcess(-5).has_value());
}

// Ownership rules need root-owned folders that only root can change: a folder of our own below /run.
class RootOwnedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to build root-owned folders";
        folder = std::make_unique<ScratchFolder>("/run");
        ASSERT_TRUE(folder->isValid());
        // This is mode 0755. Group or other write permission here would make all code in the
        // folder unsigned and spoil the platform expectations.
        fs::permissions(folder->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        ASSERT_TRUE(dpkg.isValid());
        // Only the folders are listed at first, so a tool stays unlisted until a test passes its
        // path to list().
        dpkg.write("info/base.list", "/.\n/run\n");
        dpkg.write("status", "");
    }

    // Copies true to the given name with mode 0755; as the test runs as root, the copy belongs to
    // root. The name may contain subfolders, which must exist already. The result is canonical, so
    // it can serve both as a list entry and as an expected path.
    std::string tool(const std::string& name) {
        const std::string path = *folder / name;
        fs::copy_file("/usr/bin/true", path);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return fs::canonical(path).string();
    }
    void list(const std::string& package, const std::string& paths) {
        dpkg.write("info/" + package + ".list", paths);
        // Some file systems keep whole-second times: make the change visible whatever the clock did.
        struct stat status {};
        ::stat((dpkg / "info").c_str(), &status);
        // The access time stays as it is. The modification time becomes the second just read plus
        // 1 plus bump: two new lists written within second 100 give 101 and then 102, where a
        // fixed step would give 101 twice and hide the second change.
        const timespec times[2] = {{0, UTIME_OMIT}, {status.st_mtim.tv_sec + 1 + bump++, 0}};
        ::utimensat(AT_FDCWD, (dpkg / "info").c_str(), times, 0);
    }
    // Each call builds a separate reader, so tests that count cached answers or expect a change to
    // be noticed hold on to one in a variable.
    CodeSigningReader reader() { return CodeSigningReader(withProducts({}, dpkg / "info", dpkg / "status")); }

    std::unique_ptr<ScratchFolder> folder;
    ScratchFolder dpkg;
    int bump = 0;
};

TEST_F(RootOwnedFolder, ListedRootOwnedFilesArePlatformCodeAndWritableOnesAreNot) {
    const std::string listed = tool("listed");
    const std::string groupWritable = tool("group-writable");
    const std::string otherWritable = tool("other-writable");
    const std::string notListed = tool("not-listed");
    const std::string foreign = tool("foreign");
    // Each of the other files differs from the listed one in a single respect: group write, others
    // write, no list entry, or an owner other than root. A wrong answer therefore points at one
    // rule.
    fs::permissions(groupWritable, fs::perms::group_write, fs::perm_options::add);
    fs::permissions(otherWritable, fs::perms::others_write, fs::perm_options::add);
    ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
    list("tools", listed + "\n" + groupWritable + "\n" + otherWritable + "\n" + foreign + "\n");

    auto r = reader();
    struct Case {
        std::string path;
        ExecutableIdentity::Kind kind;
    } cases[] = {
        {listed, ExecutableIdentity::Kind::platform},         {groupWritable, ExecutableIdentity::Kind::unsigned_},
        {otherWritable, ExecutableIdentity::Kind::unsigned_}, {notListed, ExecutableIdentity::Kind::unsigned_},
        {foreign, ExecutableIdentity::Kind::unsigned_},
    };
    for (const auto& c : cases) {
        // Adds the path to failure messages, since all five cases run through the same checks.
        SCOPED_TRACE(c.path);
        const auto identity = r.identityOfFile(c.path);
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->kind, c.kind);
        EXPECT_EQ(identity->path, c.path);
    }
}

TEST_F(RootOwnedFolder, AWritableFolderOnTheWayMakesCodeUnsigned) {
    fs::create_directories(*folder / "open/inner");
    // The tool itself is listed, owned by root and not writable by others. Write permission two
    // levels up is enough to spoil that, because whoever may write to "open" can replace "inner"
    // as a whole.
    fs::permissions(*folder / "open", fs::perms::group_write, fs::perm_options::add);
    const std::string inside = tool("open/inner/tool");
    list("tools", inside + "\n");
    const auto identity = reader().identityOfFile(inside);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->kind, ExecutableIdentity::Kind::unsigned_);
}

TEST_F(RootOwnedFolder, APackageInstalledLaterIsSeenAndCachedAnswersAreDropped) {
    const std::string first = tool("first");
    const std::string second = tool("second");
    auto r = reader();
    EXPECT_EQ(r.identityOfFile(first)->kind, ExecutableIdentity::Kind::unsigned_);
    // Unsigned answers are cached as well, so the package list that follows has a stored answer to
    // overturn.
    EXPECT_EQ(r.cachedCount(), 1u);

    list("later", first + "\n" + second + "\n");
    // The second file was never asked about, so this answer shows that the new list was read. The
    // first one then shows that its cached unsigned answer did not survive.
    EXPECT_EQ(r.identityOfFile(second)->kind, ExecutableIdentity::Kind::platform);
    EXPECT_EQ(r.identityOfFile(first)->kind, ExecutableIdentity::Kind::platform);
}

TEST_F(RootOwnedFolder, AChangedFileIsJudgedAfresh) {
    const std::string path = tool("changing");
    list("tools", path + "\n");
    auto r = reader();
    EXPECT_EQ(r.identityOfFile(path)->kind, ExecutableIdentity::Kind::platform);
    EXPECT_EQ(r.identityOfFile(path)->kind, ExecutableIdentity::Kind::platform);
    // Asking twice leaves one entry, so the repeated question did not add another.
    EXPECT_EQ(r.cachedCount(), 1u);

    // Replaced by a file someone else owns: a new inode, so a new judgement.
    const std::string replacement = *folder / "replacement";
    fs::copy_file("/usr/bin/true", replacement);
    ASSERT_EQ(::chown(replacement.c_str(), 1000, 1000), 0);
    // The owner is changed before the rename, so the path goes in one step from the old root-owned
    // inode to the new foreign one.
    fs::rename(replacement, path);
    EXPECT_EQ(r.identityOfFile(path)->kind, ExecutableIdentity::Kind::unsigned_);
    // The entry of the replaced inode remains beside the new one, hence two.
    EXPECT_EQ(r.cachedCount(), 2u);
}

// A program being launched is judged by the file the kernel opened, named by its descriptor: whatever its
// path holds by then does not lend it its identity, and a removed file has none.
TEST_F(RootOwnedFolder, AnOpenFileIsJudgedByItsDescriptor) {
    const std::string path = tool("launched");
    list("tools", path + "\n");
    // The open descriptor keeps this inode alive through the renames and removals below, so its
    // number cannot be reused for another file meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat opened {};
    ASSERT_EQ(::fstat(fd, &opened), 0);
    {
        auto r = reader();
        const auto identity = r.identityOfOpenFile(fd, path);
        ASSERT_TRUE(identity.has_value());
        // While the path still leads to the opened file, judging by descriptor and judging by path
        // must agree.
        EXPECT_EQ(*identity, r.identityOfFile(path).value());
        EXPECT_TRUE(identity->isPlatform());
        // With its key, as the descriptor's status gives it (a launch tells its exec's image by it).
        FileKey key;
        EXPECT_EQ(r.identityAndKeyOfOpenFile(fd, path, key), identity);
        EXPECT_EQ(key, FileKey::of(opened));
        // The same key from a statx (read with the mount id on a launch), and the code known by it alone.
        struct statx status {};
        // AT_EMPTY_PATH with an empty name makes statx describe the descriptor itself. The mask
        // requests inode, modification time and size; the device numbers are filled in without a
        // mask bit.
        ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MTIME | STATX_SIZE, &status), 0);
        EXPECT_EQ(FileKey::of(status), key);
        // Asked of the reader that has just judged this file; the lookup takes a key and a path
        // but no descriptor.
        EXPECT_EQ(r.knownIdentityOfKey(FileKey::of(status), path), identity);
        FileKey changed = key;
        // One byte more, with everything else equal, already makes a different key.
        ++changed.size;
        EXPECT_FALSE(r.knownIdentityOfKey(changed, path).has_value()) << "another version of the file";
    }

    // The listed path now holds another root-owned file (the open one lives on under another name).
    const std::string kept = *folder / "kept";
    // Without this second name the rename below would remove the opened file's last link. The link
    // count goes from 1 to 2 here and back to 1 with the rename.
    fs::create_hard_link(path, kept);
    const std::string other = tool("other");
    fs::rename(other, path);
    {
        auto r = reader();
        // Judged by path, the new file passes: it is owned by root and stands under a listed name.
        EXPECT_TRUE(r.identityOfFile(path)->isPlatform());
        const auto identity = r.identityOfOpenFile(fd, path);
        ASSERT_TRUE(identity.has_value());
        // The opened file kept its owner, mode and content. What it lost is being the file that
        // the listed path names.
        EXPECT_EQ(identity->kind, ExecutableIdentity::Kind::unsigned_);
        EXPECT_EQ(identity->path, path);
    }

    // This was the last name, so the link count drops to 0 and only the descriptor keeps the inode
    // alive.
    fs::remove(kept);
    EXPECT_FALSE(reader().identityOfOpenFile(fd, path).has_value()) << "a file that is no longer there";
    FileKey key;
    EXPECT_FALSE(reader().identityAndKeyOfOpenFile(fd, path, key).has_value());
    ::close(fd);
}

/// A "*.list" that is a FIFO: the dpkg loader waits in its open() until release(), which a watchdog
/// calls after ten seconds at the latest, so that a judgement wrongly waiting for the loader fails
/// the test instead of hanging it.
class HeldList {
public:
    explicit HeldList(std::string path) : path_(std::move(path)) {
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
        // Started in the constructor's body, when all members are initialized, because the thread
        // uses the mutex, the condition variable and the flags at once.
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wake-ups and a destructor that was faster than this
            // wait. The result is false only when ten seconds pass with done_ still unset.
            if (!released_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
                // release() can take up to ten seconds more, and the destructor needs the mutex
                // meanwhile to set done_.
                lock.unlock();
                release();
            }
        });
    }
    ~HeldList() {
        release();
        {
            // Set under the mutex, so the change cannot fall between the watchdog's check of done_
            // and its going to sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        watchdog_.join();
    }
    bool isValid() const { return made_; }
    /// Lets the reader's open() return (it finds no regular file and skips it) and removes the FIFO.
    void release() {
        // The test, the destructor and the watchdog may all call this. The first one does the
        // work; the others return at once, without waiting for it to finish.
        if (freed_.exchange(true)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Opening a FIFO for writing without blocking fails with ENXIO until a reader is
            // there. Once it succeeds, the reader's blocked open() returns too.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(path_.c_str());  // a later reading of the folder finds nothing to wait on
                return;
            }
            // Other errors, such as ENOENT when the FIFO is gone, would not pass with time, so the
            // loop ends.
            if (errno != ENXIO) return;  // no reader has it open yet: try again
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::string path_;
    bool made_ = false;
    std::atomic<bool> freed_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread watchdog_;
};

TEST_F(RootOwnedFolder, ABackgroundLoadKeepsJudgementsFromWaitingAndItsInterimAnswersUncached) {
    const std::string listed = tool("listed");
    list("tools", listed + "\n");
    // The name must end in ".list", or the loader would pass over the FIFO and never wait.
    HeldList held(dpkg / "info/held.list");
    ASSERT_TRUE(held.isValid());

    // Declared after the held list and so destroyed before it: if an assertion ends the test
    // early, the watchdog is still there to free a waiting loader.
    auto r = reader();
    r.loadIndexInBackground();
    // The loader is stuck on the held list: the judgement goes on without the index, as when
    // dpkg lists nothing, and is not kept.
    const auto before = r.identityOfFile(listed);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->kind, ExecutableIdentity::Kind::unsigned_);
    EXPECT_FALSE(r.hasIndex());
    EXPECT_EQ(r.cachedCount(), 0u);

    held.release();
    ASSERT_TRUE(r.waitForIndex(std::chrono::seconds(10)));
    EXPECT_EQ(r.identityOfFile(listed)->kind, ExecutableIdentity::Kind::platform);
    // Removing the FIFO changed the folder after the first reading began: the loader reads it once
    // more, and an answer that rests on the index being replaced is not kept. Once the reading of the
    // folder as it is now is in place, the answer is kept.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round asks again, because an answer enters the cache only through a judgement. The time
    // limit turns an index that never settles into a failed count below.
    while (r.cachedCount() == 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(r.identityOfFile(listed)->kind, ExecutableIdentity::Kind::platform);
    }
    EXPECT_EQ(r.cachedCount(), 1u);

    // A later change of the database is read in the background too; the previous index serves meanwhile.
    const std::string later = tool("later");
    list("later", later + "\n");
    // This file is in the old index and in the new one, so the answer holds whichever is in use.
    EXPECT_EQ(r.identityOfFile(listed)->kind, ExecutableIdentity::Kind::platform);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Unsigned is the expected interim answer here. The loop only waits for it to change, and the
    // check after it decides the test.
    while (r.identityOfFile(later)->kind != ExecutableIdentity::Kind::platform &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.identityOfFile(later)->kind, ExecutableIdentity::Kind::platform);
}

TEST(DpkgIndex, MergedUsrListingsMatchTheCanonicalPaths) {
    ScratchFolder root;
    ASSERT_TRUE(root.isValid());
    fs::create_directories(root / "usr/bin");
    // The link is relative, so it leads to usr/bin inside the scratch folder and not to the
    // system's own.
    fs::create_directory_symlink("usr/bin", root / "bin");
    root.write("info/coreutils.list", "/.\n/bin\n/bin/true\n/usr/share/doc/coreutils/\n");
    root.write("info/readme.txt", "/usr/bin/other\n");
    root.write("info/x.list.md5sums", "/usr/bin/other\n");
    // The second argument is the root for resolving listed folders, so /bin is looked up through
    // the link made above.
    const auto index = DpkgIndex::load(root / "info", root.path());
    EXPECT_TRUE(index->contains("/bin/true"));
    // No list names this path; it is found because /bin/true resolves to it.
    EXPECT_TRUE(index->contains("/usr/bin/true"));
    // The list has this entry with a trailing slash, which must not matter.
    EXPECT_TRUE(index->contains("/usr/share/doc/coreutils"));
    // Named only in readme.txt and x.list.md5sums, and neither file name ends in ".list".
    EXPECT_FALSE(index->contains("/usr/bin/other"));
    // A mere prefix of a known path must not match.
    EXPECT_FALSE(index->contains("/usr/bin/tru"));
    // A missing folder gives an empty index and not a null pointer.
    EXPECT_EQ(DpkgIndex::load(root / "absent")->count(), 0u);
}

}  // namespace
}  // namespace harrowmet

namespace harrowmet {
namespace {

TEST(CodeSigningReaderThreads, SharedReaderAnswersAlikeFromManyThreads) {
    if (!systemTrueIsPackaged()) GTEST_SKIP() << "needs a dpkg system with a root-owned /usr/bin/true";
    CodeSigningConfiguration configuration = withProducts({});
    configuration.cacheLimit = 3;  // keeps the cache emptying while others read it
    CodeSigningReader reader(configuration);
    const std::string paths[] = {"/usr/bin/true", "/usr/bin/false", "/usr/bin/sleep", "/usr/bin/env"};
    // The threads only count wrong answers; the test judges the sum after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The threads start one path apart: at i = 0 they ask for true, false, sleep and
                // env, and at i = 1 the last one wraps round to true. Four paths against a limit
                // of three also mean that the cache cannot hold them all.
                const auto identity = reader.identityOfFile(paths[(t + i) % 4]);
                if (!identity || !identity->isPlatform()) ++wrong;
                // Happens at i = 0, 50, 100 and 150, so 16 clearings in all fall among the other
                // threads' questions.
                if (i % 50 == 0) reader.clearCache();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(reader.cachedCount(), 3u);
}

}  // namespace
}  // namespace harrowmet
