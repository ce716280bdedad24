/*
 * Checks how a pid is turned into a description of its process. A temporary folder laid out like
 * /proc supplies parent, terminal and start time, and a table supplies the identity of the code;
 * the inspector joins the two. Some sources change the data during a read or know files in
 * advance, to test that a description does not mix two processes or two files. Tests on an exec
 * rebuild the identity from what was recorded at that moment, and a live test reads the real
 * system.
 */
#include "SharedModels/ProcessInspection/ProcessInspector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CodeSigning/TableIdentitySource.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

// Writes the fields in the order of /proc/<pid>/stat, with the terminal as field 7 and the start
// time as field 22. The program name "a) (b" holds a space and parentheses, so a reader has to
// look for the last closing parenthesis before it counts fields.
std::string statLine(int pid, int parent, long tty, unsigned long start) {
    return std::to_string(pid) + " (a) (b) S " + std::to_string(parent) + " 8 9 " + std::to_string(tty) +
           " -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(start) + " 1000 200 0 0 0 0\n";
}

class ProcTree {
public:
    ProcTree() {
        std::string pattern = fs::temp_directory_path().string() + "/harrowmet-inspect-XXXXXX";
        // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
        // On failure root_ stays empty, which SetUp checks.
        if (::mkdtemp(pattern.data())) root_ = pattern;
        // The btime line is the boot time in seconds, from which start times in ticks become clock
        // times.
        write("stat", "cpu 1\nbtime 1700000000\n");
    }
    ~ProcTree() {
        // With an error code, remove_all reports a failure through it instead of throwing out of
        // the destructor.
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    // Replaces the whole file and creates missing folders. The stream is a temporary, so the text
    // is flushed and the file closed before the next statement reads it.
    void write(const std::string& name, const std::string& text) const {
        const fs::path file = fs::path(root_) / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

ExecutableIdentity product(const std::string& path) {
    return {ExecutableIdentity::Kind::product, path, std::string("com.qemtor.harrowmet"), std::string("7KQ2WX5M3T")};
}
ExecutableIdentity platform(const std::string& path) {
    return {ExecutableIdentity::Kind::platform, path, std::nullopt, std::nullopt};
}
ExecutableIdentity unsignedCode(const std::string& path) {
    return {ExecutableIdentity::Kind::unsigned_, path, std::nullopt, std::nullopt};
}

// Sets up three processes: 100 is product code with a terminal, 200 platform code without one, and
// 300 has code but no stat. The tests share these numbers, so a change here shifts their expected
// values.
class ProcessInspectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(proc.root().empty());
        proc.write("100/stat", statLine(100, 42, 34817, 500));
        proc.write("200/stat", statLine(200, 1, 0, 7));
        // An entry whose name is not a number; it must not show up among the running pids.
        proc.write("self/stat", statLine(100, 42, 0, 1));
        code->setProcess(100, product("/usr/bin/harrowmet"));
        code->setProcess(200, platform("/usr/bin/bash"));
        code->setProcess(300, unsignedCode("/home/u/bin/t\xff\xfe"));  // no stat
    }

    // Makes a new inspector on each call over the same folder and table, so what a test writes
    // later is seen by the next one.
    ProcessInspector inspector() const { return ProcessInspector(std::make_shared<ProcReader>(proc.root()), code); }

    ProcTree proc;
    std::shared_ptr<TableIdentitySource> code = std::make_shared<TableIdentitySource>();
};

TEST_F(ProcessInspectorFixture, ProductCodeCarriesItsIdentifiersButIsNotPlatform) {
    const auto identity = inspector().identity(100);
    ASSERT_TRUE(identity.has_value());
    // The signing identifier is expected in two fields. The final true is the terminal: 34817 in
    // the stat is not zero.
    EXPECT_EQ(*identity, ProcessIdentity(100, 42, FilePath("/usr/bin/harrowmet"), std::string("com.qemtor.harrowmet"),
                                         std::string("com.qemtor.harrowmet"), std::string("7KQ2WX5M3T"), false,
                                         CodeIdentity::unknown, std::nullopt, std::nullopt, true));
}

TEST_F(ProcessInspectorFixture, PlatformCodeIsValidPlatformWithoutIdentifiers) {
    const auto identity = inspector().identity(200);
    ASSERT_TRUE(identity.has_value());
    // The code is marked as platform and valid although no identifier or team is known. Terminal
    // number 0 gives false, a definite no, unlike the missing value for an unreadable stat.
    EXPECT_EQ(*identity, ProcessIdentity(200, 1, FilePath("/usr/bin/bash"), std::nullopt, std::nullopt, std::nullopt, true,
                                         CodeIdentity(SignerType::platform, true), std::nullopt, std::nullopt, false));
}

TEST_F(ProcessInspectorFixture, UnreadableStatLeavesParentZeroAndTerminalUnknown) {
    const auto inspection = inspector().inspect(300);
    ASSERT_TRUE(inspection.has_value());
    EXPECT_EQ(inspection->identity.parentProcessID(), 0);
    EXPECT_EQ(inspection->identity.hasControllingTerminal(), std::nullopt);
    EXPECT_FALSE(inspection->identity.isPlatformBinary());
    EXPECT_EQ(inspection->identity.code(), CodeIdentity::unknown);
    // Bytes that are not UTF-8 each become U+FFFD.
    EXPECT_EQ(inspection->identity.executablePath().string(), "/home/u/bin/t\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ProcessInspectorFixture, NoIdentityWithoutAnExecutableOrAPositivePid) {
    const auto inspect = inspector();
    // The table and the folder know none of these: 0 and -1 are not pids of a process, and 400
    // does not exist yet.
    for (std::int32_t pid : {0, -1, 400}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(inspect.identity(pid).has_value());
    }
    proc.write("400/stat", statLine(400, 1, 0, 9));  // a stat alone is not enough
    EXPECT_FALSE(inspect.identity(400).has_value());
}

TEST_F(ProcessInspectorFixture, StartTimesInTicksAndInWholeSeconds) {
    const auto inspect = inspector();
    const auto hz = ProcReader::ticksPerSecond();
    EXPECT_EQ(inspect.startTimeTicks(100), 500);
    // The division drops part seconds: at 100 ticks per second, 500 ticks are 5 seconds, giving
    // 1700000005.
    EXPECT_EQ(inspect.startTime(100), 1700000000 + 500 / hz);
    EXPECT_EQ(inspect.inspect(100)->startTimeTicks, 500u);
    EXPECT_FALSE(inspect.startTime(300).has_value());
    EXPECT_FALSE(inspect.startTimeTicks(0).has_value());

    // Sorted so the check does not depend on the order in which the folder is read. Pid 300 is
    // missing because it has no entry there.
    auto pids = inspect.runningProcessIDs();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{100, 200}));
}

