/*
 * Fills the process's descriptor table with spare copies of one model descriptor and frees them on
 * demand, and separately reads and raises the process's descriptor limit. Construction and refill
 * share one loop that tops the list up to the count; release empties the list, so the two can
 * alternate any number of times. The limit functions are static and touch no placeholder.
 */
#include "Platform/EndpointSecurity/DescriptorReserve.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace harrowmet {

DescriptorReserve::DescriptorReserve(int model, std::size_t count) : model_(model), count_(count) {
    held_.reserve(count);
    refill();
}

DescriptorReserve::~DescriptorReserve() { release(); }

void DescriptorReserve::release() {
    // Clearing the list after closing matters: a stale number could by then belong to another
    // file, and the destructor would close that one.
    for (const int fd : held_) ::close(fd);
    held_.clear();
}

bool DescriptorReserve::refill() {
    while (held_.size() < count_) {
        const int fd = ::fcntl(model_, F_DUPFD_CLOEXEC, 0);
        // Copies made so far are kept, so a later call only adds the missing ones.
        if (fd < 0) return false;
        held_.push_back(fd);
    }
    return true;
}

std::size_t DescriptorReserve::limit() {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
    // An unlimited value becomes the largest size_t, so it compares above every finite limit.
    return current.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(current.rlim_cur);
}

std::size_t DescriptorReserve::raiseLimit(std::size_t wanted) {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
    // The kernel's ceiling for any process (fs.nr_open).
    rlim_t ceiling = wanted;
    if (std::ifstream file("/proc/sys/fs/nr_open"); file) {
        unsigned long long value = 0;
        if (file >> value && value > 0) ceiling = std::min<rlim_t>(ceiling, static_cast<rlim_t>(value));
    }
    // With a hard limit of 4096, wanted 65536 and a higher kernel ceiling, a privileged process
    // gets 65536 for both limits; otherwise the code below lifts the soft limit to 4096.
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < ceiling) {
        const rlimit raised{ceiling, ceiling};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return limit();
        // Not privileged: stay within the hard limit.
    }
    const rlim_t target = current.rlim_max == RLIM_INFINITY ? ceiling : std::min(current.rlim_max, ceiling);
    // The soft limit is only ever raised here, never lowered to the target.
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < target) {
        const rlimit raised{target, current.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return limit();
}

}  // namespace harrowmet
