/*
 * Names descriptors through their /proc links and picks out the open with which a directly run
 * dynamic loader maps its program. Once found, the process stays in decided_, so its later ELF
 * opens count as ordinary ones until forget is called. That set has no lock, so callers must not
 * use it from two threads at once.
 */
#include "EndpointKit/Source/LoaderLaunches.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/EndpointSecurity/DynamicLoaders.h"

namespace harrowmet {

namespace {

constexpr std::size_t linkLimit = 4096;
constexpr std::size_t decidedLimit = 4096;

// -1 and errno when the link could not be read; linkLimit when it is longer than the kernel reports.
// `name` is taken in `folder` (AT_FDCWD: a whole path).
ssize_t readLink(int folder, const char* name, char (&buffer)[linkLimit]) {
    // readlinkat cuts a long target silently and adds no terminator, so a completely filled buffer
    // has to count as too long.
    const ssize_t length = ::readlinkat(folder, name, buffer, sizeof buffer);
    if (length < 0 && errno == ENAMETOOLONG) return static_cast<ssize_t>(linkLimit);
    return length;
}

}  // namespace

DescriptorPath DescriptorPath::of(int fd, int ownDescriptors) {
    char buffer[linkLimit];
    ssize_t length = 0;
    if (ownDescriptors >= 0) {
        char name[16];
        // to_chars adds no terminator either; the range stops one byte short to leave room for it.
        const auto written = std::to_chars(name, name + sizeof name - 1, fd);
        *written.ptr = '\0';
        length = readLink(ownDescriptors, name, buffer);
    } else {
        length = readLink(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer);
    }
    if (length >= static_cast<ssize_t>(linkLimit)) return {State::tooLong, {}};
    // Targets that are no path, such as those of pipes and sockets, come back as gone, the default
    // state.
    if (length <= 0 || buffer[0] != '/') return {};
    std::string target(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return {State::named, std::move(target)};
}

bool programPathTooLong(std::int32_t processID) {
    char buffer[linkLimit];
    // A failed read gives -1 and so false.
    return readLink(AT_FDCWD, ("/proc/" + std::to_string(processID) + "/exe").c_str(), buffer) >=
           static_cast<ssize_t>(linkLimit);
}

LoaderLaunches::LoaderLaunches(std::vector<std::string> loaderPaths) : loaders_(loaderPaths.begin(), loaderPaths.end()) {
    for (const std::string& path : loaderPaths) loaderPaths_.emplace_back(path);
}

bool LoaderLaunches::isFirstProgramOpen(std::int32_t processID, const FilePath& program, int fd) {
    // Component comparisons, no text built: this runs for every open.
    if (std::none_of(loaderPaths_.begin(), loaderPaths_.end(), [&](const FilePath& loader) { return loader == program; }) ||
        decided_.count(processID) != 0)
        return false;
    struct stat status {};
    // Only regular files are read for the ELF check. A failed check records nothing, so a loader
    // that opens a data file first still has its program recognised afterwards.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !DynamicLoaders::isElf(fd)) return false;
    if (decided_.size() >= decidedLimit) decided_.clear();
    decided_.insert(processID);
    return true;
}

}  // namespace harrowmet
