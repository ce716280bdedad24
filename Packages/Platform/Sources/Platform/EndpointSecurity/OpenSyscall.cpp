/*
 * Reads a thread's syscall file under /proc to tell which system call it waits in and, for an
 * open, with what flags. readLine opens the file and passes it to readSettledLineFrom, which
 * rereads it for as long as the thread is reported running; parse turns the text into a number and
 * arguments. flagsOf then sorts such a line into an exec, an open with its flags, or neither.
 */
#include "Platform/EndpointSecurity/OpenSyscall.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace harrowmet {

namespace {

bool parseNumber(std::string_view token, std::uint64_t* out) {
    int base = 10;
    // from_chars does not accept a "0x" prefix, so it is cut off here: "0x1f" gives 31. A bare
    // "0x" is too short for this branch and fails as a decimal.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
        base = 16;
    }
    if (token.empty()) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), *out, base);
    return error == std::errc() && end == token.data() + token.size();
}

std::string_view nextToken(std::string_view& text) {
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(" \t\n");
    std::string_view token = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return token;
}

}  // namespace

std::optional<SyscallLine> OpenSyscall::parse(std::string_view text) {
    std::string_view rest = text;
    const std::string_view first = nextToken(rest);
    std::uint64_t number = 0;
    // "running" or "-1 sp pc": not waiting in a system call. The kernel writes the number as a signed
    // long, so one above its range is no system call's number (and must not wrap to -1).
    if (first.empty() || first[0] == '-' || !parseNumber(first, &number) ||
        number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    SyscallLine line;
    line.number = static_cast<std::int64_t>(number);
    for (std::uint64_t& argument : line.arguments) {
        // A line with too few arguments yields an empty token, which fails to parse and rejects
        // the line. Anything after the last argument is left unread.
        if (!parseNumber(nextToken(rest), &argument)) return std::nullopt;
    }
    return line;
}

bool OpenSyscall::isExec(std::int64_t number) {
#ifdef SYS_execveat
    if (number == SYS_execveat) return true;
#endif
    return number == SYS_execve;
}

std::int64_t OpenSyscall::openatNumber() { return SYS_openat; }

std::int64_t OpenSyscall::openat2Number() {
#ifdef SYS_openat2
    return SYS_openat2;
#else
    return 437;  // the same on every architecture
#endif
}

// Gives the position of the flags argument, or -1 with the flags the call implies. openat2 is not
// among these, as it passes its flags in a structure in the caller's memory, not in an argument.
static bool isOpenWithFlagsAt(std::int64_t number, int* argumentIndex, std::uint64_t* impliedFlags) {
    *impliedFlags = 0;
    if (number == SYS_openat) {
        *argumentIndex = 2;
        return true;
    }
#ifdef SYS_open
    if (number == SYS_open) {
        *argumentIndex = 1;
        return true;
    }
#endif
#ifdef SYS_creat
    if (number == SYS_creat) {
        *argumentIndex = -1;
        *impliedFlags = O_CREAT | O_WRONLY | O_TRUNC;
        return true;
    }
#endif
#ifdef SYS_open_by_handle_at
    if (number == SYS_open_by_handle_at) {
        *argumentIndex = 2;
        return true;
    }
#endif
    return false;
}

OpenFlagsReading OpenSyscall::flagsOf(const SyscallLine& line) {
    if (isExec(line.number)) return {OpenFlagsReading::Source::exec, 0};
    int index = -1;
    std::uint64_t implied = 0;
    if (isOpenWithFlagsAt(line.number, &index, &implied)) {
        // The flags are a 32-bit int, so the upper half of the register means nothing: 0x100080000
        // is read as 0x80000.
        const std::uint64_t flags = index >= 0 ? line.arguments[static_cast<std::size_t>(index)] & 0xffffffffu : implied;
        return {OpenFlagsReading::Source::openCall, flags};
    }
    return {};
}

int OpenSyscall::openSyscallFile(pid_t tid) {
    char path[64];
    // The thread id serves for both parts, since /proc/<tid> resolves for any thread, not just a
    // group's first.
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", static_cast<int>(tid), static_cast<int>(tid));
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

bool OpenSyscall::saysRunning(std::string_view text) {
    std::string_view rest = text;
    return nextToken(rest) == "running" && nextToken(rest).empty();
}

std::optional<SyscallLine> OpenSyscall::readLineFrom(int syscallFile, bool* running) {
    if (running) *running = false;
    char buffer[256];
    ssize_t length;
    do {
        // Reading at offset 0 lets one descriptor be read again and again without a seek.
        length = ::pread(syscallFile, buffer, sizeof buffer - 1, 0);
    } while (length < 0 && errno == EINTR);
    // `running` stays false here, which ends the retries in readSettledLineFrom.
    if (length <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    if (running) *running = saysRunning(text);
    return parse(text);
}

// Retries only while the thread is reported running; a failed read or any other text that does not
// parse ends it at once. The quick rereads come first, then sleeps until the deadline.
std::optional<SyscallLine> OpenSyscall::readSettledLineFrom(int syscallFile) {
    bool running = false;
    std::optional<SyscallLine> line = readLineFrom(syscallFile, &running);
    for (int retry = 0; !line && running && retry < runningRetries; ++retry) {
        std::this_thread::yield();
        line = readLineFrom(syscallFile, &running);
    }
    if (line || !running) return line;
    // Still running: a waiter woken by another answer that waits for a processor. Sleeps, not a spin.
    const auto until = std::chrono::steady_clock::now() + runningPatience;
    auto pause = std::chrono::microseconds(20);
    while (!line && running && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(pause);
        // Pauses run 20, 40, 80 and so on to 640 microseconds, then stay at 1000. The deadline is
        // checked before each sleep, so the last one may pass it slightly.
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        line = readLineFrom(syscallFile, &running);
    }
    return line;
}

std::optional<SyscallLine> OpenSyscall::readLine(pid_t tid) {
    const int fd = openSyscallFile(tid);
    if (fd < 0) return std::nullopt;
    auto line = readSettledLineFrom(fd);
    ::close(fd);
    return line;
}

}  // namespace harrowmet
