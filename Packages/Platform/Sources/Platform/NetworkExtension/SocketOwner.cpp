#include "Platform/NetworkExtension/SocketOwner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace harrowmet {

namespace {

struct DiagReply {
    std::optional<SocketIdentity> found;
};

int onDiagMessage(const nlmsghdr* message, void* data) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return MNL_CB_OK;
    if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_OK;
    const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
    const std::uint64_t cookie = std::uint64_t(diag->id.idiag_cookie[0]) | std::uint64_t(diag->id.idiag_cookie[1]) << 32;
    static_cast<DiagReply*>(data)->found = SocketIdentity{diag->idiag_inode, diag->idiag_uid, cookie};
    return MNL_CB_OK;
}

mnl_socket* openDiag() {
    mnl_socket* socket = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (socket && mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0) {
        mnl_socket_close(socket);
        return nullptr;
    }
    // The kernel answers within the send; the time-out only bounds a lost answer. A receive that
    // waits by itself spares a poll() per look-up.
    if (socket) {
        const timeval timeout{1, 0};
        ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return socket;
}

std::optional<SocketIdentity> query(mnl_socket* socket, const PacketTuple& tuple, bool swapped) {
    static std::atomic<std::uint32_t> sequence{1};
    const std::uint32_t seq = sequence++;
    std::optional<SocketIdentity> result;
    {
        char buffer[8192];
        nlmsghdr* message = mnl_nlmsg_put_header(buffer);
        message->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message->nlmsg_flags = NLM_F_REQUEST;
        message->nlmsg_seq = seq;
        auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(message, sizeof(inet_diag_req_v2)));
        request->sdiag_family = std::uint8_t(tuple.family);
        request->sdiag_protocol = std::uint8_t(tuple.protocol);
        request->idiag_states = ~0u;
        const std::size_t length = tuple.addressLength();
        const auto& source = swapped ? tuple.remoteAddress : tuple.localAddress;
        const auto& destination = swapped ? tuple.localAddress : tuple.remoteAddress;
        std::memcpy(request->id.idiag_src, source.data(), length);
        std::memcpy(request->id.idiag_dst, destination.data(), length);
        request->id.idiag_sport = htons(swapped ? tuple.remotePort : tuple.localPort);
        request->id.idiag_dport = htons(swapped ? tuple.localPort : tuple.remotePort);
        request->id.idiag_if = 0;
        request->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (mnl_socket_sendto(socket, message, message->nlmsg_len) >= 0) {
            DiagReply reply;
            // One exact-match reply, then done; an error message ends it too.
            // Replies to earlier queries that timed out are skipped by their sequence number.
            for (int attempt = 0; attempt < 4; ++attempt) {
                const ssize_t n = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
                if (n <= 0) break;
                const int run = mnl_cb_run(buffer, std::size_t(n), seq, mnl_socket_get_portid(socket), onDiagMessage, &reply);
                if (run == -1 && errno == EPROTO) continue;  // another query's reply
                break;
            }
            result = reply.found;
        }
    }
    return result;
}

