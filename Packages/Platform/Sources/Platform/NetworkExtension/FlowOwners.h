#pragma once

// Who sent a queued flow, as the packet queue's reader asks it: first the sending socket (it keys the
// verdict cache, asked for every queued packet), then, for a new flow, the owning process. Two ways
// behind one interface, chosen once at start: the records the kernel's programs took when the socket
// connected (exact, one map look-up), or sock_diag and a /proc search (where those cannot load).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/NetworkExtension/ConnectTimeOwners.h"
#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace harrowmet {

class FlowOwners {
public:
    virtual ~FlowOwners() = default;
    /// The socket the tuple's packet was sent from (by a socket of `uid`, as the queue reports it), as a
    /// number that stays the same for its packets; none when it is not found. Any thread.
    virtual std::optional<std::uint64_t> socketOf(const PacketTuple& tuple, std::optional<std::uint32_t> uid = std::nullopt) = 0;
    /// The process that owns the new flow whose socket socketOf gave (`uid`: the socket's, as the queue
    /// reports it). Any thread.
    virtual std::optional<SocketOwner> ownerOf(const PacketTuple& tuple, std::optional<std::uint64_t> socket,
                                               std::optional<std::uint32_t> uid) = 0;
    /// How many DNS reply copies have arrived for the log so far, when that is known without a system
    /// call; none otherwise (the log is then read for every new flow).
    virtual std::optional<std::uint64_t> dnsReplyCopies() const { return std::nullopt; }
    /// For the log: which way owners are found.
    virtual std::string description() const = 0;
    /// The programs that tell the sockets of a datagram flow apart, for the packet filter's rules; none
    /// loaded where owners are found through /proc.
    virtual DatagramSocketPrograms datagramSocketPrograms() const { return {}; }
    /// The new flow socketOf gave `socket` for was let through: that socket's later packets on it pass
    /// as established (any other socket's are decided for it). Any thread.
    virtual void admit(const PacketTuple&, std::uint64_t /*socket*/) {}
};

/// sock_diag for the socket, the holder of its inode among the processes in /proc for the owner. Nothing
/// says which of several holders sent (a socket inherited or handed over): with more than one the flow
/// has no owner, and is judged as one whose owner cannot be found, never as any one holder's.
class ProcFlowOwners final : public FlowOwners {
public:
    /// `reason`: why the connect-time records are not used, for the log.
    explicit ProcFlowOwners(std::string reason = {}, std::string procRoot = "/proc");
    std::optional<std::uint64_t> socketOf(const PacketTuple& tuple, std::optional<std::uint32_t> uid = std::nullopt) override;
    std::optional<SocketOwner> ownerOf(const PacketTuple& tuple, std::optional<std::uint64_t> socket,
                                       std::optional<std::uint32_t> uid) override;
    std::string description() const override;

private:
    std::string reason_;
    SocketOwnerLookup lookup_;
};

/// The records taken at connect time. A flow without one is found through sock_diag, with the owner its
/// socket keeps; ping and raw sockets (no sock_diag) through a descriptor of the socket taken from a
/// process that holds it. A socket that keeps no owner (made before the programs ran) is owned by its
/// one holder; with several holders, or none, the flow has no owner (it is then judged as one whose
/// owner cannot be found, never as the newest holder's).
class ConnectTimeFlowOwners final : public FlowOwners {
public:
    explicit ConnectTimeFlowOwners(std::unique_ptr<ConnectTimeOwners> records);
    std::optional<std::uint64_t> socketOf(const PacketTuple& tuple, std::optional<std::uint32_t> uid = std::nullopt) override;
    std::optional<SocketOwner> ownerOf(const PacketTuple& tuple, std::optional<std::uint64_t> socket,
                                       std::optional<std::uint32_t> uid) override;
    std::optional<std::uint64_t> dnsReplyCopies() const override;
    std::string description() const override;
    DatagramSocketPrograms datagramSocketPrograms() const override;
    void admit(const PacketTuple& tuple, std::uint64_t socket) override;

    /// Socket numbers from a record carry this bit, so they never equal an inode from sock_diag.
    static constexpr std::uint64_t recordedSocket = std::uint64_t(1) << 63;

private:
    /// The flow's record, but for one a socket left as it closed long ago.
    std::optional<ConnectTimeOwners::Record> recordOf(const PacketTuple& tuple, std::optional<std::uint32_t> uid) const;
    /// The owner of the live socket `socket` (an inode sock_diag found for the tuple).
    std::optional<SocketOwner> liveOwnerOf(const PacketTuple& tuple, std::uint64_t socket, std::optional<std::uint32_t> uid,
                                           bool remembered);
    /// The owner the socket `inode`, open at `descriptor` in process `pid`, keeps.
    std::optional<ConnectTimeOwners::Record> storedAt(pid_t pid, int descriptor, std::uint64_t inode) const;

    std::unique_ptr<ConnectTimeOwners> records_;
    SocketOwnerLookup fallback_;
};

enum class FlowOwnerMethod {
    /// The connect-time records where they load, else the /proc way.
    automatic,
    /// The /proc way only.
    proc,
};

/// The way to find owners, chosen now; its description names which and, for the fallback, why.
std::unique_ptr<FlowOwners> makeFlowOwners(FlowOwnerMethod method);

}  // namespace harrowmet
