/*
 * Checks ProcReader in three settings: its static parsers on literal text, its lookups on a
 * made-up proc tree, and a default reader on the running system, looking at this test and a child
 * it starts. statLine supplies the stat text for the parser tests and for the tree, so the numbers
 * 7 and 123456 recur as expected values. ProcFixture writes the tree before each of its tests and
 * hands its root to the reader. Results come back as optionals, which the tests assert to be
 * present before they look inside.
 */
#include "Platform/Process/ProcReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Process/ProcessTestSupport.h"

namespace harrowmet {
namespace {

using testing::ScratchFolder;

// A stat line with the given pid and name; ppid 7, pgrp 8, session 9, tty 34817, start 123456.
std::string statLine(int pid, const std::string& comm, const std::string& state = "S") {
    // The name goes in unescaped, so a parenthesis in it reaches the parser as it stands. Counting
    // the pid as field 1, the start time is field 22, which the parser can find only if it ended
    // the name at the right place.
    return std::to_string(pid) + " (" + comm + ") " + state +
           " 7 8 9 34817 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0"
           " 17 3 0 0 0 0 0\n";
}

// Fields are counted from the last closing parenthesis. With the name "x) S 1 2 3 4", stopping at
// the first one would still find a state S, but parent 1 instead of 7.
TEST(ProcStatParsing, ReadsTheNameUpToTheLastParenthesisWhateverItHolds) {
    struct Case {
        std::string comm;
    } cases[] = {{"bash"}, {"a) (b"}, {") ("}, {"x) S 1 2 3 4"}, {"(("}, {""}, {"tab\there"}, {"two  spaces"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        const auto parsed = ProcReader::parseStat(statLine(4242, c.comm));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->processID, 4242);
        EXPECT_EQ(parsed->comm, c.comm);
        EXPECT_EQ(parsed->state, 'S');
        EXPECT_EQ(parsed->parentProcessID, 7);
        EXPECT_EQ(parsed->processGroupID, 8);
        EXPECT_EQ(parsed->sessionID, 9);
        EXPECT_EQ(parsed->ttyNumber, 34817);
        EXPECT_TRUE(parsed->hasControllingTerminal());
        EXPECT_EQ(parsed->startTimeTicks, 123456u);
    }
}

TEST(ProcStatParsing, RejectsMalformedLines) {
    // Forty characters end after field 12, well before the start time in field 22. The ids in
    // front of the cut are well formed.
    const std::string cut = statLine(5, "sh").substr(0, 40);
    // The longer lines run past the start time, so the field named beside them is what makes them
    // fail. 4294967295 does not fit a signed 32-bit id and would become -1 if it were merely
    // narrowed.
    const std::string lines[] = {
        "",
        "5 sh S 1 2 3 0 -1",                // no parentheses
        "(sh) S 1 2 3 0",                   // no pid
        "0 (sh) S 1 2 3 0 -1",              // pid 0
        "x5 (sh) S 1 2 3 0 -1",             // pid not a number
        cut,                                 // too few fields
        "5 (sh) S one 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",  // parent not a number
        "5 (sh) SS 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",   // state of two letters
        "5 (sh S 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",     // name never closed
        // A process id field is never negative: read as one, it would name a process that cannot exist.
        "5 (sh) S -1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",   // parent
        "5 (sh) S 1 -2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",   // group
        "5 (sh) S 1 2 -3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",   // session
        "5 (sh) S 4294967295 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000",  // parent beyond range
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ProcReader::parseStat(line).has_value());
    }
}

// Zero has to pass where the negative ids above are refused. This line also ends one field after
// the start time, without a newline, and still parses.
TEST(ProcStatParsing, ZeroIdsMeanNone) {
    // The first process has no parent and kernel threads no session.
    const auto parsed = ProcReader::parseStat("1 (init) S 0 0 0 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12 1000");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->parentProcessID, 0);
    EXPECT_EQ(parsed->sessionID, 0);
}

TEST(ProcStatParsing, NoTerminalIsTtyZero) {
    std::string line = statLine(9, "daemon");
    // The terminal number occurs once in the line, so this changes field 7 alone and leaves the
    // field count as it was.
    line.replace(line.find("34817"), 5, "0");
    const auto parsed = ProcReader::parseStat(line);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->hasControllingTerminal());
}