bool isNumber(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

/// Whether the link at `path` (below `folder`) reads exactly `wanted`.
/// errno tells why not when the link cannot be read.
bool linkIs(int folder, const char* path, const std::string& wanted) {
    char target[64];
    errno = 0;
    const ssize_t n = ::readlinkat(folder, path, target, sizeof target);
    return n > 0 && std::size_t(n) == wanted.size() && std::memcmp(target, wanted.data(), wanted.size()) == 0;
}

struct DescriptorPath {
    char text[24];
    explicit DescriptorPath(int descriptor) { std::snprintf(text, sizeof text, "fd/%d", descriptor); }
};

enum class Listing { found, absent, unreadable };

/// Looks for `wanted` among the descriptors in the folder `fdPath` (below `folder`), highest first:
/// a process without gaps in its table gives a new socket the highest number.
Listing descriptorHolding(int folder, const char* fdPath, const std::string& wanted, int& descriptor) {
    const int fds = ::openat(folder, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return Listing::unreadable;
    DIR* listing = ::fdopendir(fds);
    if (!listing) {
        ::close(fds);
        return Listing::unreadable;
    }
    std::vector<int> numbers;
    while (dirent* entry = ::readdir(listing))
        if (isNumber(entry->d_name)) numbers.push_back(std::atoi(entry->d_name));
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    Listing result = Listing::absent;
    char name[16];
    for (int number : numbers) {
        std::snprintf(name, sizeof name, "%d", number);
        if (linkIs(::dirfd(listing), name, wanted)) {
            descriptor = number;
            result = Listing::found;
            break;
        }
    }
    ::closedir(listing);
    return result;
}

/// Field 22 of a /proc/<pid>/stat text: the start time in clock ticks since boot.
std::optional<std::uint64_t> startTimeOfStat(const char* text, std::size_t length) {
    // The name may hold spaces and parentheses: fields count from the last ')'.
    const char* end = text + length;
    const char* close = nullptr;
    for (const char* p = text; p < end; ++p)
        if (*p == ')') close = p;
    if (!close) return std::nullopt;
    const char* p = close + 1;
    // Field 3 (state) is the first after ')'.
    for (int field = 3; field < 22; ++field) {
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
    }
    while (p < end && *p == ' ') ++p;
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    std::uint64_t start = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) start = start * 10 + std::uint64_t(*p - '0');
    return start;
}

std::optional<std::uint64_t> startTimeAt(int folder, const char* path) {
    const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return startTimeOfStat(buffer, std::size_t(n));
}

/// The pid handed out last (the last field of <proc>/loadavg).
std::optional<pid_t> lastPid(const std::string& procRoot) {
    const int fd = ::open((procRoot + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::size_t end = std::size_t(n);
    while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == ' ')) --end;
    std::size_t start = end;
    while (start > 0 && buffer[start - 1] >= '0' && buffer[start - 1] <= '9') --start;
    if (start == end || end - start > 9) return std::nullopt;
    pid_t pid = 0;
    for (std::size_t i = start; i < end; ++i) pid = pid * 10 + (buffer[i] - '0');
    return pid;
}

/// The process a task id belongs to (the Tgid line of its status); none when it cannot be read.
std::optional<pid_t> threadGroupOf(int procFolder, pid_t task) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/status", task);
    const int fd = ::openat(procFolder, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = 0;
    const char* line = std::strstr(buffer, "\nTgid:");
    if (!line) return std::nullopt;
    const long value = std::strtol(line + 6, nullptr, 10);
    if (value <= 0) return std::nullopt;
    return pid_t(value);
}

std::string socketLink(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

/// The processes under /proc, newest first: those of one uid, then all others. Pids count up to a
/// limit and start again from the bottom, so the newest are those just below the pid handed out last,
/// then those above it. Each process's uid is looked up only as far as the walk goes, so a match
/// among the newest costs few look-ups.
class ProcessWalk {
public:
    ProcessWalk(const std::string& procRoot, std::uint32_t uid) : uid_(uid) {
        root_ = ::opendir(procRoot.c_str());
        if (!root_) return;
        while (dirent* entry = ::readdir(root_))
            if (isNumber(entry->d_name)) pids_.push_back(pid_t(std::atol(entry->d_name)));
        const pid_t last = lastPid(procRoot).value_or(std::numeric_limits<pid_t>::max());
        std::sort(pids_.begin(), pids_.end(), [last](pid_t a, pid_t b) {
            const bool aWrapped = a > last, bWrapped = b > last;
            return aWrapped != bWrapped ? bWrapped : a > b;
        });
    }
    ~ProcessWalk() {
        if (root_) ::closedir(root_);
    }
    ProcessWalk(const ProcessWalk&) = delete;
    ProcessWalk& operator=(const ProcessWalk&) = delete;

    int rootFd() const { return root_ ? ::dirfd(root_) : -1; }

    /// The next process of the uid; once there is none, the next of the others.
    std::optional<pid_t> next() {
        char name[16];
        while (at_ < pids_.size()) {
            const pid_t pid = pids_[at_++];
            std::snprintf(name, sizeof name, "%d", pid);
            struct stat info;
            if (::fstatat(rootFd(), name, &info, 0) != 0) continue;
            if (info.st_uid == uid_) return pid;
            others_.push_back(pid);
        }
        if (otherAt_ >= others_.size()) return std::nullopt;
        return others_[otherAt_++];
    }

private:
    std::uint32_t uid_;
    DIR* root_ = nullptr;
    std::vector<pid_t> pids_;
    std::size_t at_ = 0;
    std::vector<pid_t> others_;
    std::size_t otherAt_ = 0;
};

}  // namespace

namespace {

bool hasDiag(int protocol) { return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE; }

/// An address as the kernel's /proc/net tables print it: each 32-bit word in host order, in hex.
bool parseTableAddress(std::string_view text, std::size_t length, std::array<std::uint8_t, 16>& into) {
    if (text.size() != length * 2) return false;
    for (std::size_t word = 0; word < length / 4; ++word) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = text[word * 8 + i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value << 4 | std::uint32_t(digit);
        }
        std::memcpy(into.data() + word * 4, &value, 4);
    }
    return true;
}

bool unspecifiedOr(const std::array<std::uint8_t, 16>& found, const std::array<std::uint8_t, 16>& wanted, std::size_t length) {
    return std::all_of(found.begin(), found.begin() + std::ptrdiff_t(length), [](std::uint8_t b) { return b == 0; }) ||
           std::memcmp(found.data(), wanted.data(), length) == 0;
}

/// Ping and raw sockets have no sock_diag look-up: their /proc/net table (of this network namespace)
/// lists them with inode and uid. A ping socket's local port is its echo identifier; a raw socket's is
/// its protocol.
std::optional<SocketIdentity> findInProcTable(const PacketTuple& tuple) {
    const bool ping = tuple.protocol == IPPROTO_ICMP || tuple.protocol == IPPROTO_ICMPV6;
    if (ping && tuple.localPort == 0) return std::nullopt;  // not an echo request
    const bool v4 = tuple.family == AF_INET;
    const char* path = ping ? (v4 ? "/proc/self/net/icmp" : "/proc/self/net/icmp6") : (v4 ? "/proc/self/net/raw" : "/proc/self/net/raw6");
    std::FILE* table = std::fopen(path, "re");
    if (!table) return std::nullopt;
    const std::uint16_t wantedPort = ping ? tuple.localPort : std::uint16_t(tuple.protocol);
    std::optional<SocketIdentity> found;
    char line[512];
    bool header = true;
    while (!found && std::fgets(line, sizeof line, table)) {
        if (header) {
            header = false;
            continue;
        }
        char local[64], remote[64];
        unsigned long uid = 0, inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*[^:]: %63s %63s %*s %*s %*s %*s %lu %*s %lu", local, remote, &uid, &inode) != 4) continue;
        const std::string_view localText(local), remoteText(remote);
        const auto colon = localText.rfind(':');
        if (colon == std::string_view::npos || remoteText.rfind(':') == std::string_view::npos) continue;
        std::array<std::uint8_t, 16> localAddress{}, remoteAddress{};
        if (!parseTableAddress(localText.substr(0, colon), tuple.addressLength(), localAddress) ||
            !parseTableAddress(remoteText.substr(0, remoteText.rfind(':')), tuple.addressLength(), remoteAddress))
            continue;
        const unsigned long port = std::strtoul(std::string(localText.substr(colon + 1)).c_str(), nullptr, 16);
        if (port != wantedPort || inode == 0) continue;
        if (!unspecifiedOr(localAddress, tuple.localAddress, tuple.addressLength()) ||
            !unspecifiedOr(remoteAddress, tuple.remoteAddress, tuple.addressLength()))
            continue;
        found = SocketIdentity{inode, std::uint32_t(uid), 0};
    }
    std::fclose(table);
    return found;
}

}  // namespace

