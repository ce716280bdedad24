#include "Platform/NetworkExtension/SocketOwner.h"

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sstream>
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
    static_cast<DiagReply*>(data)->found = SocketIdentity{diag->idiag_inode, diag->idiag_uid};
    return MNL_CB_OK;
}

mnl_socket* openDiag() {
    mnl_socket* socket = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (socket && mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0) {
        mnl_socket_close(socket);
        return nullptr;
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
                pollfd p{mnl_socket_get_fd(socket), POLLIN, 0};
                if (::poll(&p, 1, 1000) != 1) break;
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

bool holdsSocket(const std::string& fdFolder, const std::string& wanted) {
    DIR* folder = ::opendir(fdFolder.c_str());
    if (!folder) return false;
    bool found = false;
    char target[64];
    while (dirent* entry = ::readdir(folder)) {
        if (!isNumber(entry->d_name)) continue;
        const ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target);
        if (n > 0 && std::size_t(n) == wanted.size() && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace

std::optional<SocketIdentity> findSocket(const PacketTuple& tuple) {
    if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) return std::nullopt;
    mnl_socket* socket = openDiag();
    if (!socket) return std::nullopt;
    // UDP sockets are found by the receive path's look-up: remote end as source.
    auto result = query(socket, tuple, tuple.protocol == IPPROTO_UDP);
    mnl_socket_close(socket);
    return result;
}

std::optional<SocketIdentity> SocketOwnerLookup::findSocketReusing(const PacketTuple& tuple) {
    if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) return std::nullopt;
    std::lock_guard lock(diagMutex_);
    if (!diag_) diag_ = openDiag();
    if (!diag_) return std::nullopt;
    return query(diag_, tuple, tuple.protocol == IPPROTO_UDP);
}

SocketOwnerLookup::~SocketOwnerLookup() {
    if (diag_) mnl_socket_close(diag_);
}

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string& procRoot) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string text(buffer, std::size_t(n));
    // The name may hold spaces and parentheses: fields count from the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after ')'; the start time is field 22.
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

SocketOwnerLookup::SocketOwnerLookup(std::string procRoot, std::size_t capacity)
    : procRoot_(std::move(procRoot)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<SocketOwner> SocketOwnerLookup::owner(const PacketTuple& tuple) {
    const auto socket = findSocketReusing(tuple);
    if (!socket || socket->inode == 0) return std::nullopt;
    return ownerOfInode(socket->inode, socket->uid);
}

std::optional<SocketOwner> SocketOwnerLookup::ownerOfInode(std::uint64_t inode, std::uint32_t uid) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = cache_.find(inode); found != cache_.end()) {
            // Still the same process (a pid can be reused): then still the owner.
            if (processStartTime(found->second.pid, procRoot_) == found->second.startTime) return found->second;
            cache_.erase(found);
        }
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::vector<pid_t> recent;
    {
        std::lock_guard lock(mutex_);
        recent = recentOwners_;
    }
    std::optional<pid_t> pid;
    for (pid_t candidate : recent)
        if (holdsSocket(procRoot_ + "/" + std::to_string(candidate) + "/fd", wanted)) {
            pid = candidate;
            break;
        }
    if (!pid) pid = scan(inode, uid);
    if (!pid) return std::nullopt;
    noteRecentOwner(*pid);
    const auto start = processStartTime(*pid, procRoot_);
    if (!start) return std::nullopt;
    SocketOwner owner{*pid, *start, uid};
    std::lock_guard lock(mutex_);
    if (cache_.size() >= capacity_) cache_.clear();  // rare; a rescan refills what is in use
    cache_[inode] = owner;
    return owner;
}

void SocketOwnerLookup::noteRecentOwner(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(recentOwners_, pid);
    recentOwners_.insert(recentOwners_.begin(), pid);
    if (recentOwners_.size() > recentOwnerCount) recentOwners_.pop_back();
}

std::optional<pid_t> SocketOwnerLookup::scan(std::uint64_t inode, std::uint32_t uid) const {
    std::vector<pid_t> ofUid, others;
    if (DIR* folder = ::opendir(procRoot_.c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            if (!isNumber(entry->d_name)) continue;
            struct stat info;
            if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) != 0) continue;
            (info.st_uid == uid ? ofUid : others).push_back(pid_t(std::atol(entry->d_name)));
        }
        ::closedir(folder);
    }
    // Newest first: a new flow mostly comes from a recently started process.
    std::sort(ofUid.begin(), ofUid.end(), std::greater<>());
    std::sort(others.begin(), others.end(), std::greater<>());
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    for (const auto* pids : {&ofUid, &others})
        for (pid_t pid : *pids)
            if (holdsSocket(procRoot_ + "/" + std::to_string(pid) + "/fd", wanted)) return pid;
    return std::nullopt;
}

}  // namespace harrowmet
