#pragma once

#include <memory>
#include <sys/types.h>

namespace harrowmet {

/// Who is on the other end of a Unix socket, as the kernel reports it (SO_PEERCRED): for an accepted
/// connection the connecting process, for a connected one the process that called listen. The pid alone
/// can be reused once that process ends; the pidfd (SO_PEERPIDFD, where the kernel has it) pins the very
/// process, so a check can confirm afterwards that it is still the one it looked at.
struct XPCPeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::shared_ptr<const int> pidfd;  // closes itself; empty where the kernel has no SO_PEERPIDFD

    /// Reads the credentials of a connected Unix socket. A failure leaves pid 0 (no process is pid 0).
    static XPCPeerCredentials of(int socket);

    /// False when the pidfd shows that the process has ended (its pid may now name another process);
    /// true while it lives, and true without a pidfd (nothing to tell; callers re-read the start time).
    bool isStillRunning() const;
};

}  // namespace harrowmet
