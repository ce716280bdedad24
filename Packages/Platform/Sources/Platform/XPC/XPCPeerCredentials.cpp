#include "Platform/XPC/XPCPeerCredentials.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace harrowmet {

XPCPeerCredentials XPCPeerCredentials::of(int socket) {
    XPCPeerCredentials result;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return result;
    result.pid = credentials.pid;
    result.uid = credentials.uid;
    result.gid = credentials.gid;
    int pidfd = -1;
    length = sizeof(pidfd);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        result.pidfd = std::shared_ptr<const int>(new int(pidfd), [](const int* fd) {
            ::close(*fd);
            delete fd;
        });
    }
    return result;
}

bool XPCPeerCredentials::isStillRunning() const {
    if (!pidfd) return true;
    // Signal 0 checks without sending anything; ESRCH means the process the pidfd refers to is gone.
    const long status = ::syscall(SYS_pidfd_send_signal, *pidfd, 0, nullptr, 0);
    return status == 0 || errno != ESRCH;
}

}  // namespace harrowmet
