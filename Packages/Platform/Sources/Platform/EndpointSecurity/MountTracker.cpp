/*
 * Parses mount tables, picks the mounts worth marking, and keeps them marked as tables and
 * namespaces change. markOwnNamespace comes first, on the caller's thread; start then runs a loop
 * that polls an eventfd and every followed table, and scans /proc at intervals. Both ways lead to
 * markNamespace, which rereads one table, publishes a new naming snapshot, opens the mounts'
 * folders and hands them to the mark callback. namespaces_ has no lock of its own, so one thread
 * at a time may use it; other threads see copies under noticedMutex_ and placesMutex_, and atomic
 * counters.
 */
#include "Platform/EndpointSecurity/MountTracker.h"

#include "Platform/EndpointSecurity/MountPlaces.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

namespace harrowmet {

namespace {

// Consumes the field from `line`, so successive calls walk through it: " 36 35" yields "36" and
// leaves " 35". An empty result means that the line is used up.
std::string_view nextField(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Three characters must follow the backslash; a shorter tail such as "\04" is copied as it
        // stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The whole text must be a number: "12a" and an empty text fail. `*out` may have been written even
// when the answer is false, so callers must look at the result first.
bool parseInteger(std::string_view text, std::int64_t* out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

// The prefix takes in subtypes such as "fuse.sshfs" as well as "fuseblk".
bool isServed(const std::string& type) {
    static const std::unordered_set<std::string> served = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p",
                                                           "ceph", "glusterfs", "afs", "coda", "davfs", "sshfs", "lustre"};
    return type.starts_with("fuse") || served.count(type) != 0;
}

bool underScope(const std::string& path, const std::string& scope) {
    if (scope == "/") return true;
    // The character after the prefix must be a slash, or "/home2" would count as below "/home".
    // Scopes are therefore expected without a trailing slash; "/" is answered above because this
    // test would fail for it.
    return path == scope || (path.size() > scope.size() && path.compare(0, scope.size(), scope) == 0 && path[scope.size()] == '/');
}

// stat follows the link, so the inode is that of the namespace itself and is equal for all
// processes in it. Empty when the process is gone or may not be looked at.
std::optional<std::uint64_t> namespaceOf(std::int32_t processID) {
    struct stat status {};
    const std::string link = "/proc/" + std::to_string(processID) + "/ns/mnt";
    if (::stat(link.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_ino);
}

// Rewinds first, because the same descriptor is kept open and read again after each change. An
// error midway gives nothing rather than the part read so far, so a cut-off table is not mistaken
// for a whole one.
std::optional<std::string> readAll(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string text;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

// A mount hidden under another or a path swapped meanwhile is not reached.
int MountInfo::openRoot(int root, const MountEntry& entry) {
    std::string relative = entry.mountPoint;
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    // The mount point "/" has nothing left after stripping, and an empty path would not open.
    if (relative.empty()) relative = ".";
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The path was written by the kernel for another process's root: it must resolve inside
    // `root`, and a link put in its place must make the open fail rather than lead elsewhere.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    if (fd < 0) return -1;
    struct statx status {};
    // The open lands on the topmost mount at that path, so the mount id is compared with the
    // table's. A kernel that does not report the id leaves the mask bit clear, and that counts as
    // a mismatch.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0 ||
        static_cast<std::int64_t>(status.stx_mnt_id) != entry.mountID) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// From "41 28 8:1 / /data rw shared:5 - ext4 /dev/sda1 rw" comes mount 41 with parent 28, device
// "8:1", root "/", mount point "/data", type "ext4" and source "/dev/sda1".
std::vector<MountEntry> MountInfo::parse(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The line is taken off before it is looked at, so each `continue` below moves on to the
        // next one.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        MountEntry entry;
        // The fields are told apart only by position; `||` evaluates left to right, which keeps
        // the two ids in order.
        if (!parseInteger(nextField(line), &entry.mountID) || !parseInteger(nextField(line), &entry.parentID)) continue;
        entry.device = std::string(nextField(line));
        const std::string_view root = nextField(line);
        const std::string_view mountPoint = nextField(line);
        if (entry.device.find(':') == std::string::npos || root.empty() || mountPoint.empty()) continue;
        entry.root = unescaped(root);
        entry.mountPoint = unescaped(mountPoint);
        nextField(line);  // mount options
        std::string_view field;
        bool separated = false;
        // A varying number of optional fields (possibly none) stands before the lone "-", so type
        // and source can only be found by searching for it.
        while (!(field = nextField(line)).empty()) {
            if (field == "-") {
                separated = true;
                break;
            }
        }
        if (!separated) continue;
        entry.type = unescaped(nextField(line));
        entry.source = unescaped(nextField(line));
        if (entry.type.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The order of the tests matters. The first list accepts a type whatever its source, as with zfs,
// whose source is a dataset name and not a device path. Served types are refused before the source
// is looked at, so "fuseblk" on /dev/sdb1 stays out. Only a type in none of the lists is judged by
// its source.
bool MountInfo::holdsProgramsOrData(const MountEntry& entry) {
    static const std::unordered_set<std::string> holding = {
        "ext2", "ext3",  "ext4",  "xfs", "btrfs", "f2fs",    "jfs",     "reiserfs", "nilfs2", "bcachefs", "zfs",
        "vfat", "msdos", "exfat", "ntfs", "ntfs3", "hfs",    "hfsplus", "udf",      "iso9660", "squashfs", "erofs",
        "tmpfs", "ramfs", "overlay", "virtiofs"};
    static const std::unordered_set<std::string> kernels = {
        "proc",   "sysfs",  "cgroup", "cgroup2", "devpts",  "devtmpfs", "debugfs",    "tracefs", "securityfs",
        "pstore", "bpf",    "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs",   "binfmt_misc", "efivarfs",
        "nsfs",   "rpc_pipefs", "selinuxfs", "rootfs"};
    if (holding.count(entry.type) != 0) return true;
    if (kernels.count(entry.type) != 0 || isServed(entry.type)) return false;
    return entry.source.starts_with("/dev/");
}

bool MountInfo::isStacked(const MountEntry& entry) { return entry.type == "overlay"; }

// Walks up from each candidate through the parent ids. An ext4 mount 60 whose parent 50 is a FUSE
// mount is dropped, however many mounts lie between them. The result holds copies, so the caller
// may change `entries` afterwards.
std::vector<MountEntry> MountInfo::toMark(const std::vector<MountEntry>& entries, const std::vector<std::string>& scopes) {
    std::unordered_map<std::int64_t, const MountEntry*> byID;
    for (const MountEntry& entry : entries) byID.emplace(entry.mountID, &entry);
    std::vector<MountEntry> result;
    for (const MountEntry& entry : entries) {
        if (!holdsProgramsOrData(entry)) continue;
        if (std::none_of(scopes.begin(), scopes.end(), [&](const std::string& scope) { return underScope(entry.mountPoint, scope); }))
            continue;
        bool belowServed = false;
        const MountEntry* current = &entry;
        // The depth limit ends the walk even if the parent ids form a loop.
        for (std::size_t depth = 0; depth < entries.size() && !belowServed; ++depth) {
            const auto parent = byID.find(current->parentID);
            // The topmost mount names a parent that is not in the table, or itself.
            if (parent == byID.end() || parent->second == current) break;
            current = parent->second;
            belowServed = isServed(current->type);
        }
        if (!belowServed) result.push_back(entry);
    }
    return result;
}

// ---- tracker ----

MountTracker::MountTracker(Options options, Mark mark)
    : options_(std::move(options)), mark_(std::move(mark)), ownPid_(static_cast<std::int32_t>(::getpid())) {
    wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The thread must have ended before forgetAll closes the descriptors it polls, and stop still
// writes to wakeFD_, which is why that one is closed last.
MountTracker::~MountTracker() {
    stop();
    forgetAll();
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

// Has to run before start, as it fills namespaces_ without a lock. It also sets ownNamespace_, by
// which publishPlaces tells own mounts from others and the scan knows which namespace to keep.
// Zero means either that nothing was marked or that the table could not be read.
std::size_t MountTracker::markOwnNamespace() {
    const std::optional<std::uint64_t> inode = namespaceOf(ownPid_);
    if (!inode) return 0;
    ownNamespace_ = *inode;
    const int mountInfo = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountInfo < 0) return 0;
    namespaces_[*inode] = Namespace{ownPid_, mountInfo, true, {}};
    namespaceCount_.store(namespaces_.size());
    publishFollowed();
    return markNamespace(ownPid_, mountInfo);
}

// stopping_ is not reset, so a thread started after stop would end at once: a tracker runs only
// once.
void MountTracker::start() {
    if (thread_.joinable() || wakeFD_ < 0) return;
    thread_ = std::thread([this] { run(); });
}

void MountTracker::stop() {
    // Only the first caller gets past this; a later one returns at once, even while the first is
    // still joining.
    if (stopping_.exchange(true)) return;
    if (wakeFD_ >= 0) {
        const std::uint64_t one = 1;
        // Wakes the poll, which could otherwise sleep until the next scan is due.
        [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

void MountTracker::notice(std::int32_t processID) {
    // Nearly every launch stays in a namespace followed already: one look here spares the tracker's
    // thread a wake-up per launch. A namespace noticed so is kept by the scan under way.
    const std::optional<std::uint64_t> inode = namespaceOf(processID);
    {
        std::lock_guard lock(noticedMutex_);
        // A process whose namespace cannot be read is queued as well; the thread looks again and
        // passes over it if that fails too.
        if (inode && followed_.contains(*inode)) {
            noticedFollowed_.insert(*inode);
            return;
        }
        if (noticed_.size() >= 4096) return;  // the next scan finds them anyway
        noticed_.push_back(processID);
        // The thread is woken already, and takes the whole list when it wakes.
        if (noticed_.size() > 1) return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
}

void MountTracker::publishFollowed() {
    std::lock_guard lock(noticedMutex_);
    followed_.clear();
    for (const auto& [inode, space] : namespaces_) followed_.insert(inode);
}

MountTracker::Health MountTracker::health() const {
    return Health{marked_.load(), failures_.load(), namespaceCount_.load()};
}

// For use when the tracker's thread is not running, since it empties the map that thread works on.
void MountTracker::forgetAll() {
    for (auto& [inode, space] : namespaces_)
        if (space.mountInfo >= 0) ::close(space.mountInfo);
    namespaces_.clear();
    namespaceCount_.store(0);
    publishFollowed();
}

// The caller's pointer keeps its snapshot alive while newer ones are published.
std::shared_ptr<const MountPlaces> MountTracker::places() const {
    std::lock_guard lock(placesMutex_);
    return places_;
}

void MountTracker::publishPlaces() {
    std::vector<MountEntry> own;
    std::vector<std::vector<MountEntry>> others;
    for (const auto& [inode, space] : namespaces_) {
        if (inode == ownNamespace_)
            own = space.entries;
        else
            others.push_back(space.entries);
    }
    // Built before the lock is taken, so callers of places() do not wait for the construction,
    // which opens folders.
    auto places = std::make_shared<const MountPlaces>(own, others);
    std::lock_guard lock(placesMutex_);
    places_ = std::move(places);
}

// `mountInfo` must already be in namespaces_, because the entries are stored by matching that
// descriptor. Every call goes through the whole table, so the mark callback also gets mounts it
// has marked before. Returns how many it accepted this time.
std::size_t MountTracker::markNamespace(std::int32_t processID, int mountInfo) {
    const std::optional<std::string> text = readAll(mountInfo);
    if (!text) return 0;
    std::vector<MountEntry> all = MountInfo::parse(*text);
    const std::vector<MountEntry> entries = MountInfo::toMark(all, options_.scopes);
    // Before the marks: a file of a mount just made is named through the tables as soon as it is marked.
    for (auto& [inode, space] : namespaces_) {
        if (space.mountInfo == mountInfo) space.entries = std::move(all);
    }
    publishPlaces();
    if (entries.empty()) return 0;
    const std::string rootLink = "/proc/" + std::to_string(processID) + "/root";
    // Mount points in the table are paths as this process sees them, so they are opened beneath
    // its root and not beneath the service's.
    const int root = ::open(rootLink.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        // Without the root none of the mounts can be reached, so each one counts as a failure.
        failures_.fetch_add(entries.size());
        return 0;
    }
    // Every folder first, then the marks: opening a folder of a file system marked already waits for
    // whoever answers the group.
    std::vector<std::pair<int, const MountEntry*>> folders;
    for (const MountEntry& entry : entries) {
        const int fd = MountInfo::openRoot(root, entry);
        if (fd >= 0)
            folders.emplace_back(fd, &entry);
        else
            failures_.fetch_add(1);
    }
    ::close(root);
    std::size_t count = 0;
    for (const auto& [fd, entry] : folders) {
        // The callback only borrows the descriptor, which is closed below whatever the answer.
        if (mark_(fd, *entry) == 0)
            ++count;
        else
            failures_.fetch_add(1);
        ::close(fd);
    }
    marked_.fetch_add(count);
    return count;
}

// Callers first make sure that `inode` is not followed: the assignment below would otherwise
// overwrite a descriptor that is still open.
void MountTracker::follow(std::uint64_t inode, std::int32_t processID) {
    const int mountInfo = ::open(("/proc/" + std::to_string(processID) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (mountInfo < 0) return;
    // The pid may have gone and come back as another process between the two looks.
    if (namespaceOf(processID) != std::optional<std::uint64_t>(inode)) {
        ::close(mountInfo);
        return;
    }
    namespaces_[inode] = Namespace{processID, mountInfo, true, {}};
    namespaceCount_.store(namespaces_.size());
    publishFollowed();
    markNamespace(processID, mountInfo);
}

// Clears every `seen` flag, sets it again for each namespace some process is found in, and lets go
// of those left unset. New namespaces are followed along the way.
void MountTracker::scanNamespaces() {
    for (auto& [inode, space] : namespaces_) space.seen = false;
    {
        std::lock_guard lock(noticedMutex_);
        noticedFollowed_.clear();
    }
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc.get())) {
        std::int64_t pid = 0;
        // Leaves out the entries of /proc that are not processes, such as "self" and "meminfo".
        if (!parseInteger(entry->d_name, &pid) || pid <= 0) continue;
        const auto processID = static_cast<std::int32_t>(pid);
        const std::optional<std::uint64_t> inode = namespaceOf(processID);
        if (!inode) continue;
        const auto it = namespaces_.find(*inode);
        if (it == namespaces_.end()) {
            follow(*inode, processID);
        } else if (!it->second.seen) {
            // A live member to reach the namespace's root through.
            it->second.seen = true;
            if (*inode != ownNamespace_) it->second.processID = processID;
        }
        // Returning here skips the removal below, which would take namespaces not reached yet for
        // empty ones.
        if (stopping_.load(std::memory_order_relaxed)) return;
    }
    // A namespace nobody is in any more: let it go (the open table pins it).
    bool forgot = false;
    {
        // Under the lock notice() looks in: a launch noticed in a namespace either finds it followed and
        // keeps it, or finds it gone and wakes the tracker.
        std::lock_guard lock(noticedMutex_);
        for (auto it = namespaces_.begin(); it != namespaces_.end();) {
            // A process launched in it since the scan began may have come after the scan passed its pid.
            if (!it->second.seen && it->first != ownNamespace_ && !noticedFollowed_.contains(it->first)) {
                ::close(it->second.mountInfo);
                it = namespaces_.erase(it);
                forgot = true;
            } else {
                ++it;
            }
        }
        noticedFollowed_.clear();
        // Filled in place, as publishFollowed would take the mutex already held here.
        followed_.clear();
        for (const auto& [inode, space] : namespaces_) followed_.insert(inode);
    }
    namespaceCount_.store(namespaces_.size());
    // Namespaces added during the scan were published by markNamespace; only a removal still needs
    // it.
    if (forgot) publishPlaces();
}

void MountTracker::run() {
    // Due at once, so the first round begins with a scan.
    auto nextScan = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextScan) {
            scanNamespaces();
            // Counted from the end of the scan, so a slow scan is still followed by a full
            // interval.
            nextScan = std::chrono::steady_clock::now() + options_.namespaceScan;
        }
        std::vector<pollfd> fds{{wakeFD_, POLLIN, 0}};
        // fds[0] is the eventfd, so the table at fds[i] belongs to order[i - 1]. Inodes are kept
        // rather than iterators, because follow may add to the map before the results are read.
        std::vector<std::uint64_t> order;
        for (const auto& [inode, space] : namespaces_) {
            fds.push_back({space.mountInfo, POLLPRI, 0});
            order.push_back(inode);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextScan - std::chrono::steady_clock::now());
        // Clamped at zero, since a negative timeout would make poll wait without limit. With a
        // 2000 ms interval and a wake-up after 500 ms, about 1500 ms remain.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (stopping_.load()) return;
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // The counter is drained before the list is taken. The other way round, a process
            // noticed in between would have its wake-up swallowed while it stayed in the list.
            [[maybe_unused]] const auto drained = ::read(wakeFD_, &count, sizeof count);
            std::vector<std::int32_t> noticed;
            {
                std::lock_guard lock(noticedMutex_);
                noticed.swap(noticed_);
            }
            for (const std::int32_t processID : noticed) {
                const std::optional<std::uint64_t> inode = namespaceOf(processID);
                // Several launches may come from one new namespace; the first makes it followed
                // and the others are passed over.
                if (inode && namespaces_.count(*inode) == 0) follow(*inode, processID);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLPRI | POLLERR)) == 0) continue;
            const auto it = namespaces_.find(order[i - 1]);
            if (it != namespaces_.end()) markNamespace(it->second.processID, it->second.mountInfo);
        }
    }
}

}  // namespace harrowmet
