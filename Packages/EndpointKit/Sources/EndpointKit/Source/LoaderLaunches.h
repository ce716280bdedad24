#pragma once

// Launches the kernel does not report as execs: the system's dynamic loader run directly
// (`ld.so ./program`) maps its program with a plain open. The loader's first open of an ELF file after
// its exec is that program, so it is decided as a launch of it. Nothing is read from the opener's
// memory: the process's own program and the opened file's first bytes tell it.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "FirewallCore/File/FilePath.h"

namespace harrowmet {

/// The path the kernel gives an open descriptor: a path, too long to be reported (4096 bytes or
/// more), gone (the descriptor or the process went away), or reached only through a mount the service
/// cannot place (no path of its own names it).
struct DescriptorPath {
    enum class State { named, tooLong, gone, unplaceable };
    State state = State::gone;
    std::string path;

    /// Through /proc/self/fd; " (deleted)" is taken off. Through an open /proc/self/fd folder when
    /// `ownDescriptors` is one (no walk of the folder's path on each call).
    static DescriptorPath of(int fd, int ownDescriptors = -1);
};

/// Whether the program of a live process has a path too long to be reported.
bool programPathTooLong(std::int32_t processID);

/// Resolver-thread state of the processes that run a loader directly.
class LoaderLaunches {
public:
    explicit LoaderLaunches(std::vector<std::string> loaderPaths);

    bool isLoader(const std::string& programPath) const { return loaders_.count(programPath) != 0; }

    /// Whether this open by a process running `program` is a loader's first open of an ELF file since
    /// its exec; once true for a process, false until `forget`. Cheap for every other program.
    bool isFirstProgramOpen(std::int32_t processID, const FilePath& program, int fd);

    /// The process execs again or exits.
    void forget(std::int32_t processID) { decided_.erase(processID); }

private:
    std::unordered_set<std::string> loaders_;
    std::vector<FilePath> loaderPaths_;
    std::unordered_set<std::int32_t> decided_;
};

}  // namespace harrowmet