// Hands out an identity and meanwhile lets the pid pass to a new process.
class ReusingSource final : public ExecutableIdentitySource {
public:
    explicit ReusingSource(const ProcTree& proc) : proc_(proc) {}
    // Rewrites the stat with start time 999 before answering, so a start time read before this
    // call differs from one read after it.
    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t pid) override {
        proc_.write(std::to_string(pid) + "/stat", statLine(pid, 1, 0, 999));
        return unsignedCode("/tmp/new");
    }
    std::optional<ExecutableIdentity> identityOfFile(const std::string&) override { return std::nullopt; }

private:
    const ProcTree& proc_;
};

TEST_F(ProcessInspectorFixture, APidThatChangesHandsWhileReadIsNotDescribed) {
    ProcessInspector inspect(std::make_shared<ProcReader>(proc.root()), std::make_shared<ReusingSource>(proc));
    // The start time is 500 before the code is read and 999 after, so the answer is dropped. On
    // the second call both reads give 999 and the description stands.
    EXPECT_FALSE(inspect.identity(100).has_value());
    EXPECT_TRUE(inspect.identity(100).has_value());  // settled: the new process is described
}

// A table that also knows every file's code without a lookup, as a reader's cache of files judged before.
class KnowingSource final : public ExecutableIdentitySource {
public:
    explicit KnowingSource(std::shared_ptr<TableIdentitySource> table) : table_(std::move(table)) {}
    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t pid) override { return table_->identityOfProcess(pid); }
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override { return table_->identityOfFile(path); }
    // Takes the key from the open descriptor but the identity from the path. The caller can
    // compare the key with the file it expects, and must do so before using an identity that
    // belongs to whatever the path names.
    std::optional<ExecutableIdentity> knownIdentityOfOpenFile(int fd, const std::string& path, FileKey& key) override {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return std::nullopt;
        key = FileKey::of(status);
        return table_->identityOfFile(path);
    }

private:
    std::shared_ptr<TableIdentitySource> table_;
};

