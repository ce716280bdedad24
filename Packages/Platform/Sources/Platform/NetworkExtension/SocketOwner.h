#pragma once

// Which process owns the socket a packet came from: sock_diag gives the socket's inode and uid, then the
// inode is looked for among the descriptors in /proc, the uid's newest processes first, and cached.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "Platform/NetworkExtension/PacketQueue.h"

struct mnl_socket;

namespace harrowmet {

struct SocketIdentity {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    /// The kernel's cookie of the socket; 0 where the table it came from has none.
    std::uint64_t cookie = 0;
    friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

/// The local socket the tuple's packet was sent from: TCP, UDP and UDP-Lite through sock_diag, ping
/// (ICMP echo) and raw sockets from this network namespace's /proc/net tables; none when no socket
/// matches (already closed, or sent by the kernel itself).
std::optional<SocketIdentity> findSocket(const PacketTuple& tuple);

struct SocketOwner {
    pid_t pid = 0;
    /// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
    std::uint64_t startTime = 0;
    std::uint32_t uid = 0;
    /// How many times the process has exec'd (the kernel's count, low 32 bits): unlike pid and start
    /// time it tells apart the programs one process ran. None where the owner was found through /proc.
    std::optional<std::uint32_t> execGeneration;
    friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

/// The start time of a process from /proc/<pid>/stat; none when it is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string& procRoot = "/proc");

class SocketOwnerLookup {
public:
    explicit SocketOwnerLookup(std::string procRoot = "/proc", std::size_t capacity = 8192);
    ~SocketOwnerLookup();
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    std::optional<SocketOwner> owner(const PacketTuple& tuple);
    /// findSocket over one sock_diag socket kept for every look-up (opening one per flow costs more
    /// than the query). Any thread.
    std::optional<SocketIdentity> socketOf(const PacketTuple& tuple);
    /// Every process holding the socket inode, at most `limit` (a full walk of /proc). For a socket
    /// whose recorded owner is unknown: with more than one holder none of them is the owner for sure.
    std::vector<SocketOwner> holdersOfInode(std::uint64_t inode, std::uint32_t uid, std::size_t limit = 8);
    /// The process holding the socket inode: the recent owners first, then every process, the uid's
    /// newest first. Cached while that process still holds it.
    /// `descriptor`, when given, is set to the number the holder has the socket at.
    std::optional<SocketOwner> ownerOfInode(std::uint64_t inode, std::uint32_t uid, int* descriptor = nullptr);

private:
    /// A process that owned a recent flow. Its /proc folder stays open: look-ups through it fail once
    /// the process is gone, even when another process has its pid by then, so its start time stays true.
    struct RecentOwner {
        SocketOwner owner;
        int folder = -1;
        /// The descriptors its newest sockets were found at, newest first (-1: none): a new socket
        /// takes the lowest free number, mostly one a socket just closed had, so looking there first
        /// mostly spares the listing.
        std::array<std::atomic<int>, 4> descriptors{-1, -1, -1, -1};
        ~RecentOwner();
    };
    struct Cached {
        SocketOwner owner;
        int descriptor;
    };
    struct Found {
        std::shared_ptr<RecentOwner> recent;
        int descriptor;
    };

    /// Each recent owner at the descriptor its last socket had: one readlink each.
    /// Gone processes leave the list.
    std::optional<Found> searchRecentHints(const std::vector<std::shared_ptr<RecentOwner>>& recent,
                                           const std::string& wanted);
    void forget(const std::vector<std::shared_ptr<RecentOwner>>& gone);
    /// The uid's newest few processes, the recent owners' whole tables (gone ones leave the list), then
    /// every process, the uid's newest first.
    std::optional<Found> search(const std::vector<std::shared_ptr<RecentOwner>>& recent, const std::string& wanted,
                                std::uint32_t uid);
    /// The process `pid` with its folder (below the open /proc folder) kept open; none when it is gone.
    std::shared_ptr<RecentOwner> openOwner(int procFolder, pid_t pid) const;
    void noteRecentOwner(const std::shared_ptr<RecentOwner>& owner, int descriptor);

    static constexpr std::size_t recentOwnerCount = 16;
    static constexpr std::size_t newestFirstCount = 4;
    /// How many pids below the one handed out last are looked at for those newest few.
    static constexpr std::size_t newestProbeCount = 32;

    std::string procRoot_;
    /// One sock_diag socket for every look-up (opening one per flow costs more than the query).
    ::mnl_socket* diag_ = nullptr;
    std::mutex diagMutex_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Cached> cache_;
    /// Processes that owned recent flows, newest first: most new flows come from them, and looking in
    /// their descriptors first spares the scan of every process.
    std::vector<std::shared_ptr<RecentOwner>> recentOwners_;
};

}  // namespace harrowmet