std::optional<SocketIdentity> findSocket(const PacketTuple& tuple) {
    if (!hasDiag(tuple.protocol)) return findInProcTable(tuple);
    mnl_socket* socket = openDiag();
    if (!socket) return std::nullopt;
    // UDP sockets are found by the receive path's look-up: remote end as source.
    auto result = query(socket, tuple, tuple.protocol != IPPROTO_TCP);
    mnl_socket_close(socket);
    return result;
}

std::optional<SocketIdentity> SocketOwnerLookup::socketOf(const PacketTuple& tuple) {
    if (!hasDiag(tuple.protocol)) return findInProcTable(tuple);
    std::lock_guard lock(diagMutex_);
    if (!diag_) diag_ = openDiag();
    if (!diag_) return std::nullopt;
    return query(diag_, tuple, tuple.protocol != IPPROTO_TCP);
}

SocketOwnerLookup::~SocketOwnerLookup() {
    if (diag_) mnl_socket_close(diag_);
}

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string& procRoot) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    return startTimeAt(AT_FDCWD, path.c_str());
}

SocketOwnerLookup::RecentOwner::~RecentOwner() {
    if (folder >= 0) ::close(folder);
}

SocketOwnerLookup::SocketOwnerLookup(std::string procRoot, std::size_t capacity)
    : procRoot_(std::move(procRoot)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<SocketOwner> SocketOwnerLookup::owner(const PacketTuple& tuple) {
    const auto socket = socketOf(tuple);
    if (!socket || socket->inode == 0) return std::nullopt;
    return ownerOfInode(socket->inode, socket->uid);
}

std::optional<SocketOwner> SocketOwnerLookup::ownerOfInode(std::uint64_t inode, std::uint32_t uid, int* descriptor) {
    const std::string wanted = socketLink(inode);
    std::optional<Cached> cached;
    std::vector<std::shared_ptr<RecentOwner>> recent;
    {
        std::lock_guard lock(mutex_);
        if (auto found = cache_.find(inode); found != cache_.end()) cached = found->second;
        recent = recentOwners_;
    }
    if (cached) {
        // Still the same process (a pid can be reused): then still the owner. A recent owner's open
        // folder tells at once whether it still holds the socket; any other is checked by start time.
        bool still = false;
        bool checked = false;
        for (const auto& candidate : recent)
            if (candidate->owner.pid == cached->owner.pid && candidate->owner.startTime == cached->owner.startTime) {
                still = linkIs(candidate->folder, DescriptorPath(cached->descriptor).text, wanted);
                checked = true;
                break;
            }
        if (!checked) still = processStartTime(cached->owner.pid, procRoot_) == cached->owner.startTime;
        if (still) {
            if (descriptor) *descriptor = cached->descriptor;
            return cached->owner;
        }
        std::lock_guard lock(mutex_);
        cache_.erase(inode);
    }
    auto found = searchRecentHints(recent, wanted);
    if (!found) found = search(recent, wanted, uid);
    if (!found) return std::nullopt;
    noteRecentOwner(found->recent, found->descriptor);
    SocketOwner owner = found->recent->owner;
    owner.uid = uid;
    if (descriptor) *descriptor = found->descriptor;
    std::lock_guard lock(mutex_);
    if (cache_.size() >= capacity_) cache_.clear();  // rare; a rescan refills what is in use
    cache_[inode] = Cached{owner, found->descriptor};
    return owner;
}

std::optional<SocketOwnerLookup::Found> SocketOwnerLookup::searchRecentHints(
    const std::vector<std::shared_ptr<RecentOwner>>& recent, const std::string& wanted) {
    // The newest owner is looked at where its last few sockets were and just above the last one
    // (the numbers a process's new sockets get mostly take turns among a few); the others only where
    // their last one was.
    std::optional<Found> result;
    std::vector<std::shared_ptr<RecentOwner>> gone;
    const auto at = [&](const std::shared_ptr<RecentOwner>& owner, int descriptor) {
        if (descriptor < 0) return false;
        if (linkIs(owner->folder, DescriptorPath(descriptor).text, wanted)) {
            result = Found{owner, descriptor};
            return true;
        }
        // Its own folder says the process is gone (whoever has its pid now): it leaves the list.
        if (errno == ESRCH) gone.push_back(owner);
        return false;
    };
    for (std::size_t i = 0; i < recent.size() && !result; ++i) {
        const auto& owner = recent[i];
        const int last = owner->descriptors[0].load();
        if (last < 0 || at(owner, last)) continue;
        if (i > 0 || (!gone.empty() && gone.back() == owner)) continue;
        for (std::size_t k = 1; k < owner->descriptors.size() && !result; ++k) at(owner, owner->descriptors[k].load());
        if (!result) at(owner, last + 1);
    }
    if (!gone.empty()) forget(gone);
    return result;
}

void SocketOwnerLookup::forget(const std::vector<std::shared_ptr<RecentOwner>>& gone) {
    std::lock_guard lock(mutex_);
    std::erase_if(recentOwners_, [&](const auto& candidate) { return std::find(gone.begin(), gone.end(), candidate) != gone.end(); });
}

std::optional<SocketOwnerLookup::Found> SocketOwnerLookup::search(const std::vector<std::shared_ptr<RecentOwner>>& recent,
                                                                  const std::string& wanted, std::uint32_t uid) {
    const int root = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::nullopt;
    struct CloseRoot {
        int fd;
        ~CloseRoot() { ::close(fd); }
    } closeRoot{root};
    std::vector<pid_t> looked;
    std::optional<Found> result;
    const auto holds = [&](pid_t pid) {
        looked.push_back(pid);
        char fdPath[24];
        std::snprintf(fdPath, sizeof fdPath, "%d/fd", pid);
        int descriptor = -1;
        if (descriptorHolding(root, fdPath, wanted, descriptor) != Listing::found) return false;
        // A thread's folder shows its process's table: the owner is the process.
        const pid_t process = threadGroupOf(root, pid).value_or(pid);
        // Opened anew and checked again: the process behind the pid is then the one whose start time is read.
        auto owner = openOwner(root, process);
        if (!owner || !linkIs(owner->folder, DescriptorPath(descriptor).text, wanted)) return false;
        result = Found{std::move(owner), descriptor};
        return true;
    };

    // A flow from a process not seen before mostly comes from one that just started: the uid's newest
    // few first, before the recent owners' whole tables, which may be long. They are the pids just
    // below the one handed out last, looked at directly: listing /proc alone costs more.
    if (const auto last = lastPid(procRoot_)) {
        std::size_t ofUid = 0;
        char name[16];
        for (pid_t pid = *last; pid > 0 && *last - pid < pid_t(newestProbeCount) && ofUid < newestFirstCount; --pid) {
            std::snprintf(name, sizeof name, "%d", pid);
            struct stat info;
            if (::fstatat(root, name, &info, 0) != 0 || info.st_uid != uid) continue;
            ++ofUid;
            if (holds(pid)) return result;
        }
    }

    std::vector<std::shared_ptr<RecentOwner>> gone;
    for (const auto& candidate : recent) {
        if (std::find(looked.begin(), looked.end(), candidate->owner.pid) != looked.end()) continue;
        int descriptor = -1;
        const Listing listing = descriptorHolding(candidate->folder, "fd", wanted, descriptor);
        if (listing == Listing::found) {
            result = Found{candidate, descriptor};
            break;
        }
        // Unreadable through its own folder: the process is gone, whoever has its pid now.
        if (listing == Listing::unreadable) gone.push_back(candidate);
        else looked.push_back(candidate->owner.pid);
    }
    if (!gone.empty()) forget(gone);
    if (result) return result;

    ProcessWalk walk(procRoot_, uid);
    while (const auto pid = walk.next()) {
        if (std::find(looked.begin(), looked.end(), *pid) != looked.end()) continue;
        if (holds(*pid)) break;
    }
    return result;
}

std::vector<SocketOwner> SocketOwnerLookup::holdersOfInode(std::uint64_t inode, std::uint32_t uid, std::size_t limit) {
    const std::string wanted = socketLink(inode);
    std::vector<SocketOwner> holders;
    ProcessWalk walk(procRoot_, uid);
    const int root = walk.rootFd();
    if (root < 0) return holders;
    while (holders.size() < limit) {
        const auto pid = walk.next();
        if (!pid) break;
        char fdPath[24];
        std::snprintf(fdPath, sizeof fdPath, "%d/fd", *pid);
        int descriptor = -1;
        if (descriptorHolding(root, fdPath, wanted, descriptor) != Listing::found) continue;
        // A thread's folder shows its process's table: the holder is the process, once.
        const pid_t process = threadGroupOf(root, *pid).value_or(*pid);
        if (std::any_of(holders.begin(), holders.end(), [&](const SocketOwner& known) { return known.pid == process; })) continue;
        const auto owner = openOwner(root, process);
        if (!owner || !linkIs(owner->folder, DescriptorPath(descriptor).text, wanted)) continue;
        SocketOwner holder = owner->owner;
        holder.uid = uid;
        holders.push_back(holder);
    }
    return holders;
}

std::shared_ptr<SocketOwnerLookup::RecentOwner> SocketOwnerLookup::openOwner(int procFolder, pid_t pid) const {
    auto owner = std::make_shared<RecentOwner>();
    owner->folder = ::openat(procFolder, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (owner->folder < 0) return nullptr;
    const auto start = startTimeAt(owner->folder, "stat");
    if (!start) return nullptr;
    owner->owner = SocketOwner{pid, *start, 0, std::nullopt};
    return owner;
}

void SocketOwnerLookup::noteRecentOwner(const std::shared_ptr<RecentOwner>& owner, int descriptor) {
    std::lock_guard lock(mutex_);
    // Newest first, each number once.
    auto& remembered = owner->descriptors;
    std::size_t at = remembered.size() - 1;
    for (std::size_t k = 0; k < remembered.size(); ++k)
        if (remembered[k].load() == descriptor) {
            at = k;
            break;
        }
    for (std::size_t k = at; k > 0; --k) remembered[k] = remembered[k - 1].load();
    remembered[0] = descriptor;
    if (!recentOwners_.empty() && recentOwners_.front() == owner) return;
    // One entry per pid: a process found anew under a pid replaces the one that had it before.
    std::erase_if(recentOwners_, [&](const std::shared_ptr<RecentOwner>& candidate) {
        return candidate == owner || candidate->owner.pid == owner->owner.pid;
    });
    recentOwners_.insert(recentOwners_.begin(), owner);
    if (recentOwners_.size() > recentOwnerCount) recentOwners_.pop_back();
}

}  // namespace harrowmet
