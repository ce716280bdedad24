/*
 * Turns the text files and links under a proc root into typed values. The instance methods build a
 * path, read the entry whole and hand the text to a static parser, which needs no file system.
 * Missing, cut short or malformed input comes back as no value, so a process that ends between two
 * calls is an ordinary result. The only state that changes after construction is the cached boot
 * time, which start times in ticks need to become wall-clock times.
 */
#include "Platform/Process/ProcReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

namespace harrowmet {

namespace {

// The kernel appends this to the link target once the file's name is gone.
constexpr std::string_view deletedMark = " (deleted)";

// A whole small file. Proc files report size 0, so read until end of file. A file of one record
// (`oneRecord`: a process's stat) comes whole from the first read that leaves room in the buffer, so
// that read is taken for its end: the read that would find it costs a system call on every launch.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, bool oneRecord = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 1024> buffer;
    for (;;) {
        // A signal may interrupt the read before any byte arrives; that is retried, while any
        // other error drops what was read so far.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The limit is tested after the append, so a long text is cut rather than refused: with
        // limit 4096 and full reads of 1024, reading stops at 5120 bytes.
        if (text.size() > limit || (oneRecord && static_cast<std::size_t>(n) < buffer.size())) break;
    }
    ::close(fd);
    return text;
}

// The whole text must be the number: "12" passes, while "12a", " 12", "+12" and a value too big
// for T fail. On false, `out` may already hold the leading digits, so callers must drop it.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

/// A process id field where 0 means none (no parent, no tracer): never negative.
bool parseProcessID(std::string_view text, std::int32_t& out) { return parseNumber(text, out) && out >= 0; }

// Tells process folders from the root's other entries: "42" gives 42, while "self" and "0" give
// none.
std::optional<std::int32_t> pidFromName(std::string_view name) {
    std::int32_t pid = 0;
    if (!parseNumber(name, pid) || pid <= 0) return std::nullopt;
    return pid;
}

// Splits at single blanks; proc files separate fields by exactly one.
std::vector<std::string_view> fields(std::string_view text) {
    // The pieces are views into `text`, which must outlive them. Runs of blanks or line ends give
    // no empty pieces.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// "/proc/" becomes "/proc", so that joined paths hold a single slash; a root of "/" alone is kept.
ProcReader::ProcReader(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string ProcReader::entryPath(std::int32_t processID, std::string_view name) const {
    std::string path = root_;
    path += '/';
    path += std::to_string(processID);
    path += '/';
    path += name;
    return path;
}

std::vector<std::int32_t> ProcReader::runningProcessIDs() const {
    std::vector<std::int32_t> pids;
    DIR* dir = ::opendir(root_.c_str());
    // A root that cannot be opened gives the same empty list as one without processes.
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto pid = pidFromName(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

std::optional<ExecutableLink> ProcReader::executableLink(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    const std::string link = entryPath(processID, "exe");
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink neither ends the text with NUL nor reports a cut, so a result that fills the buffer
    // may be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));

    ExecutableLink result{std::move(target), false};
    if (result.path.size() > deletedMark.size() && result.path.ends_with(deletedMark)) {
        // A file may really be named "... (deleted)": then it is the running file itself.
        struct stat running {};
        struct stat named {};
        // stat through the proc link reaches the running file even when its name is gone. The mark
        // is part of the name only if the path, taken literally, leads to the same device and
        // inode.
        const bool literal = ::stat(link.c_str(), &running) == 0 && ::stat(result.path.c_str(), &named) == 0 &&
                             running.st_dev == named.st_dev && running.st_ino == named.st_ino;
        if (!literal) {
            result.path.resize(result.path.size() - deletedMark.size());
            result.isDeleted = true;
        }
    }
    return result;
}

std::optional<FileKey> ProcReader::executableFileKey(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    struct stat status {};
    if (::stat(entryPath(processID, "exe").c_str(), &status) != 0) return std::nullopt;
    return FileKey::of(status);
}

std::optional<ProcStat> ProcReader::stat(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    const auto text = readSmallFile(entryPath(processID, "stat"), 4096, true);
    if (!text) return std::nullopt;
    // The views made while parsing point into `text`, but the result owns its copy of the name and
    // may leave this method.
    auto parsed = parseStat(*text);
    // A fixture or a hostile mount could hold another process's file here.
    if (parsed && parsed->processID != processID) return std::nullopt;
    return parsed;
}

std::optional<ProcStatus> ProcReader::status(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    // This file has many lines, so it is read until end of file; a short read is not taken for the
    // end here.
    const auto text = readSmallFile(entryPath(processID, "status"), 64 * 1024);
    if (!text) return std::nullopt;
    return parseStatus(*text);
}

std::optional<std::uint64_t> ProcReader::startTimeTicks(std::int32_t processID) const {
    auto s = stat(processID);
    if (!s) return std::nullopt;
    return s->startTimeTicks;
}

std::optional<std::int64_t> ProcReader::bootTime() const {
    // Relaxed order is enough, as no other data is published with the value. Two threads may both
    // find 0 and read the file; they store the same boot time.
    if (const auto known = bootTime_.load(std::memory_order_relaxed); known != 0) return known;
    const auto text = readSmallFile(root_ + "/stat", 1 << 20);
    if (!text) return std::nullopt;
    auto value = parseBootTime(*text);
    // Only a success is kept, so a failed read is tried again at the next call.
    if (value && *value != 0) bootTime_.store(*value, std::memory_order_relaxed);
    return value;
}

std::int64_t ProcReader::ticksPerSecond() {
    static const std::int64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        // sysconf gives -1 on failure; falling back to 100 also keeps the division in
        // startTimeSince1970 away from zero.
        return value > 0 ? static_cast<std::int64_t>(value) : std::int64_t{100};
    }();
    return ticks;
}

std::optional<double> ProcReader::startTimeSince1970(std::uint64_t startTimeTicks) const {
    const auto boot = bootTime();
    if (!boot) return std::nullopt;
    // Boot at 1700000000 and 12345 ticks at 100 per second give 1700000123.45.
    return static_cast<double>(*boot) + static_cast<double>(startTimeTicks) / static_cast<double>(ticksPerSecond());
}

std::optional<ProcStat> ProcReader::parseStat(std::string_view text) {
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ... starttime(22) ..."
    const auto open = text.find('(');
    // For "42 (a) (b) S 1 ..." the name is "a) (b" and the fields start at "S".
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view pidText = text.substr(0, open);
    while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);

    ProcStat result;
    if (!parseNumber(pidText, result.processID) || result.processID <= 0) return std::nullopt;
    result.comm = std::string(text.substr(open + 1, close - open - 1));

    // Fields after the name, numbered from 3 (state) as in proc(5).
    const auto rest = fields(text.substr(close + 1));
    constexpr std::size_t first = 3;
    auto field = [&rest](std::size_t number) { return rest[number - first]; };
    // Field 22 is the last one read, at index 19, so at least 20 pieces are needed. This check
    // must come before the first use of `field`, which does not check its index.
    if (rest.size() < 22 - first + 1) return std::nullopt;
    if (field(3).size() != 1) return std::nullopt;
    result.state = field(3)[0];
    // Parent, group and session may be 0 but not negative; the terminal number is a signed device
    // number, so its sign is not checked.
    if (!parseProcessID(field(4), result.parentProcessID) || !parseProcessID(field(5), result.processGroupID) ||
        !parseProcessID(field(6), result.sessionID) || !parseNumber(field(7), result.ttyNumber) ||
        !parseNumber(field(22), result.startTimeTicks))
        return std::nullopt;
    return result;
}

std::optional<ProcStatus> ProcReader::parseStatus(std::string_view text) {
    ProcStatus result;
    bool haveUid = false, haveGid = false, haveTracer = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // After a last line without a line end this is one past the size, which ends the loop.
        start = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        std::vector<std::string_view> parts;
        for (std::size_t i = 0; i < value.size();) {
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
            if (j > i) parts.push_back(value.substr(i, j - i));
            i = j;
        }
        if (key == "Uid" || key == "Gid") {
            std::uint32_t real = 0, effective = 0;
            // The real id comes first, the effective one second; further ids on the line are
            // ignored.
            if (parts.size() < 2 || !parseNumber(parts[0], real) || !parseNumber(parts[1], effective)) return std::nullopt;
            if (key == "Uid") {
                result.realUserID = real;
                result.effectiveUserID = effective;
                haveUid = true;
            } else {
                result.realGroupID = real;
                result.effectiveGroupID = effective;
                haveGid = true;
            }
        } else if (key == "TracerPid") {
            if (parts.size() != 1 || !parseProcessID(parts[0], result.tracerProcessID)) return std::nullopt;
            haveTracer = true;
        }
    }
    // A missing line must not leave its default of 0 in the result, where it would read as root or
    // as "not traced".
    if (!haveUid || !haveGid || !haveTracer) return std::nullopt;
    return result;
}

std::optional<std::int64_t> ProcReader::parseBootTime(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The blank is part of the match, so a longer key that merely begins with "btime" is
        // passed over.
        if (!line.starts_with("btime ")) continue;
        std::int64_t value = 0;
        std::string_view number = line.substr(6);
        while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
        // A malformed or non-positive time ends the search. As 0 is never returned, it can stand
        // for "not read yet" in bootTime_.
        if (!parseNumber(number, value) || value <= 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace harrowmet
