#include "Platform/SystemExtensions/ServiceInstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace harrowmet {
namespace {

/// The pid written in a lock file, or none.
std::optional<pid_t> readHolder(int descriptor) {
    char text[32] = {};
    const ssize_t length = ::pread(descriptor, text, sizeof(text) - 1, 0);
    if (length <= 0) return std::nullopt;
    pid_t pid = 0;
    const char* end = text + length;
    const auto [stop, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || stop == text || pid <= 0 || (stop != end && *stop != '\n')) return std::nullopt;
    return pid;
}

struct flock wholeFile(short type) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    return region;
}

}  // namespace

std::variant<std::unique_ptr<ServiceInstanceLock>, ServiceInstanceLock::Refusal> ServiceInstanceLock::acquire(
    const std::vector<std::string>& folders, const std::string& name) {
    std::unique_ptr<ServiceInstanceLock> lock(new ServiceInstanceLock());
    for (const std::string& folder : folders) {
        std::string path = folder;
        if (path.empty() || path.back() != '/') path += '/';
        path += name + ".lock";
        if (std::find(lock->paths_.begin(), lock->paths_.end(), path) != lock->paths_.end()) continue;
        // Never through a link: the folders are root's, and a planted link must not make us lock (and
        // write our pid into) some other file.
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (descriptor < 0) return Refusal{"cannot open " + path + ": " + std::strerror(errno), std::nullopt};
        lock->descriptors_.push_back(descriptor);
        lock->paths_.push_back(path);
        struct stat info {};
        if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
            return Refusal{path + " is not a regular file", std::nullopt};
        struct flock region = wholeFile(F_WRLCK);
        if (::fcntl(descriptor, F_OFD_SETLK, &region) != 0) {
            if (errno != EAGAIN && errno != EACCES)
                return Refusal{"cannot lock " + path + ": " + std::strerror(errno), std::nullopt};
            const std::optional<pid_t> holder = readHolder(descriptor);
            return Refusal{"another copy " +
                               (holder ? "(pid " + std::to_string(*holder) + ") " : std::string("(pid not known yet) ")) +
                               "holds " + path,
                           holder};
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::pwrite(descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
            ::ftruncate(descriptor, static_cast<off_t>(pid.size())) != 0)
            return Refusal{"cannot write " + path + ": " + std::strerror(errno), std::nullopt};
    }
    return lock;
}

ServiceInstanceLock::~ServiceInstanceLock() {
    // The files stay: removing one while a starting copy has it open would let two copies lock two
    // different files of the same name.
    for (int descriptor : descriptors_) ::close(descriptor);
}

}  // namespace harrowmet
