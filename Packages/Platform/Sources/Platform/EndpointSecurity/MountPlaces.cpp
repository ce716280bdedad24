#include "Platform/EndpointSecurity/MountPlaces.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace harrowmet {

namespace {

std::optional<dev_t> deviceOf(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    unsigned major = 0, minor = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (std::from_chars(begin, begin + colon, major).ec != std::errc() ||
        std::from_chars(begin + colon + 1, end, minor).ec != std::errc())
        return std::nullopt;
    return makedev(major, minor);
}

// `path` with `folder` taken off its front ("" when they are equal); the caller checked isAtOrBelow.
std::string_view below(std::string_view path, std::string_view folder) {
    if (folder == "/") return path == "/" ? std::string_view() : path.substr(1);
    if (path.size() == folder.size()) return {};
    return path.substr(folder.size() + 1);
}

std::string joined(std::string_view folder, std::string_view rest) {
    std::string path(folder == "/" ? std::string_view() : folder);
    if (rest.empty()) return path.empty() ? "/" : path;
    path.push_back('/');
    path.append(rest);
    return path;
}

std::optional<std::string> linkOf(int fd) {
    char name[32];
    auto written = std::to_chars(name, name + sizeof name - 1, fd);
    *written.ptr = '\0';
    std::string link = "/proc/self/fd/";
    link += name;
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(length));
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

bool sameFile(int fd, dev_t device, ino_t inode) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

}  // namespace

bool isAtOrBelow(std::string_view path, std::string_view folder) {
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

MountPlaces::MountPlaces(const std::vector<MountEntry>& own, const std::vector<std::vector<MountEntry>>& others) {
    for (const MountEntry& entry : own) {
        if (const auto device = deviceOf(entry.device)) {
            own_.emplace(entry.mountID, Place{*device, entry.root, entry.mountPoint});
            ownDevices_.emplace(*device, true);
        }
    }
    for (const std::vector<MountEntry>& table : others) {
        for (const MountEntry& entry : table) {
            if (const auto device = deviceOf(entry.device))
                others_.emplace(entry.mountID, Place{*device, entry.root, entry.mountPoint});
        }
    }
    // Only mounts that are marked can name a file: the others may lie below a mount a user's program
    // serves, where a look-up could wait on that program. Their folders are opened only when needed:
    // a folder held open would keep its file system from being unmounted.
    for (const MountEntry& entry : MountInfo::toMark(own, {"/"})) {
        const auto device = deviceOf(entry.device);
        if (!device) continue;
        ownByDevice_.emplace(*device, Mounted{Place{*device, entry.root, entry.mountPoint}, entry});
        if (entry.root == "/") wholeMounts_.emplace(*device, entry);
    }
}

MountPlaces::~MountPlaces() = default;

int MountPlaces::openFolder(const MountEntry& entry) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const int folder = MountInfo::openRoot(root, entry);
    ::close(root);
    return folder;
}

bool MountPlaces::namesOwn(int fd, std::string_view shown) const {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) return false;
    return namesOwn(static_cast<std::int64_t>(status.stx_mnt_id), shown);
}

bool MountPlaces::namesOwn(std::int64_t mountID, std::string_view shown) const {
    const auto it = own_.find(mountID);
    return it != own_.end() && isAtOrBelow(shown, it->second.mountPoint);
}

MountPlaces::Naming MountPlaces::name(int fd, std::string_view shown) const {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_INO, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0)
        return {Naming::Kind::unplaceable, std::string(shown)};
    const dev_t device = makedev(status.stx_dev_major, status.stx_dev_minor);
    const auto inode = static_cast<ino_t>(status.stx_ino);
    const auto mount = static_cast<std::int64_t>(status.stx_mnt_id);
    // The kernel names a descriptor of our own mount by the path we would use: the common case. (An
    // overlay's files may report the device of a layer, so the mount alone tells.)
    if (const auto it = own_.find(mount); it != own_.end() && isAtOrBelow(shown, it->second.mountPoint))
        return {Naming::Kind::own, std::string(shown)};
    Naming byHandle = throughHandle(fd, device, inode);
    if (byHandle.kind != Naming::Kind::unplaceable) return byHandle;
    if (const auto it = others_.find(mount); it != others_.end()) {
        // A file system only other namespaces mount: no path of ours can show its files, so a rule that
        // names a path of ours cannot be about them; their own namespace's path is their name.
        if (!ownDevices_.contains(it->second.device) && !ownDevices_.contains(device) && isAtOrBelow(shown, it->second.mountPoint))
            return {Naming::Kind::elsewhere, std::string(shown)};
        return throughTables(it->second, shown, device, inode);
    }
    return {Naming::Kind::unplaceable, std::string(shown)};
}

MountPlaces::Naming MountPlaces::throughHandle(int fd, dev_t device, ino_t inode) const {
    const auto whole = wholeMounts_.find(device);
    if (whole == wholeMounts_.end()) return {};
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountID = 0;
    if (::name_to_handle_at(fd, "", handle, &mountID, AT_EMPTY_PATH) != 0) return {};
    const int folder = openFolder(whole->second);
    if (folder < 0) return {};
    // O_PATH: nothing is opened for reading, so no event of ours is raised.
    const int found = ::open_by_handle_at(folder, handle, O_PATH | O_CLOEXEC);
    ::close(folder);
    if (found < 0) return {};
    Naming naming;
    if (sameFile(found, device, inode)) {
        if (auto path = linkOf(found)) naming = {Naming::Kind::translated, std::move(*path)};
    }
    ::close(found);
    // A name the kernel gives a file no longer linked anywhere ends in " (deleted)".
    if (naming.kind == Naming::Kind::translated && naming.path.ends_with(" (deleted)"))
        naming.path.resize(naming.path.size() - 10);
    return naming;
}

MountPlaces::Naming MountPlaces::throughTables(const Place& theirs, std::string_view shown, dev_t device, ino_t inode) const {
    if (!isAtOrBelow(shown, theirs.mountPoint)) return {Naming::Kind::unplaceable, std::string(shown)};
    // Where the file lies in its file system, then a mount of ours that shows that folder.
    const std::string inFileSystem = joined(theirs.root, below(shown, theirs.mountPoint));
    const auto [first, last] = ownByDevice_.equal_range(theirs.device);
    for (auto it = first; it != last; ++it) {
        const Place& ours = it->second.place;
        if (!isAtOrBelow(inFileSystem, ours.root)) continue;
        const std::string_view rest = below(inFileSystem, ours.root);
        // The same file there, reached within that mount and without links: a mount over part of the
        // way would show another file (and might be one a user's program serves).
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
        const std::string relative = rest.empty() ? "." : std::string(rest);
        const int folder = openFolder(it->second.entry);
        if (folder < 0) continue;
        const int fd = static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
        ::close(folder);
        if (fd < 0) continue;
        const bool same = sameFile(fd, device, inode);
        ::close(fd);
        if (same) return {Naming::Kind::translated, joined(ours.mountPoint, rest)};
    }
    return {Naming::Kind::unplaceable, std::string(shown)};
}

}  // namespace harrowmet
