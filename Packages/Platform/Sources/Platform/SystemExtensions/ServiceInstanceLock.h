#pragma once

// One copy of a service per state and socket folder. A second copy would replace the first one's
// socket (and remove it when it stops), leaving the first enforcing rules nobody can reach: each folder
// holds a lock file the running copy keeps locked for its whole life, with its pid written inside, so
// that a second copy refuses to start and names the one that runs.

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace harrowmet {

class ServiceInstanceLock {
public:
    /// Why the folders could not be locked: `holder` is the pid of the copy holding a lock, when one
    /// does and its pid could be read.
    struct Refusal {
        std::string description;
        std::optional<pid_t> holder;
    };

    /// Locks `<folder>/<name>.lock` in each folder (a folder named twice is locked once). The lock is an
    /// open-file-description lock: it goes with the descriptor, so it is released when this object goes
    /// or the process ends, however it ends, and never by another descriptor of this process.
    static std::variant<std::unique_ptr<ServiceInstanceLock>, Refusal> acquire(const std::vector<std::string>& folders,
                                                                                const std::string& name);

    ServiceInstanceLock(const ServiceInstanceLock&) = delete;
    ServiceInstanceLock& operator=(const ServiceInstanceLock&) = delete;
    ~ServiceInstanceLock();

    /// The lock files held.
    const std::vector<std::string>& paths() const { return paths_; }

private:
    ServiceInstanceLock() = default;
    std::vector<int> descriptors_;
    std::vector<std::string> paths_;
};

}  // namespace harrowmet