// Real and effective ids are the first two of the four numbers on their lines; they differ here so
// that a swap would show.
TEST(ProcStatusParsing, ReadsUserGroupAndTracer) {
    const auto parsed = ProcReader::parseStatus(
        "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\nPPid:\t1\nTracerPid:\t17\n"
        "Uid:\t1000\t1001\t1000\t1000\nGid:\t100\t101\t100\t100\nFDSize:\t64\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->realUserID, 1000u);
    EXPECT_EQ(parsed->effectiveUserID, 1001u);
    EXPECT_EQ(parsed->realGroupID, 100u);
    EXPECT_EQ(parsed->effectiveGroupID, 101u);
    EXPECT_EQ(parsed->tracerProcessID, 17);

    // A status without a TracerPid line gives nothing, rather than passing for a process that has
    // no tracer.
    EXPECT_FALSE(ProcReader::parseStatus("Name:\tx\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n").has_value());
    // The last value is one above the largest signed 32-bit number.
    for (const char* tracer : {"z", "-1", "-17", "2147483648"})
        EXPECT_FALSE(ProcReader::parseStatus(std::string("TracerPid:\t") + tracer + "\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n")
                         .has_value())
            << tracer;
}

TEST(ProcBootTimeParsing, ReadsBtime) {
    EXPECT_EQ(ProcReader::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1797417260\nprocesses 9\n"), 1797417260);
    EXPECT_FALSE(ProcReader::parseBootTime("cpu 1\n").has_value());
    EXPECT_FALSE(ProcReader::parseBootTime("btime soon\n").has_value());
}

// A small proc tree, built anew for each test because gtest constructs a fresh fixture object
// every time. Process 1234 has a stat, a status and an exe link, 77 lacks the status, and 88 holds
// a stat that names pid 99. The entries self, net and 0 are there to be skipped when processes are
// listed.
class ProcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test works on a
        // half-built tree.
        ASSERT_TRUE(proc.isValid());
        proc.write("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        proc.write("1234/stat", statLine(1234, "sh) (x"));
        proc.write("1234/status", "Name:\tsh\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        // The link dangles on purpose: Linux appends " (deleted)" to the exe target once the file
        // is gone. The writes above must come first, since create_symlink makes no folders.
        std::filesystem::create_symlink("/usr/bin/gone tool (deleted)", proc / "1234/exe");
        proc.write("77/stat", statLine(77, "worker"));
        std::filesystem::create_symlink("/opt/tool", proc / "77/exe");
        proc.write("88/stat", statLine(99, "liar"));  // the file names another process
        proc.write("self/stat", statLine(1234, "sh"));
        proc.write("net/dev", "");
        proc.write("0/stat", statLine(1, "init"));
    }

    ScratchFolder proc;
};

TEST_F(ProcFixture, ListsOnlyNumberedEntriesAboveZero) {
    ProcReader reader(proc.path());
    auto pids = reader.runningProcessIDs();
    // Directory entries come in no fixed order. 88 belongs in the list because listing goes by
    // folder name, while reading its stat is what fails.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{77, 88, 1234}));
}

TEST_F(ProcFixture, ReadsEntriesOfOneProcess) {
    // A root with a trailing slash must work like the one without it used in the other tests.
    ProcReader reader(proc.path() + "/");
    const auto stat = reader.stat(1234);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->comm, "sh) (x");
    EXPECT_EQ(stat->parentProcessID, 7);
    EXPECT_EQ(reader.startTimeTicks(1234), 123456u);

    const auto link = reader.executableLink(1234);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->path, "/usr/bin/gone tool");
    EXPECT_TRUE(link->isDeleted);
    // Without the suffix the path is kept as it is and not marked deleted, whether or not
    // /opt/tool exists on the machine.
    EXPECT_EQ(reader.executableLink(77), (ExecutableLink{"/opt/tool", false}));

    const auto status = reader.status(1234);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->tracerProcessID, 0);

    EXPECT_EQ(reader.bootTime(), 1700000000);
    const auto start = reader.startTimeSince1970(123456);
    ASSERT_TRUE(start.has_value());
    // Start time is boot time plus ticks divided by the tick rate. At 100 ticks per second, 123456
    // ticks are 1234.56 seconds, giving 1700001234.56.
    EXPECT_DOUBLE_EQ(*start, 1700000000.0 + 123456.0 / static_cast<double>(ProcReader::ticksPerSecond()));
}

// A stat is taken whole from a read that leaves room in the buffer; one that fills it is not its end,
// whatever the length of the line around the reader's buffer of 1024 bytes.
TEST_F(ProcFixture, AStatLongerThanOneReadIsReadWhole) {
    // Length of the line around an empty name. A name of length - rest characters then makes the
    // file exactly as long as wanted; the pid must keep four digits for this to hold.
    const std::size_t rest = statLine(4321, "").size();
    for (const std::size_t length : {std::size_t(1023), std::size_t(1024), std::size_t(1025), std::size_t(2048), std::size_t(3000)}) {
        SCOPED_TRACE(length);
        const std::string comm(length - rest, 'n');
        proc.write("4321/stat", statLine(4321, comm));
        const auto stat = ProcReader(proc.path()).stat(4321);
        ASSERT_TRUE(stat.has_value());
        EXPECT_EQ(stat->comm, comm);
        // The start time stands behind the long name, so it comes out right only if reading went
        // on past the first buffer.
        EXPECT_EQ(stat->startTimeTicks, 123456u);
    }
}

