#pragma once

#include <string>

namespace harrowmet {

/// Why a kernel event client (fanotify group, its marks, the proc connector socket) could not be set
/// up: the failing call, its errno and a text that names them.
struct KernelClientError {
    enum class Kind {
        /// The kernel lacks the facility (no fanotify, no permission events).
        unsupported,
        /// No privilege (CAP_SYS_ADMIN for fanotify, CAP_NET_ADMIN for the proc connector).
        notPermitted,
        /// Flags or a path the kernel refused (a marked path that does not exist, say).
        invalidArgument,
        /// A per-user or per-process limit on groups, marks or descriptors.
        tooManyClients,
        /// Out of kernel memory or another passing failure.
        internal,
        /// Any other errno.
        unknown,
    };

    Kind kind = Kind::unknown;
    /// The failing call, e.g. "fanotify_init".
    std::string call;
    int error = 0;
    std::string description;

    /// Classifies the errno of `call`; `subject` (a path) joins the description when given.
    static KernelClientError of(std::string call, int error, const std::string& subject = {});

    friend bool operator==(const KernelClientError&, const KernelClientError&) = default;
};

}  // namespace harrowmet
