/*
 * Checks the code that turns raw kernel data into the program's own types: open flags into file
 * operations, verdicts into a yes or no, errno values into setup errors, the text of a task's
 * system call into a number and arguments, and proc connector datagrams into process events. These
 * tests work on tables of values or hand-built input, so they need no privileges. The last test is
 * different: it opens a live proc connector, makes its socket overflow on purpose and compares the
 * kernel's own drop counter with the losses that draining reports. It is skipped where the
 * connector cannot be opened.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "EndpointKit/Source/FanotifyConversion.h"
#include "Platform/EndpointSecurity/KernelClientError.h"
#include "Platform/EndpointSecurity/OpenSyscall.h"
#include "Platform/EndpointSecurity/ProcConnector.h"

namespace harrowmet {
namespace {

using Ops = FileOperationSet;

TEST(FanotifyConversion, OpenFlagsBecomeOperations) {
    // The access mode is a two-bit number, not a set of flags: O_RDONLY is 0, O_WRONLY 1, O_RDWR 2
    // and O_ACCMODE 3. Reading therefore has no bit of its own to test for, and the mode has to be
    // masked out and compared.
    const struct {
        std::uint64_t flags;
        FileOperationSet expected;
    } cases[] = {
        {O_RDONLY, Ops::read},
        {O_RDONLY | O_CLOEXEC | O_LARGEFILE | O_NOFOLLOW, Ops::read},
        {O_WRONLY, Ops::modify},
        {O_RDWR, Ops::read | Ops::modify},
        {O_WRONLY | O_APPEND, Ops::modify},
        {O_RDONLY | O_APPEND, Ops::read},  // append without write access writes nothing
        {O_RDWR | O_TRUNC, Ops::read | Ops::modify},
        {O_RDONLY | O_TRUNC, Ops::read | Ops::modify},  // Linux truncates a read-only open too
        {O_WRONLY | O_CREAT | O_TRUNC, Ops::create | Ops::modify},
        {O_WRONLY | O_CREAT | O_EXCL, Ops::create | Ops::modify},
        {O_RDONLY | O_CREAT, Ops::read | Ops::create},
        {O_ACCMODE, Ops::read | Ops::modify},
        {0x1'0000'0000ull | O_RDONLY, Ops::read},  // bits above the 32-bit flags are not flags
    };
    for (const auto& c : cases) EXPECT_EQ(FanotifyConversion::operations(c.flags), c.expected) << std::hex << c.flags;
    // An operations verdict must cover the whole request, as the next test shows, so an open whose
    // flags could not be read passes such a verdict only if it grants all three operations.
    EXPECT_EQ(FanotifyConversion::unreadableFlagsOperations, Ops::read | Ops::create | Ops::modify);
}

TEST(FanotifyConversion, VerdictsAnswerTheOpenWhole) {
    // A request passes when the granted set contains all of it: read granted against read and
    // modify requested is refused, not cut down to read. An exec requests no operations, and the
    // empty set is contained in every grant, so deny() has to refuse it by itself rather than
    // through the comparison of sets.
    const struct {
        EndpointVerdict verdict;
        FileOperationSet requested;
        bool isExec;
        bool allows;
    } cases[] = {
        {EndpointVerdict::allow(), Ops::read | Ops::modify, false, true},
        {EndpointVerdict::deny(), Ops::read, false, false},
        {EndpointVerdict::deny(), Ops::none, true, false},
        {EndpointVerdict::allowOperations(Ops::read), Ops::read, false, true},
        {EndpointVerdict::allowOperations(Ops::read), Ops::read | Ops::modify, false, false},
        {EndpointVerdict::allowOperations(Ops::read | Ops::modify | Ops::create), Ops::modify | Ops::create, false, true},
        {EndpointVerdict::allowOperations(Ops::none), Ops::read, false, false},
        {EndpointVerdict::allowOperations(Ops::none), Ops::none, true, true},  // any exec
    };
    for (const auto& c : cases)
        EXPECT_EQ(FanotifyConversion::allows(c.verdict, c.requested, c.isExec), c.allows) << int(c.requested.rawValue);
}

TEST(FanotifyConversion, ErrnoBecomesSetupError) {
    using Kind = EndpointSetupError::Kind;
    // In these rows the retry answer follows the kind: missingEntitlement and invalidArgument are
    // final, while the other kinds may be tried again. A new errno row should keep the two columns
    // in step.
    const struct {
        const char* call;
        int error;
        Kind kind;
        bool retryable;
    } cases[] = {
        {"fanotify_init", EPERM, Kind::notPermitted, true},
        {"fanotify_init", ENOSYS, Kind::missingEntitlement, false},
        {"fanotify_init", EINVAL, Kind::invalidArgument, false},
        {"fanotify_init", EMFILE, Kind::tooManyClients, true},
        {"fanotify_init", ENOMEM, Kind::internal, true},
        {"fanotify_mark", ENOENT, Kind::invalidArgument, false},
        {"fanotify_mark", ENOSPC, Kind::tooManyClients, true},
        {"proc connector bind", EPERM, Kind::notPermitted, true},
        {"proc connector socket", EPROTONOSUPPORT, Kind::missingEntitlement, false},
        {"fanotify_init", EIO, Kind::unknown, true},
    };
    for (const auto& c : cases) {
        const EndpointSetupError error = FanotifyConversion::setupError(KernelClientError::of(c.call, c.error));
        EXPECT_EQ(error.kind, c.kind) << c.call << " " << c.error;
        EXPECT_EQ(error.isRetryable(), c.retryable) << c.call << " " << c.error;
        // rfind with position 0 looks only at the start of the text, so a result of 0 means the
        // description begins with the call's name; a name further in would give npos.
        EXPECT_EQ(error.description().rfind(c.call, 0), 0u) << error.description();
        EXPECT_NE(error.description().find(std::strerror(c.error)), std::string::npos) << error.description();
    }
    // The raw errno is kept even when the kind is only unknown, so the cause is not lost in the
    // mapping.
    EXPECT_EQ(FanotifyConversion::setupError(KernelClientError::of("fanotify_init", EIO)).code, EIO);
    const auto denied = FanotifyConversion::setupError(KernelClientError::of("fanotify_init", EPERM));
    EXPECT_NE(denied.description().find("fanotify needs CAP_SYS_ADMIN"), std::string::npos);
    EXPECT_EQ(denied.healthState(), ExtensionHealth::Client::notPermitted());
    const auto mark = KernelClientError::of("fanotify_mark", ENOENT, "/srv/missing");
    // The expected wording is the C library's English message, so this comparison depends on the
    // locale the tests run in.
    EXPECT_EQ(mark.description, "fanotify_mark on /srv/missing failed: No such file or directory");
}

TEST(OpenSyscallParsing, ReadsTheNumberAndSixArguments) {
    // After the six arguments come the stack pointer and the program counter, which the parser has
    // to accept without taking them for arguments.
    const auto line = OpenSyscall::parse("257 0xffffff9c 0x7ffd5e0c1a40 0x241 0x1b6 0x0 0x0 0x7ffd5e0c19f8 0x7f3a1c2e8b5b\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->number, 257);
    // The 32-bit value must stay 4294967196 and not be sign-extended to 64 bits.
    EXPECT_EQ(line->arguments[0], 0xffffff9cu);
    EXPECT_EQ(line->arguments[2], 0x241u);
    EXPECT_EQ(line->arguments[3], 0x1b6u);

    // A line starting with -1 is what the kernel prints for a task blocked outside a system call,
    // with only the two pointers after it. The other texts have too few arguments, a field that is
    // not a number, or a number out of range: 18446744073709551615 would become -1 if it were
    // wrapped into a signed 64-bit value.
    for (const char* text : {"running", "-1 0x7ffd5e0c19f8 0x7f3a1c2e8b5b", "", "257 0xffffff9c 0x7ffd", "257 zz 0 0 0 0 0",
                             "abc 0 0 0 0 0 0",
                             // Beyond a signed long: no system call's number, and never -1.
                             "18446744073709551615 0x0 0x0 0x0 0x0 0x0 0x0", "9223372036854775808 0x0 0x0 0x0 0x0 0x0 0x0"})
        EXPECT_FALSE(OpenSyscall::parse(text)) << text;
}

// Whitespace around the word is ignored, but the word must be the whole text: "running 0x0" and
// "runningx" do not count.
TEST(OpenSyscallParsing, RunningIsToldApartFromEveryOtherUnreadableText) {
    // "running": the task is there but still on its processor, so it is read again; anything else that
    // does not parse is not retried.
    const std::vector<std::pair<const char*, bool>> cases{
        {"running\n", true},
        {"running", true},
        {"  running \n", true},
        {"running 0x0", false},
        {"runningx\n", false},
        {"-1 0x7ffd5e0c19f8 0x7f3a1c2e8b5b\n", false},
        {"257 0xffffff9c 0x7ffd5e0c1a40 0x241 0x1b6 0x0 0x0 0x7ffd5e0c19f8 0x7f3a1c2e8b5b\n", false},
        {"", false},
    };
    for (const auto& [text, running] : cases) EXPECT_EQ(OpenSyscall::saysRunning(text), running) << text;
}

TEST(OpenSyscallParsing, AnOpenSyscallFileReportsRunningOnlyForTheRunningText) {
    // The running flag is told through the file read as well, and cleared for a line or a failed read.
    char pattern[] = "/tmp/harrowmet-syscall-XXXXXX";
    // The name is removed right after the file is made, so the file lives only as long as the
    // descriptor and nothing stays in /tmp if a later check fails.
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::unlink(pattern);
    // Emptying the file first keeps the tail of a longer earlier text from following a shorter new
    // one. pwrite does not move the descriptor's offset.
    const auto readWith = [&](std::string_view text, bool* running) {
        EXPECT_EQ(::ftruncate(fd, 0), 0);
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return OpenSyscall::readLineFrom(fd, running);
    };
    bool running = false;
    EXPECT_FALSE(readWith("running\n", &running));
    EXPECT_TRUE(running);
    EXPECT_TRUE(readWith("257 0xffffff9c 0x1000 0x0 0x0 0x0 0x0 0x7ffd5e0c19f8 0x7f3a1c2e8b5b\n", &running));
    EXPECT_FALSE(running);
    // Set by hand so that the failed read on descriptor -1 has something to clear; left false, the
    // check below would pass even if the flag were never touched.
    running = true;
    EXPECT_FALSE(OpenSyscall::readLineFrom(-1, &running));
    EXPECT_FALSE(running);
    ::close(fd);
}

TEST(OpenSyscallParsing, FlagsByCall) {
    using Source = OpenFlagsReading::Source;
    // Arguments not given keep the values a new SyscallLine has. The loop does not check the
    // length, so pass six at most.
    const auto line = [](std::int64_t number, std::vector<std::uint64_t> arguments) {
        SyscallLine result;
        result.number = number;
        for (std::size_t i = 0; i < arguments.size(); ++i) result.arguments[i] = arguments[i];
        return result;
    };
    const auto openat = OpenSyscall::openatNumber();
    // openat has its flags in the third argument, because a directory descriptor comes before the
    // path; open has them in the second.
    EXPECT_EQ(OpenSyscall::flagsOf(line(openat, {0xffffff9c, 0x1000, O_WRONLY | O_APPEND, 0})),
              (OpenFlagsReading{Source::openCall, O_WRONLY | O_APPEND}));
#ifdef SYS_open
    // Newer architectures such as arm64 have neither open nor creat, hence the conditions around
    // both.
    EXPECT_EQ(OpenSyscall::flagsOf(line(SYS_open, {0x1000, O_RDWR | O_TRUNC, 0})), (OpenFlagsReading{Source::openCall, O_RDWR | O_TRUNC}));
#endif
#ifdef SYS_creat
    // creat takes no flags, so the reading has to supply those it implies. The 0644 here is the
    // mode and must not be read as flags.
    EXPECT_EQ(OpenSyscall::flagsOf(line(SYS_creat, {0x1000, 0644})), (OpenFlagsReading{Source::openCall, O_CREAT | O_WRONLY | O_TRUNC}));
#endif
    // openat2 keeps its flags in the opener's memory, where another thread can rewrite them after the
    // kernel copied them: never read, always unreadable.
    EXPECT_EQ(OpenSyscall::flagsOf(line(OpenSyscall::openat2Number(), {0xffffff9c, 0x1000, 0x5000, 24})), OpenFlagsReading{});
    EXPECT_EQ(OpenSyscall::flagsOf(line(SYS_execve, {0x1000, 0x2000, 0x3000})).source, Source::exec);
    // A call that opens nothing gives the same default reading as openat2: no flags are made up
    // from its arguments.
    EXPECT_EQ(OpenSyscall::flagsOf(line(SYS_read, {3, 0x1000, 10})), OpenFlagsReading{});
    // The flags are an int: high garbage in the register is not a flag.
    EXPECT_EQ(OpenSyscall::flagsOf(line(openat, {0xffffff9c, 0x1000, 0xdead'0000'0000'0001ull})).flags, 1u);
}

std::vector<char> procDatagram(proc_event event) {
    // The layout is netlink header, connector header, event. With headers of 16 and 20 bytes the
    // event starts at byte 36, which is what NLMSG_LENGTH(sizeof(cn_msg)) gives below.
    std::vector<char> data(NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<__u32>(data.size());
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(proc_event);
    // The parts are copied in as bytes because a char buffer promises no alignment for these
    // structures; at offset 36 the event is not on an 8-byte boundary of the buffer.
    std::memcpy(data.data(), &header, sizeof header);
    std::memcpy(data.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(data.data() + NLMSG_LENGTH(sizeof(cn_msg)), &event, sizeof event);
    return data;
}

TEST(ProcConnectorParsing, ForkExecExit) {
    proc_event fork{};
    fork.what = proc_event::PROC_EVENT_FORK;
    fork.event_data.fork.parent_pid = 10;
    fork.event_data.fork.parent_tgid = 10;
    fork.event_data.fork.child_pid = 11;
    fork.event_data.fork.child_tgid = 11;
    auto data = procDatagram(fork);
    EXPECT_EQ(ProcConnector::parse(data.data(), data.size()), (ProcEvent{ProcEvent::Kind::fork, 10, 10, 11, 11}));

    proc_event exec{};
    exec.what = proc_event::PROC_EVENT_EXEC;
    exec.event_data.exec.process_pid = 12;
    exec.event_data.exec.process_tgid = 12;
    data = procDatagram(exec);
    EXPECT_EQ(ProcConnector::parse(data.data(), data.size()), (ProcEvent{ProcEvent::Kind::exec, 12, 12, 0, 0}));

    proc_event exit{};
    exit.what = proc_event::PROC_EVENT_EXIT;
    exit.event_data.exit.process_pid = 14;
    // The pid and tgid differ, as for a thread that is not its process's leader, so a parser that
    // swapped the two fields would fail here.
    exit.event_data.exit.process_tgid = 13;
    data = procDatagram(exit);
    EXPECT_EQ(ProcConnector::parse(data.data(), data.size()), (ProcEvent{ProcEvent::Kind::exit, 14, 13, 0, 0}));

    // The buffer still holds the valid exit datagram; 8 bytes do not even cover the 16-byte
    // netlink header, so the given size must be checked before the header is read.
    EXPECT_FALSE(ProcConnector::parse(data.data(), 8));  // cut short
    proc_event other{};
    // A well-formed datagram of another kind yields no event, just like a malformed one.
    other.what = proc_event::PROC_EVENT_UID;
    data = procDatagram(other);
    EXPECT_FALSE(ProcConnector::parse(data.data(), data.size()));
}

// Runs `count` children that end at once: each is a fork and an exit on the proc connector.
void forkAndReap(int count) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        // _exit skips the exit handlers and stream buffers the child inherited from the test
        // process, which would otherwise run or be written a second time.
        if (pid == 0) ::_exit(0);
        // Each child is reaped before the next is made, so no zombies pile up. A failed fork is
        // passed over, which makes `count` an upper bound.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
}

// The datagrams the kernel could not queue on a netlink socket of ours so far.
std::optional<unsigned long> netlinkDrops(int fd) {
    struct stat status {};
    // The table names sockets by inode, and fstat on the descriptor gives that same number.
    if (::fstat(fd, &status) != 0) return std::nullopt;
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skip;
        unsigned long drops = 0;
        unsigned long inode = 0;
        // The eight columns before the drop count are skipped: sk, Eth, Pid, Groups, Rmem, Wmem,
        // Dump and Locks.
        for (int i = 0; i < 8; ++i) fields >> skip;
        if (fields >> drops >> inode && inode == status.st_ino) return drops;
    }
    return std::nullopt;
}

// A drain ends when a receive brings fewer datagrams than it asked for; news lost after them are then
// reported by the next drain. With a socket too small for the news (the machine's other processes
// count in), every loss is reported by a drain before one finds the socket empty, whether the news were
// lost before a drain or while drains ran.
TEST(ProcConnectorDrain, EveryLossIsReportedBeforeTheSocketIsFoundEmpty) {
    auto opened = ProcConnector::open();
    if (auto* unavailable = std::get_if<ProcConnector::Unavailable>(&opened))
        GTEST_SKIP() << "no proc connector here: " << unavailable->error.description;
    ProcConnector connector = std::move(std::get<ProcConnector>(opened));
    const int smallest = 1;  // the kernel's least: a few datagrams
    ASSERT_EQ(::setsockopt(connector.descriptor(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    const auto dropsNow = [&connector] { return netlinkDrops(connector.descriptor()); };
    ASSERT_TRUE(dropsNow()) << "the socket is not in /proc/net/netlink";
    // Drains until one finds nothing and no loss: every datagram dropped before that drain began must
    // have been reported by one of them. Bounded: the machine may be busy, not endless.
    const auto drainUntilEmpty = [&](bool& lost) {
        for (int round = 0; round < 100000; ++round) {
            // The counter is read before the drain on purpose. Read afterwards, it could include a
            // datagram dropped just after the drain finished, which no drain so far had to report.
            const std::optional<unsigned long> drops = dropsNow();
            const ProcConnector::Batch batch = connector.drain();
            lost = lost || batch.lost;
            if (batch.events.empty() && !batch.lost) return drops;
        }
        // The type is spelled out because both returns of the lambda must deduce the same type; a
        // bare std::nullopt would not compile.
        return std::optional<unsigned long>();
    };
    bool lost = false;
    // The kernel's counter only grows, so the checks below compare against this settled value and
    // not against zero.
    std::optional<unsigned long> settled = drainUntilEmpty(lost);
    ASSERT_TRUE(settled);

    {
        SCOPED_TRACE("lost before a drain");
        forkAndReap(40);
        // If the counter cannot be read, 0 is compared and the check fails instead of passing
        // unnoticed.
        EXPECT_GT(dropsNow().value_or(0), *settled);
        EXPECT_TRUE(connector.drain().lost);
        lost = false;
        settled = drainUntilEmpty(lost);
        ASSERT_TRUE(settled);
    }
    {
        SCOPED_TRACE("lost while draining");
        const unsigned long before = *settled;
        std::atomic<bool> done = false;
        // Nothing that leaves the test early, such as an ASSERT, may stand between here and the
        // join: destroying a thread that is still joinable ends the whole process.
        std::thread forker([&done] {
            forkAndReap(300);
            done = true;
        });
        lost = false;
        int drains = 0;
        while (!done.load()) {
            // The drain stands left of the || so that it runs every time. The other way round, the
            // first loss would stop all further draining in this loop.
            lost = connector.drain().lost || lost;
            ++drains;
        }
        forker.join();
        // `lost` is not cleared here: a loss near the end may be reported only by these last
        // drains, and it counts together with those seen in the loop.
        settled = drainUntilEmpty(lost);
        ASSERT_TRUE(settled);
        // Whether anything is dropped depends on timing. If the counter went from 12 to 15, three
        // datagrams were lost and some drain must have said so; if draining kept up, there is
        // nothing to check.
        if (*settled > before) {
            EXPECT_TRUE(lost) << *settled - before << " dropped over " << drains << " drains";
        }
    }
}

}  // namespace
}  // namespace harrowmet
