#pragma once

// The owners of flows as the kernel saw them connect: eBPF programs record, for each new outbound
// flow, the task that connected its socket (TCP) or sent its first datagram (unconnected UDP), with
// the task's process id, start time, exec generation and uid, in LRU maps the service reads with one
// look-up per flow: one share for the system accounts, one for each user seen lately, one for users
// beyond those, chosen by the socket's uid, so that one user's flood of records pushes out only their
// own (or, past the shares there are, those of other users without a share). Every socket also keeps its owner with itself (socket-local storage: made, connected,
// last unconnected send), read through a descriptor of the socket, and in a table of live sockets by
// cookie (entries go only with their socket; when it is full new sockets are left out, never others'
// pushed out); no flood of other sockets can push an owner out. A connected datagram socket that closes
// has its flow's conntrack entry forgotten, so that another socket sending on the same addresses and
// ports is queued and decided for itself rather than passed as the closed one's established flow. A
// datagram socket that closes leaves its connected flow's record. A conntrack entry answers for
// addresses and ports, not for a socket: socket-filter programs the packet filter runs let the socket of
// each datagram flow that passed through on it, queue an established datagram from any other socket, and
// name the socket of every datagram they queue, so the service never takes two sockets sharing a flow's
// addresses and ports (SO_REUSEADDR, a port taken again) for each other. TCP records also
// come through a ring in shared memory, copied here as each flow is looked up, so a TCP flow's owner
// costs no system call; when the ring overflowed the copies are dropped and the map answers. The owner is
// exact: a socket later handed to another process stays with the one that connected it. Needs root,
// kernel BTF and cgroup v2 socket hooks (socket operations, connect, send, ingress); open() says why
// not otherwise. The programs are attached to the root of the cgroup v2 hierarchy and go with this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace harrowmet {

/// Descriptors of the programs that tell the sockets of one datagram flow apart, for the packet filter's
/// rules; -1 where they are not loaded.
struct DatagramSocketPrograms {
    /// Lets the sending socket through on its flow (run on new flows that passed their decision).
    int admit = -1;
    /// Matches a packet whose socket was not let through on its established flow (to queue it), naming
    /// the socket for the service.
    int foreign = -1;
    /// Names the socket of a new flow's datagram as it is queued; matches nothing.
    int sender = -1;
};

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
        /// Left at close longer ago than any packet of the socket waits to be decided (leftRecordLifetime):
        /// it no longer says who sent on the flow.
        bool leftLongAgo = false;
        /// Names the socket that sent, whose owner was not kept: `owner` is nobody.
        bool ownerUnknown = false;
        /// When it was left at close or the foreign send seen (CLOCK_MONOTONIC ns); 0 for others.
        std::uint64_t recordedAtNanoseconds = 0;
        friend bool operator==(const Record&, const Record&) = default;
    };
    static constexpr std::chrono::seconds leftRecordLifetime{10};
    struct Options {
        /// Flows in other network namespaces are not recorded; none: this process's namespace.
        std::optional<std::uint64_t> networkNamespaceCookie;
        /// Bytes of the ring of TCP records (a power of two, at least a page); none: the programs' own.
        std::optional<std::uint32_t> ringBytes;
        /// Sockets of lower uids are the system accounts': their records are kept apart from users'.
        std::uint32_t firstUserUID = 1000;
    };

    /// Loads and attaches the programs, then checks them on a connection of its own (its record must
    /// name this process with its /proc start time); what failed otherwise.
    static std::variant<std::unique_ptr<ConnectTimeOwners>, std::string> open(Options options);
    ~ConnectTimeOwners();
    ConnectTimeOwners(const ConnectTimeOwners&) = delete;
    ConnectTimeOwners& operator=(const ConnectTimeOwners&) = delete;

    /// The record of the flow whose first packet has this tuple, sent from a socket of `uid` (as the
    /// queue reports it): one map look-up in that user's share, and for datagrams sent without a fixed
    /// source address a second one with the local address left out. Without the uid every share is
    /// looked in. Any thread.
    std::optional<Record> find(const PacketTuple& tuple, std::optional<std::uint32_t> uid = std::nullopt) const;
    /// find() from the map alone, never from the copies of the ring (to compare the two).
    std::optional<Record> findInMap(const PacketTuple& tuple, std::optional<std::uint32_t> uid = std::nullopt) const;
    /// Which share the records of `uid`'s sockets are in now: 0 for system accounts, the last one for
    /// users without a share of their own. None when the programs are not built in.
    std::optional<std::uint32_t> shareOf(std::uint32_t uid) const;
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

    /// The socket-filter programs the packet filter runs on datagrams leaving (see DatagramSocketPrograms).
    DatagramSocketPrograms datagramSocketPrograms() const;
    /// The socket whose datagram on this flow the packet filter queued last (within leftRecordLifetime),
    /// as the programs named it while queueing. Any thread.
    std::optional<Record> findQueuedSender(const PacketTuple& tuple) const;
    /// Lets the socket with this cookie through on the datagram flow whose packet has this tuple (as it
    /// leaves): its later packets on it pass as established. Any thread.
    void admit(const PacketTuple& tuple, std::uint64_t socketCookie) const;
    /// Whether that socket was let through on that flow.
    bool admitted(const PacketTuple& tuple, std::uint64_t socketCookie) const;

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
