#pragma once

// What a process blocked in a fanotify permission event is doing: the system call it waits in, read
// from /proc/<pid>/task/<tid>/syscall. fanotify reports no open flags, but while the opener waits for
// our verdict its system call and arguments stay readable there.

#include <array>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace harrowmet {

/// One line of /proc/<pid>/task/<tid>/syscall: "<nr> <arg0> ... <arg5> <sp> <pc>".
struct SyscallLine {
    std::int64_t number = -1;
    std::array<std::uint64_t, 6> arguments{};

    friend bool operator==(const SyscallLine&, const SyscallLine&) = default;
};

/// How an open was asked for, where it could be told.
struct OpenFlagsReading {
    enum class Source {
        /// The flags of open, openat, openat2, creat or open_by_handle_at.
        openCall,
        /// The open that an exec makes of its program (and its interpreter).
        exec,
        /// Unknown: the task is gone, not in a system call, in one we do not know, or in openat2
        /// (whose flags the opener can still change).
        unreadable,
    };
    Source source = Source::unreadable;
    /// The open(2) flags (access mode, O_CREAT, O_TRUNC, O_APPEND, ...); 0 unless openCall.
    std::uint64_t flags = 0;

    friend bool operator==(const OpenFlagsReading&, const OpenFlagsReading&) = default;
};

namespace OpenSyscall {

/// Parses the file's text. None for "running", for a task outside any system call ("-1 sp pc") and
/// for text that is not numbers.
std::optional<SyscallLine> parse(std::string_view text);

/// Whether this system call is an exec (execve, execveat).
bool isExec(std::int64_t number);

/// The flags of a system call line, from its registers alone. openat2 is unreadable: its flags lie in
/// the opener's memory, which another of its threads can rewrite after the kernel copied them.
OpenFlagsReading flagsOf(const SyscallLine& line);

/// How often a settled read reads the file again at once while it says the task is running; after
/// that it reads again after short sleeps, for at most runningPatience in all.
inline constexpr int runningRetries = 64;
/// How long a settled read waits at most for a task that says it is running. A task waiting for an
/// answer is woken by every answer the group gives (the kernel keeps one queue for all its waiters) and
/// on a busy machine may wait a while for a processor before it sleeps again.
inline constexpr std::chrono::milliseconds runningPatience{20};

/// Reads a task's syscall line as readSettledLineFrom does, by path; none when the file cannot be read
/// or parsed.
std::optional<SyscallLine> readLine(pid_t tid);

/// The same from an open /proc/<pid>/task/<tid>/syscall (read again from its start); none when the
/// task has gone. Saves the path lookup for threads that open often. `running`, when given, tells
/// whether the file said "running": the task is there but still on a processor (one that has just
/// queued an event and not yet gone to sleep), so a read a moment later finds its system call.
std::optional<SyscallLine> readLineFrom(int syscallFile, bool* running = nullptr);
/// readLineFrom, read again while the file says "running" (runningRetries times at once, yielding the
/// processor first, then after short sleeps for at most runningPatience): a task that has just queued
/// an event, or was woken by another's answer, is a moment from sleeping in its system call, and it
/// cannot leave the call before the event is answered.
std::optional<SyscallLine> readSettledLineFrom(int syscallFile);
/// Whether the file's text says the task is running rather than waiting in a system call.
bool saysRunning(std::string_view text);
/// Opens /proc/<tid>/task/<tid>/syscall; -1 when the task is gone.
int openSyscallFile(pid_t tid);

/// The numbers this machine uses (x86-64 and others through <sys/syscall.h>).
std::int64_t openatNumber();
std::int64_t openat2Number();

}  // namespace OpenSyscall

}  // namespace harrowmet
