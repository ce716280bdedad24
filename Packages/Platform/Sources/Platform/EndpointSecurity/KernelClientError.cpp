/*
 * Turns an errno from a failed set-up call into a kind that callers can branch on and a readable
 * sentence with a hint where one applies.
 */
#include "Platform/EndpointSecurity/KernelClientError.h"

#include <cerrno>
#include <cstring>

namespace harrowmet {

KernelClientError KernelClientError::of(std::string call, int error, const std::string& subject) {
    Kind kind = Kind::unknown;
    std::string why;
    switch (error) {
        case EPERM:
        case EACCES:
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test: "fanotify_init" and "fanotify_mark" get the fanotify hint, other calls the
            // second one.
            kind = Kind::notPermitted;
            why = call.rfind("fanotify", 0) == 0 ? "fanotify needs CAP_SYS_ADMIN (run the service as root)"
                                                  : "needs CAP_NET_ADMIN (run the service as root)";
            break;
        case ENOSYS:
        case EPROTONOSUPPORT:
        case EOPNOTSUPP:
            kind = Kind::unsupported;
            why = call.rfind("fanotify", 0) == 0 ? "this kernel has no fanotify permission events" : "not supported by this kernel";
            break;
        case EINVAL:
        case ENOENT:
        case ENOTDIR:
        case EBADF:
        case ENODEV:
        case EXDEV:
            kind = Kind::invalidArgument;
            // These errnos get no hint. ENOENT from "fanotify_mark" on "/srv" reads "fanotify_mark
            // on /srv failed: " followed by the system's text for the errno.
            break;
        case EMFILE:
        case ENFILE:
        case ENOSPC:
            kind = Kind::tooManyClients;
            why = call.rfind("fanotify", 0) == 0 ? "too many fanotify groups, marks or open files" : "too many open files";
            break;
        case ENOMEM:
        case ENOBUFS:
        case EINTR:
        case EAGAIN:
            kind = Kind::internal;
            break;
        // An errno not listed keeps Kind::unknown and an empty hint, so the description ends after
        // the system's text.
        default: break;
    }
    // This must be a copy, because call itself is moved into the result at the end.
    std::string description = call;
    if (!subject.empty()) description += " on " + subject;
    description += " failed: ";
    description += std::strerror(error);
    if (!why.empty()) description += " (" + why + ")";
    return {kind, std::move(call), error, std::move(description)};
}

}  // namespace harrowmet
