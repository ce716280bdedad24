#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Process/FileKey.h"

namespace harrowmet {

/// The fields of /proc/<pid>/stat that we use.
struct ProcStat {
    std::int32_t processID = 0;
    /// The kernel's short name (at most 15 bytes, any bytes but NUL, may hold ")", " " or "(").
    /// For display only: never an identity.
    std::string comm;
    char state = '?';
    std::int32_t parentProcessID = 0;
    std::int32_t processGroupID = 0;
    std::int32_t sessionID = 0;
    /// Controlling terminal device number; 0 when the process has none.
    std::int32_t ttyNumber = 0;
    /// Start time in clock ticks since boot. Unlike whole seconds, two processes that share a pid
    /// never share this (the kernel cannot reuse a pid within one tick).
    std::uint64_t startTimeTicks = 0;

    bool hasControllingTerminal() const { return ttyNumber != 0; }

    friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

/// The fields of /proc/<pid>/status that we use.
struct ProcStatus {
    std::uint32_t realUserID = 0;
    std::uint32_t effectiveUserID = 0;
    std::uint32_t realGroupID = 0;
    std::uint32_t effectiveGroupID = 0;
    /// The tracing process, 0 when none.
    std::int32_t tracerProcessID = 0;

    friend bool operator==(const ProcStatus&, const ProcStatus&) = default;
};

/// Where /proc/<pid>/exe points.
struct ExecutableLink {
    /// The path as the kernel gives it (any bytes), without the " (deleted)" mark.
    std::string path;
    /// The file was removed or replaced after the process started it: `path` no longer names the
    /// running code.
    bool isDeleted = false;

    friend bool operator==(const ExecutableLink&, const ExecutableLink&) = default;
};

/// Reads process information from a proc file system (our stand-in for libproc). The root is
/// "/proc" in the programs; tests point it at a folder tree of fixtures.
///
/// Thread-safe: all reads are independent; the boot time is read once and kept.
/// Nothing throws: an unreadable or malformed entry gives no value.
class ProcReader {
public:
    explicit ProcReader(std::string root = "/proc");

    const std::string& root() const { return root_; }

    /// The numeric entries of the root (processes), all greater than 0, in directory order.
    std::vector<std::int32_t> runningProcessIDs() const;

    /// readlink of <root>/<pid>/exe. Kernel threads and processes we may not inspect give none.
    /// A target ending in " (deleted)" counts as deleted unless a file of that very name is the
    /// running executable.
    std::optional<ExecutableLink> executableLink(std::int32_t processID) const;

    /// stat through <root>/<pid>/exe: the file the process runs, even when deleted or replaced.
    std::optional<FileKey> executableFileKey(std::int32_t processID) const;

    std::optional<ProcStat> stat(std::int32_t processID) const;
    std::optional<ProcStatus> status(std::int32_t processID) const;

    /// Start time in ticks since boot (/proc/<pid>/stat field 22).
    std::optional<std::uint64_t> startTimeTicks(std::int32_t processID) const;

    /// "btime" of <root>/stat: the boot time in seconds since 1970.
    std::optional<std::int64_t> bootTime() const;
    /// Clock ticks per second (sysconf(_SC_CLK_TCK)), the unit of start times.
    static std::int64_t ticksPerSecond();
    /// The wall-clock start of a process in seconds since 1970, from its ticks and the boot time.
    std::optional<double> startTimeSince1970(std::uint64_t startTimeTicks) const;

    /// Parsers of the files' texts, for fixtures. The stat parser reads the name between the first
    /// "(" and the LAST ")", so names holding ") (" cannot shift the fields that follow.
    static std::optional<ProcStat> parseStat(std::string_view text);
    static std::optional<ProcStatus> parseStatus(std::string_view text);
    static std::optional<std::int64_t> parseBootTime(std::string_view text);

private:
    std::string entryPath(std::int32_t processID, std::string_view name) const;

    std::string root_;
    // 0 until read; boot time never changes while the system runs.
    mutable std::atomic<std::int64_t> bootTime_{0};
};

}  // namespace harrowmet
