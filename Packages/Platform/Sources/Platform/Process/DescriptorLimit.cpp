/*
 * Asks for both limits at once when the hard one is too low, then falls back to the soft limit
 * alone; a failed getrlimit gives 0.
 */
#include "Platform/Process/DescriptorLimit.h"

#include <algorithm>

namespace harrowmet {

rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;  // root may raise the hard limit
    }
    // Hard limit 4096 and 65536 wanted give 4096.
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
    if (limit.rlim_cur < target) {
        rlimit raised{target, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
    }
    return limit.rlim_cur;
}

}  // namespace harrowmet