// An exec as the kernel told it, read when the process may run another program since: the code is the
// file's only while that very file is still named by the path, or still run by that very process; alike
// when the code of the file at the path is known without a lookup.
TEST_F(ProcessInspectorFixture, AnExecsImageIsTheFileTheKernelLoadedOrKnownByItsPathAlone) {
    // Lies inside the temporary root, so the files are removed together with it.
    const fs::path files = fs::path(proc.root()) / "files";
    fs::create_directories(files);
    const std::string tool = (files / "tool").string();
    const std::string replaced = (files / "replaced").string();
    std::ofstream(tool) << "tool";
    // A separate file with its own inode; that difference, not the text, is what marks it as not
    // the loaded one.
    std::ofstream(replaced) << "the file now at the path";
    code->setFile(tool, product(tool));
    code->setFile(replaced, platform(replaced));
    struct stat toolStatus {}, replacedStatus {};
    ASSERT_EQ(::stat(tool.c_str(), &toolStatus), 0);
    ASSERT_EQ(::stat(replaced.c_str(), &replacedStatus), 0);
    // Process 100 (started at 500) still runs the tool.
    fs::create_symlink(tool, fs::path(proc.root()) / "100" / "exe");
    // Every case below reports these numbers, so the kernel is taken to have loaded `tool`
    // whatever the path says.
    const std::uint64_t device = toolStatus.st_dev, inode = toolStatus.st_ino;

    // Varies the pid, start time and path; the parent is fixed at 7, so an expected parent of 7
    // shows that the record was used and 42 that the stat was read.
    const auto image = [&](std::int32_t pid, std::uint64_t start, std::string path) {
        ProcessInspector::ExecImage exec;
        exec.processID = pid;
        exec.parentProcessID = 7;
        exec.startTimeTicks = start;
        exec.path = std::move(path);
        exec.device = device;
        exec.inode = inode;
        exec.hasControllingTerminal = true;
        return exec;
    };
    struct Case {
        const char* what;
        ProcessInspector::ExecImage exec;
        std::optional<ProcessIdentity> expected;
    };
    // Builds the expected identity as the inspector should: the signing identifier fills two
    // fields, and only platform code gets a valid platform signer.
    const auto withCode = [](std::int32_t pid, std::int32_t parent, const ExecutableIdentity& c, std::optional<bool> tty) {
        const bool isPlatform = c.isPlatform();
        return ProcessIdentity(pid, parent, FilePath(c.path), c.signingIdentifier, c.signingIdentifier, c.teamIdentifier,
                               isPlatform, isPlatform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown,
                               std::nullopt, std::nullopt, tty);
    };
    // With a path, a mismatch of file costs the image its identifiers but it is still described,
    // as unsigned code. Without a path, the running process must match in both start time and
    // file, or there is no answer: pid 100 started at 500, so a record with 499 is refused.
    const Case cases[] = {
        {"the file still at its path", image(300, 1, tool), withCode(300, 7, product(tool), true)},
        // The path names another file now: its code is not the image's.
        {"another file at the path", image(300, 1, replaced), withCode(300, 7, unsignedCode(replaced), true)},
        {"nothing at the path", image(300, 1, (files / "gone").string()),
         withCode(300, 7, unsignedCode((files / "gone").string()), true)},
        // Paths are any bytes; identities hold UTF-8.
        {"a path that is not UTF-8", image(300, 1, (files / "t\xff").string()),
         withCode(300, 7, unsignedCode((files / "t\xEF\xBF\xBD").string()), true)},
        // No path reached the file: the process that still runs it names it, as /proc does.
        {"no path, the process still runs it", image(100, 500, ""),
         withCode(100, 42, product("/usr/bin/harrowmet"), true)},
        // A later process under the pid is not the one that exec'd.
        {"no path, the pid now another process's", image(100, 499, ""), std::nullopt},
        {"no path, the process runs another file", image(200, 7, ""), std::nullopt},
        {"no process", image(0, 1, tool), std::nullopt},
    };
    // Runs the same cases through a source that answers from an open file at once, since the
    // quicker route must lead to the same results.
    const ProcessInspector knowing(std::make_shared<ProcReader>(proc.root()), std::make_shared<KnowingSource>(code));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inspector().identityAtExec(c.exec), c.expected);
        EXPECT_EQ(knowing.identityAtExec(c.exec), c.expected) << "with the code known";
    }
}

TEST(ProcessInspectorLive, DescribesTheTestAndAPlatformChild) {
    const ProcessInspector& inspector = ProcessInspector::system();
    const auto self = inspector.identity(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->executablePath(), FilePath(fs::canonical("/proc/self/exe").string()));
    EXPECT_EQ(self->parentProcessID(), static_cast<std::int32_t>(::getppid()));
    EXPECT_FALSE(self->isPlatformBinary());
    EXPECT_FALSE(self->signingIdentifier().has_value());
    // Whether the test has a terminal depends on how it is run, so only the presence of an answer
    // is checked.
    EXPECT_TRUE(self->hasControllingTerminal().has_value());

    if (!fs::exists("/var/lib/dpkg/info")) GTEST_SKIP() << "needs a dpkg system for platform code";
    // The process-wide reader reads dpkg's index in the background; until then nothing is platform code.
    ASSERT_TRUE(CodeSigningReader::system()->waitForIndex(std::chrono::seconds(60)));
    const std::string sleepPath = fs::canonical("/usr/bin/sleep").string();
    char* argv[] = {const_cast<char*>(sleepPath.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = 0;
    // posix_spawn returns the error number itself, so 0 means the child was created.
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
    // Read while the child is alive, because its /proc entry goes away once it is killed and
    // reaped. The assertions wait until after that, so a failing one does not leave the child
    // running.
    const auto identity = inspector.identity(child);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->isPlatformBinary());
    EXPECT_EQ(identity->code(), CodeIdentity(SignerType::platform, true));
    EXPECT_EQ(identity->parentProcessID(), static_cast<std::int32_t>(::getpid()));
    EXPECT_EQ(identity->executablePath(), FilePath(sleepPath));
}

}  // namespace
}  // namespace harrowmet
