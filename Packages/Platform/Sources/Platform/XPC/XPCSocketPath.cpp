/*
 * Turns a service name into a checked socket path and gets the folder for such sockets ready. The
 * functions share no state and report failure by value: path gives an empty optional for unusable
 * input, while prepareFolder gives an empty one on success and an error otherwise.
 */
#include "Platform/XPC/XPCSocketPath.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace harrowmet {

XPCError XPCError::fromErrno(const std::string& what, int code) {
    return XPCError{code, what + ": " + std::strerror(code)};
}

namespace XPCSocketPath {

bool isValidServiceName(std::string_view serviceName) {
    // The two dot names consist of allowed characters, so the loop below would let them through.
    if (serviceName.empty() || serviceName.size() > 100 || serviceName == "." || serviceName == "..") return false;
    for (char c : serviceName) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::string> path(std::string_view folder, std::string_view serviceName) {
    if (!isValidServiceName(serviceName) || folder.empty()) return std::nullopt;
    std::string result(folder);
    if (result.back() != '/') result += '/';
    result += serviceName;
    result += ".sock";
    // Linux gives sun_path 108 bytes, so the longest accepted path has 107 and leaves room for the
    // terminating null.
    if (result.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return result;
}

std::optional<XPCError> prepareFolder(const std::string& folder) {
    const bool created = ::mkdir(folder.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) return XPCError::fromErrno("create " + folder, errno);
    // A strict umask must not make the folder unreachable for the application's user.
    if (created && ::chmod(folder.c_str(), 0755) != 0) return XPCError::fromErrno("chmod " + folder, errno);
    struct stat info {};
    // lstat reports a link itself instead of its target, so a link to a folder fails the S_ISDIR
    // check.
    if (::lstat(folder.c_str(), &info) != 0) return XPCError::fromErrno("inspect " + folder, errno);
    if (!S_ISDIR(info.st_mode)) return XPCError{0, folder + " is not a folder"};
    if (info.st_uid != ::geteuid()) return XPCError{0, folder + " is owned by another user"};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return XPCError{0, folder + " is writable by others"};
    return std::nullopt;
}

}  // namespace XPCSocketPath

}  // namespace harrowmet
