#pragma once

// Keeps every file system that can hold programs or data marked, in every mount namespace. A fanotify
// mark on a file system (its superblock) covers all its mounts wherever they are copied, but a file
// system mounted later, or mounted inside another mount namespace, needs a mark of its own: the tracker
// follows the mount tables (/proc/<pid>/mountinfo, which poll reports changed), finds new mount
// namespaces (/proc/<pid>/ns/mnt) and reaches their mounts through /proc/<pid>/root.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace harrowmet {

/// One line of a mountinfo file.
struct MountEntry {
    std::int64_t mountID = 0;
    std::int64_t parentID = 0;
    /// "major:minor" of the file system.
    std::string device;
    /// The folder of the file system that is mounted (a bind mount's is below its root), unescaped.
    std::string root;
    /// The mount point, relative to the reading process's root, unescaped.
    std::string mountPoint;
    std::string type;
    std::string source;

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

namespace MountInfo {

/// The entries of a mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse(std::string_view text);

/// Whether a file system of this type and source can hold programs or data: disk file systems (and any
/// other on a block device), tmpfs, overlays of containers, squashfs images. Not the kernel's own
/// (proc, sysfs, cgroup, devpts, devtmpfs, ...), nor those a user's program or a remote server serves
/// (FUSE, NFS, SMB), whose answers a decision must never wait on.
bool holdsProgramsOrData(const MountEntry& entry);

/// The root folder of the mount `entry` names, opened (read-only, a folder) inside the open folder `root`
/// without following any link, and checked to be that very mount; -1 when it is hidden or swapped.
int openRoot(int root, const MountEntry& entry);

/// Whether the file system opens the files of another beneath its own (an overlay): such a one is
/// marked mount by mount, in a group of its own.
bool isStacked(const MountEntry& entry);

/// The entries to mark: holding programs or data, at or below one of `scopes`, and not below a mount
/// that a user's program or a remote server serves (reaching them would wait on it).
std::vector<MountEntry> toMark(const std::vector<MountEntry>& entries, const std::vector<std::string>& scopes);

}  // namespace MountInfo

class MountPlaces;

class MountTracker {
public:
    /// Marks the file system of an open folder (the mount `entry` names); 0 or the errno.
    using Mark = std::function<int(int fd, const MountEntry& entry)>;

    struct Options {
        /// Mounts at or below these folders are marked: {"/"} for the whole machine.
        std::vector<std::string> scopes;
        /// How often every process's mount namespace is looked at for new ones.
        std::chrono::milliseconds namespaceScan{2000};
    };

    struct Health {
        std::uint64_t marked = 0;      // file systems marked (each time a table changed)
        std::uint64_t failures = 0;    // mounts that could not be reached or marked
        std::size_t namespaces = 0;    // mount namespaces followed
    };

    MountTracker(Options options, Mark mark);
    MountTracker(const MountTracker&) = delete;
    MountTracker& operator=(const MountTracker&) = delete;
    ~MountTracker();

    /// Marks the mounts of this process's own namespace, on the calling thread: every folder is opened
    /// before any is marked, so it may run before anyone answers the group's events. The number marked.
    std::size_t markOwnNamespace();

    /// Starts following mount changes and new namespaces on a thread of its own. Its opens of marked
    /// folders are the service's own: whoever reads the group must answer them.
    void start();
    /// Ends the thread. Idempotent.
    void stop();

    /// A process ran a new program: its mount namespace is looked at soon. One stat of /proc here; the
    /// tracker's thread wakes only for a namespace it does not follow yet. Any thread.
    void notice(std::int32_t processID);

    Health health() const;

    /// Where the mounts of this namespace and of those followed are, as last read; never null once
    /// `markOwnNamespace` ran. Any thread.
    std::shared_ptr<const MountPlaces> places() const;

private:
    struct Namespace {
        std::int32_t processID = 0;
        int mountInfo = -1;  // /proc/<pid>/mountinfo, kept open to poll; pins the namespace
        bool seen = false;
        std::vector<MountEntry> entries;  // as last read
    };

    void publishPlaces();
    // Copies the keys of namespaces_ for notice(); on the tracker's thread after each change.
    void publishFollowed();

    void run();
    void scanNamespaces();
    void follow(std::uint64_t inode, std::int32_t processID);
    std::size_t markNamespace(std::int32_t processID, int mountInfo);
    void forgetAll();

    const Options options_;
    const Mark mark_;
    const std::int32_t ownPid_;
    std::uint64_t ownNamespace_ = 0;
    int wakeFD_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    std::mutex noticedMutex_;
    std::vector<std::int32_t> noticed_;
    // The namespaces followed, as the tracker's thread last changed them: a launch in one of them needs
    // no wake-up. And those a launch was noticed in since the last scan began (the scan keeps them).
    std::unordered_set<std::uint64_t> followed_;
    std::unordered_set<std::uint64_t> noticedFollowed_;

    // Tracker thread only (and markOwnNamespace before start).
    std::unordered_map<std::uint64_t, Namespace> namespaces_;

    mutable std::mutex placesMutex_;
    std::shared_ptr<const MountPlaces> places_;

    std::atomic<std::uint64_t> marked_{0}, failures_{0};
    std::atomic<std::size_t> namespaceCount_{0};
};

}  // namespace harrowmet
