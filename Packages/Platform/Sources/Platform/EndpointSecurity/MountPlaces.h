#pragma once

// Names a file that a fanotify event hands over in the service's own mount namespace. The kernel names an
// event's descriptor by the mount the opener went through: a mount of another namespace (a container, a
// bind mount a user made in a namespace of their own) gives the path inside that namespace, which may
// coincide with any path of ours. Such a file is named again through a mount of ours: by its file handle
// where the file system has them, else through the mount tables of both namespaces. A file on a file system
// that only other namespaces mount (a tmpfs a container or a service's private /tmp made for itself) holds
// nothing any path of ours shows: it is named by its path in the opener's namespace. A file that a mount
// of ours could reach but cannot be found through one cannot be named, and says so.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "Platform/EndpointSecurity/MountTracker.h"

namespace harrowmet {

class MountPlaces {
public:
    struct Naming {
        enum class Kind {
            /// Through a mount of the service's own namespace: the path as the kernel gave it.
            own,
            /// Through another namespace's mount, named again through one of ours.
            translated,
            /// On a file system no mount of ours shows at all, through a mount of a namespace followed:
            /// the path in the opener's namespace, as the kernel gave it.
            elsewhere,
            /// No mount of ours reaches it (or it could not be told which mount it came through).
            unplaceable,
        };
        Kind kind = Kind::unplaceable;
        std::string path;
    };

    /// `own`: the service's own mount table; `others`: those of the other namespaces followed. Keeps the
    /// root folder of each file system mounted whole in `own` open, to name files by handle.
    MountPlaces(const std::vector<MountEntry>& own, const std::vector<std::vector<MountEntry>>& others);
    MountPlaces(const MountPlaces&) = delete;
    MountPlaces& operator=(const MountPlaces&) = delete;
    ~MountPlaces();

    /// The event's descriptor `fd`, which the kernel named `shown` (through /proc/self/fd).
    Naming name(int fd, std::string_view shown) const;
    /// Whether `name` would find `fd` through a mount of the service's own namespace, told without
    /// opening anything (the other answers may open the file's folder by handle).
    bool namesOwn(int fd, std::string_view shown) const;
    /// As namesOwn, for a file whose mount id the caller has read (STATX_MNT_ID).
    bool namesOwn(std::int64_t mountID, std::string_view shown) const;

private:
    struct Place {
        dev_t device = 0;
        std::string root;
        std::string mountPoint;
    };
    struct Mounted {
        Place place;
        MountEntry entry;
    };

    static int openFolder(const MountEntry& entry);

    Naming throughHandle(int fd, dev_t device, ino_t inode) const;
    // `device` and `inode`: the file's own (an overlay's file may report a layer's device, not the mount's).
    Naming throughTables(const Place& theirs, std::string_view shown, dev_t device, ino_t inode) const;

    std::unordered_map<std::int64_t, Place> own_;
    std::unordered_map<std::int64_t, Place> others_;
    // Every file system some mount of ours shows, marked or not.
    std::unordered_map<dev_t, bool> ownDevices_;
    // Own mounts that are marked, by device: where a file of that device can be named.
    std::unordered_multimap<dev_t, Mounted> ownByDevice_;
    // Of those, one at the root of each file system mounted whole here.
    std::unordered_map<dev_t, MountEntry> wholeMounts_;
};

/// Whether `path` is `folder` or below it ("/" holds everything).
bool isAtOrBelow(std::string_view path, std::string_view folder);

}  // namespace harrowmet
