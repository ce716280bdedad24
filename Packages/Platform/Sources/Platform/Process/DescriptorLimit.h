#pragma once

#include <sys/resource.h>

namespace harrowmet {

/// Raises this process's soft limit of open descriptors to `wanted` (root may raise the hard limit too;
/// others stop at the hard limit; a higher limit is kept), so that a service started without systemd's LimitNOFILE=
/// gets the same room. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit(rlim_t wanted = 65536);

}  // namespace harrowmet
