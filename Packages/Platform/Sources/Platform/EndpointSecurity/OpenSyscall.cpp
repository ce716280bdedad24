#include "Platform/EndpointSecurity/OpenSyscall.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace harrowmet {

namespace {

bool parseNumber(std::string_view token, std::uint64_t* out) {
    int base = 10;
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

bool OpenSyscall::detail::isOpenWithFlagsAt(std::int64_t number, int* argumentIndex, std::uint64_t* impliedFlags) {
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

bool OpenSyscall::detail::isOpenat2(std::int64_t number) { return number == openat2Number(); }

int OpenSyscall::openSyscallFile(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", static_cast<int>(tid), static_cast<int>(tid));
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

std::optional<SyscallLine> OpenSyscall::readLineFrom(int syscallFile) {
    char buffer[256];
    ssize_t length;
    do {
        length = ::pread(syscallFile, buffer, sizeof buffer - 1, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return std::nullopt;
    return parse(std::string_view(buffer, static_cast<std::size_t>(length)));
}

std::optional<SyscallLine> OpenSyscall::readLine(pid_t tid) {
    const int fd = openSyscallFile(tid);
    if (fd < 0) return std::nullopt;
    auto line = readLineFrom(fd);
    ::close(fd);
    return line;
}

std::optional<std::uint64_t> OpenSyscall::readOpenHowFlags(pid_t tid, std::uint64_t address, std::uint64_t size) {
    // open_how starts with its 64-bit flags; a smaller structure is one the kernel refuses anyway.
    if (address == 0 || size < sizeof(std::uint64_t)) return std::nullopt;
    std::uint64_t flags = 0;
    struct iovec local = {&flags, sizeof flags};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), sizeof flags};
    if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof flags)) return std::nullopt;
    return flags;
}

std::optional<std::string> OpenSyscall::readString(pid_t tid, std::uint64_t address, std::size_t limit) {
    if (address == 0) return std::nullopt;
    std::string out;
    constexpr std::uint64_t page = 4096;
    while (out.size() < limit) {
        // Never cross a page in one read: the next page may be unmapped while the string ends here.
        const std::uint64_t chunk = page - (address % page);
        char buffer[page];
        struct iovec local = {buffer, static_cast<std::size_t>(chunk)};
        struct iovec remote = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), static_cast<std::size_t>(chunk)};
        const ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (got <= 0) return std::nullopt;
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        const std::size_t end = piece.find('\0');
        out.append(piece.substr(0, end));
        if (end != std::string_view::npos) return out.size() <= limit ? std::optional<std::string>(out) : std::nullopt;
        address += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

std::optional<bool> OpenSyscall::namesFile(pid_t tid, const SyscallLine& line, int fd) {
    std::uint64_t pathAddress = 0;
    std::string base;
    const std::string task = "/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid);
    bool emptyPathAllowed = false;
    if (line.number == SYS_execve) {
        pathAddress = line.arguments[0];
    } else if (isExec(line.number)) {
        pathAddress = line.arguments[1];
        const auto dirfd = static_cast<std::int32_t>(line.arguments[0] & 0xffffffffu);
        if (dirfd != AT_FDCWD) base = task + "/fd/" + std::to_string(dirfd);
        emptyPathAllowed = (line.arguments[4] & AT_EMPTY_PATH) != 0;
    } else {
        return std::nullopt;
    }
    const std::optional<std::string> name = readString(tid, pathAddress);
    if (!name) return std::nullopt;
    std::string resolved;
    if (name->empty()) {
        if (!emptyPathAllowed || base.empty()) return std::nullopt;
        resolved = base;
    } else if ((*name)[0] == '/') {
        resolved = task + "/root" + *name;
    } else {
        resolved = (base.empty() ? task + "/cwd" : base) + "/" + *name;
    }
    struct stat named {};
    struct stat opened {};
    if (::stat(resolved.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0) return std::nullopt;
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

OpenFlagsReading OpenSyscall::read(pid_t tid, int syscallFile) {
    const std::optional<SyscallLine> line = readLineFrom(syscallFile);
    if (!line) return {};
    return flagsOf(*line, [tid](std::uint64_t address, std::uint64_t size) { return readOpenHowFlags(tid, address, size); });
}

OpenFlagsReading OpenSyscall::read(pid_t tid) {
    const std::optional<SyscallLine> line = readLine(tid);
    if (!line) return {};
    return flagsOf(*line, [tid](std::uint64_t address, std::uint64_t size) { return readOpenHowFlags(tid, address, size); });
}

}  // namespace harrowmet