TEST_F(ProcFixture, MissingOrForeignEntriesGiveNothing) {
    ProcReader reader(proc.path());
    // 0 and -1 are not process ids, 5 has no folder, and the stat under 88 belongs to pid 99.
    for (std::int32_t pid : {0, -1, 5, 88}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(reader.stat(pid).has_value());
        EXPECT_FALSE(reader.startTimeTicks(pid).has_value());
    }
    EXPECT_FALSE(reader.executableLink(88).has_value());
    EXPECT_FALSE(reader.executableLink(0).has_value());
    EXPECT_FALSE(reader.status(77).has_value());
    // The link itself can be read, as another test shows; the key needs the file behind it.
    EXPECT_FALSE(reader.executableFileKey(1234).has_value());  // the target does not exist
    // A root that does not exist yields empty results like any other missing entry.
    EXPECT_FALSE(ProcReader(proc / "nowhere").bootTime().has_value());
    EXPECT_TRUE(ProcReader(proc / "nowhere").runningProcessIDs().empty());
}

// The suffix alone does not decide. Here a file with the full name exists, so the name is kept
// whole, whereas for 1234 no such file exists and the suffix is cut off.
TEST_F(ProcFixture, AFileReallyNamedDeletedIsNotDeleted) {
    ScratchFolder files;
    const std::string named = files / "odd (deleted)";
    files.write("odd (deleted)", "x");
    std::filesystem::create_directories(proc / "55");
    std::filesystem::create_symlink(named, proc / "55/exe");
    const auto link = ProcReader(proc.path()).executableLink(55);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->path, named);
    EXPECT_FALSE(link->isDeleted);
}

TEST(ProcOwnProcess, DescribesTheTestItself) {
    ProcReader reader;
    const auto pid = static_cast<std::int32_t>(::getpid());

    const auto stat = reader.stat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->processID, pid);
    EXPECT_EQ(stat->parentProcessID, static_cast<std::int32_t>(::getppid()));
    // The process is running at the moment it reads its own stat, hence R and not S.
    EXPECT_EQ(stat->state, 'R');
    EXPECT_GT(stat->startTimeTicks, 0u);

    const auto link = reader.executableLink(pid);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_FALSE(link->isDeleted);

    const auto key = reader.executableFileKey(pid);
    ASSERT_TRUE(key.has_value());
    // The struct keyword and the leading :: below are needed because the local variable stat hides
    // both the type and the function.
    struct stat own {};
    ASSERT_EQ(::stat(link->path.c_str(), &own), 0);
    // The key reached through the process id must equal the one made from the file's path.
    EXPECT_EQ(*key, FileKey::of(own));

    const auto status = reader.status(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->realUserID, ::getuid());
    EXPECT_EQ(status->effectiveUserID, ::geteuid());

    const auto pids = reader.runningProcessIDs();
    // Other processes come and go meanwhile, so the test asks just for its own id and for positive
    // numbers.
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
    EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](std::int32_t p) { return p > 0; }));

    // Started after boot and not in the future.
    const auto started = reader.startTimeSince1970(stat->startTimeTicks);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(reader.bootTime().has_value());
    EXPECT_GE(*started, static_cast<double>(*reader.bootTime()));
    // ::time drops the fraction of the second, so a start within the current second can lie up to
    // one second above it.
    EXPECT_LE(*started, static_cast<double>(::time(nullptr)) + 1);
}

TEST(ProcOwnProcess, ChildProcessHasTheTestAsParentAndALaterStart) {
    testing::ChildProcess child({"/bin/sleep", "30"});
    ASSERT_GT(child.pid(), 0);
    ProcReader reader;
    const auto stat = reader.stat(child.pid());
    const auto own = reader.stat(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(stat.has_value());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(stat->parentProcessID, static_cast<std::int32_t>(::getpid()));
    // Equality is allowed because both processes may start within the same clock tick.
    EXPECT_GE(stat->startTimeTicks, own->startTimeTicks);
    EXPECT_EQ(stat->comm, "sleep");
    const auto link = reader.executableLink(child.pid());
    ASSERT_TRUE(link.has_value());
    // canonical resolves symbolic links, as where /bin points to /usr/bin, because the exe link
    // names the final file.
    EXPECT_EQ(link->path, std::filesystem::canonical("/bin/sleep").string());
}

}  // namespace
}  // namespace harrowmet
