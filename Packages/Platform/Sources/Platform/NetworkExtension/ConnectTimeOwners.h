#pragma once

// The owners of flows as the kernel saw them connect: eBPF programs record, for each new outbound
// flow, the task that connected its socket (TCP) or sent its first datagram (unconnected UDP), with
// the task's process id, start time, exec generation and uid, in an LRU map the service reads with one
// look-up per flow. Every socket also keeps its owner with itself (socket-local storage: made, connected,
// last unconnected send), read through a descriptor of the socket, and in a table of live sockets by
// cookie (entries go only with their socket; when it is full new sockets are left out, never others'
// pushed out); no flood of other sockets can push an owner out. A connected datagram socket that closes
// has its flow's conntrack entry forgotten, so that another socket sending on the same addresses and
// ports is queued and decided for itself rather than passed as the closed one's established flow. A datagram socket that closes leaves its connected flow's record. TCP records also
// come through a ring in shared memory, copied here as each flow is looked up, so a TCP flow's owner
// costs no system call; when the ring overflowed the copies are dropped and the map answers. The owner is
// exact: a socket later handed to another process stays with the one that connected it. Needs root,
// kernel BTF and cgroup v2 socket hooks (socket operations, connect, send, ingress); open() says why
// not otherwise. The programs are attached to the root of the cgroup v2 hierarchy and go with this.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace harrowmet {

class ConnectTimeOwners {
public:
    struct Record {
        /// Its start time in clock ticks, as /proc gives it, and always its exec generation.
        SocketOwner owner;
        /// The kernel's cookie of the sending socket.
        std::uint64_t socketCookie = 0;
        /// Left by a datagram socket as it closed: a live socket on the same flow, made since, is the
        /// flow's owner instead.
        bool leftAtClose = false;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct Options {
        /// Flows in other network namespaces are not recorded; none: this process's namespace.
        std::optional<std::uint64_t> networkNamespaceCookie;
        /// Bytes of the ring of TCP records (a power of two, at least a page); none: the programs' own.
        std::optional<std::uint32_t> ringBytes;
    };

    /// Loads and attaches the programs, then checks them on a connection of its own (its record must
    /// name this process with its /proc start time); what failed otherwise.
    static std::variant<std::unique_ptr<ConnectTimeOwners>, std::string> open(Options options);
    ~ConnectTimeOwners();
    ConnectTimeOwners(const ConnectTimeOwners&) = delete;
    ConnectTimeOwners& operator=(const ConnectTimeOwners&) = delete;

    /// The record of the flow whose first packet has this tuple: one map look-up, and for datagrams
    /// sent without a fixed source address a second one with the local address left out. Any thread.
    std::optional<Record> find(const PacketTuple& tuple) const;
    /// find() from the map alone, never from the copies of the ring (to compare the two).
    std::optional<Record> findInMap(const PacketTuple& tuple) const;
    /// TCP records copied from the ring and held now.
    std::size_t heldCopies() const;
    /// The owner the live socket with this cookie (as sock_diag reports it) keeps; none when the
    /// table of live sockets is full or the socket keeps none. Any thread.
    std::optional<Record> findSocket(std::uint64_t cookie) const;
    /// The owner the socket open at `descriptor` (of this process) keeps. Any thread.
    std::optional<Record> findSocketAt(int descriptor) const;

    /// How many DNS replies (UDP from port 53) were delivered to sockets so far, each copied to the
    /// reply log before: a read of shared memory, no system call.
    std::optional<std::uint64_t> dnsReplyCopies() const;

private:
    struct Programs;
    explicit ConnectTimeOwners(std::unique_ptr<Programs> programs);
    std::unique_ptr<Programs> programs_;
};

/// The mount point of the cgroup v2 hierarchy's own root among the mounts `mountinfo` lists (as
/// /proc/self/mountinfo words them), the first one `isHierarchyRoot` confirms; empty when none is. A
/// mount of a subtree, or of a cgroup namespace's root, is not it.
std::string cgroupHierarchyRoot(const std::string& mountinfo, const std::function<bool(const std::string&)>& isHierarchyRoot);
/// The same for this process's mounts, a mount confirmed by its root directory's inode number (1).
std::string cgroupHierarchyRoot();

/// This network namespace's cookie (as the kernel's programs see it); none when the kernel has none.
std::optional<std::uint64_t> currentNetworkNamespaceCookie();

}  // namespace harrowmet
