#include "Platform/NetworkExtension/FlowOwners.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace harrowmet {

ProcFlowOwners::ProcFlowOwners(std::string reason, std::string procRoot) : reason_(std::move(reason)), lookup_(std::move(procRoot)) {}

std::optional<std::uint64_t> ProcFlowOwners::socketOf(const PacketTuple& tuple, std::optional<std::uint32_t>) {
    const auto socket = lookup_.socketOf(tuple);
    if (!socket || socket->inode == 0) return std::nullopt;
    return socket->inode;
}

std::optional<SocketOwner> ProcFlowOwners::ownerOf(const PacketTuple&, std::optional<std::uint64_t> socket,
                                                   std::optional<std::uint32_t> uid) {
    // Without the sending socket there is no owner to find.
    if (!socket) return std::nullopt;
    // Any holder found may be only one of them when the socket was inherited or handed over: every
    // process is looked through, and only a sole holder is the owner.
    const auto holders = lookup_.holdersOfInode(*socket, uid.value_or(0), 2);
    if (holders.size() != 1) return std::nullopt;
    return holders.front();
}

std::string ProcFlowOwners::description() const {
    std::string text = "flow owners from sock_diag and /proc";
    if (!reason_.empty()) text += " (connect-time records unavailable: " + reason_ + ")";
    return text;
}

namespace {

/// What the reader thread's last socketOf found: the owner look-up that follows on the same thread
/// for a new flow takes it from here, so a flow costs one look-up.
struct LastLookup {
    const void* source = nullptr;
    PacketTuple tuple;
    std::optional<ConnectTimeOwners::Record> record;
    std::optional<SocketIdentity> socket;  // sock_diag's, when a live socket was found
    /// The record was left by a socket that closed, and a live socket of another process has the flow.
    bool eitherMaySend = false;
};
thread_local LastLookup lastLookup;

}  // namespace

ConnectTimeFlowOwners::ConnectTimeFlowOwners(std::unique_ptr<ConnectTimeOwners> records) : records_(std::move(records)) {}

namespace {

/// The same process: pid and start time, and the program it ran where both name it.
bool sameProcess(const SocketOwner& a, const SocketOwner& b) {
    return a.pid == b.pid && a.startTime == b.startTime && a.uid == b.uid &&
           (!a.execGeneration || !b.execGeneration || a.execGeneration == b.execGeneration);
}

}  // namespace

std::optional<ConnectTimeOwners::Record> ConnectTimeFlowOwners::recordOf(const PacketTuple& tuple,
                                                                          std::optional<std::uint32_t> uid) const {
    // Records are of flows leaving: an arriving flow's socket (a listener, a bound datagram socket) is
    // found by sock_diag and its owner by what the socket keeps.
    auto record = tuple.inbound ? std::nullopt : records_->find(tuple, uid);
    // Left by a socket closed long before: no packet of it waits any more.
    if (record && record->leftAtClose && record->leftLongAgo) record.reset();
    // A queued datagram: the programs named its socket as the packet filter queued it, exactly, however
    // many sockets share the flow's addresses and ports.
    if (!tuple.inbound && tuple.protocol != IPPROTO_TCP)
        if (auto sender = records_->findQueuedSender(tuple)) return sender;
    return record;
}

std::optional<std::uint64_t> ConnectTimeFlowOwners::socketOf(const PacketTuple& tuple, std::optional<std::uint32_t> uid) {
    auto record = recordOf(tuple, uid);
    if (record && record->ownerUnknown && !record->leftAtClose) {
        // The socket is named but its owner was not kept: read what the socket itself keeps, through
        // sock_diag, when that finds the very socket.
        const auto socket = fallback_.socketOf(tuple);
        if (socket && socket->inode != 0 && socket->cookie == record->socketCookie) {
            lastLookup = LastLookup{this, tuple, std::nullopt, socket};
            return socket->inode;
        }
    }
    if (record && !record->leftAtClose) {
        lastLookup = LastLookup{this, tuple, record, std::nullopt};
        return record->socketCookie | recordedSocket;
    }
    // A record a closed socket left holds only while no live socket has the flow; with one, either may
    // have sent the packet (ownerOf weighs both).
    const auto socket = fallback_.socketOf(tuple);
    if (record && socket && socket->inode != 0) {
        // The live socket counts only when it is the same process's: then either way the owner is the
        // same. Otherwise the flow is numbered as the closed socket (never answered by the live one's
        // verdict) and has no owner.
        const auto live = socket->cookie != 0 ? records_->findSocket(socket->cookie) : std::nullopt;
        if (!live || record->ownerUnknown || !sameProcess(live->owner, record->owner)) {
            lastLookup = LastLookup{this, tuple, record, std::nullopt, true};
            return record->socketCookie | recordedSocket;
        }
    }
    lastLookup = LastLookup{this, tuple, record, socket && socket->inode != 0 ? socket : std::nullopt};
    if (lastLookup.socket) return socket->inode;
    if (record) return record->socketCookie | recordedSocket;
    return std::nullopt;
}

std::optional<SocketOwner> ConnectTimeFlowOwners::ownerOf(const PacketTuple& tuple, std::optional<std::uint64_t> socket,
                                                          std::optional<std::uint32_t> uid) {
    if (!socket) return std::nullopt;
    const bool remembered = lastLookup.source == this && lastLookup.tuple == tuple;
    const auto record = remembered ? lastLookup.record : recordOf(tuple, uid);
    if (*socket & recordedSocket) {
        if (remembered && lastLookup.eitherMaySend) return std::nullopt;
        // The record must still be the socket's: another socket may have taken the tuple meanwhile.
        if (record && !record->ownerUnknown && (record->socketCookie | recordedSocket) == *socket) return record->owner;
        return std::nullopt;
    }
    auto owner = liveOwnerOf(tuple, *socket, uid, remembered);
    // A socket that closed on this flow moments ago may have sent the packet as well as the live one
    // (two sockets can share addresses and ports): unless both are the same process's, neither is for sure.
    if (owner && record && record->leftAtClose && (record->ownerUnknown || !sameProcess(*owner, record->owner))) return std::nullopt;
    return owner;
}

std::optional<SocketOwner> ConnectTimeFlowOwners::liveOwnerOf(const PacketTuple& tuple, std::uint64_t socket,
                                                              std::optional<std::uint32_t> uid, bool remembered) {
    auto identity = remembered && lastLookup.socket && lastLookup.socket->inode == socket ? lastLookup.socket : std::nullopt;
    if (!identity) {
        identity = fallback_.socketOf(tuple);
        if (identity && identity->inode != socket) identity.reset();
    }
    // The owner the live socket keeps, by the cookie sock_diag reported.
    if (identity && identity->cookie != 0)
        if (const auto record = records_->findSocket(identity->cookie)) return record->owner;
    const std::uint32_t socketUID = uid.value_or(identity ? identity->uid : 0);
    // Ping and raw sockets have no sock_diag (and a full table of live sockets has no entry): the owner
    // the socket keeps is read through a descriptor of it taken from a process that holds it (whichever:
    // the socket names its owner itself).
    int descriptor = -1;
    if (const auto holder = fallback_.ownerOfInode(socket, socketUID, &descriptor); holder && descriptor >= 0)
        if (const auto record = storedAt(holder->pid, descriptor, socket)) return record->owner;
    // A socket made before the programs ran keeps no owner. Its holder is the owner only when it is
    // the one process holding it; with more, none of them is for sure.
    const auto holders = fallback_.holdersOfInode(socket, socketUID, 2);
    if (holders.size() == 1) return holders.front();
    return std::nullopt;
}

std::optional<ConnectTimeOwners::Record> ConnectTimeFlowOwners::storedAt(pid_t pid, int descriptor, std::uint64_t inode) const {
    const int process = int(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return std::nullopt;
    const int copy = int(::syscall(SYS_pidfd_getfd, process, descriptor, 0));
    ::close(process);
    if (copy < 0) return std::nullopt;
    std::optional<ConnectTimeOwners::Record> record;
    // The number may hold another file by now: only the socket itself counts.
    struct stat info;
    if (::fstat(copy, &info) == 0 && S_ISSOCK(info.st_mode) && std::uint64_t(info.st_ino) == inode)
        record = records_->findSocketAt(copy);
    ::close(copy);
    return record;
}

std::optional<std::uint64_t> ConnectTimeFlowOwners::dnsReplyCopies() const { return records_->dnsReplyCopies(); }

DatagramSocketPrograms ConnectTimeFlowOwners::datagramSocketPrograms() const { return records_->datagramSocketPrograms(); }

void ConnectTimeFlowOwners::admit(const PacketTuple& tuple, std::uint64_t socket) {
    if (tuple.protocol == IPPROTO_TCP) return;  // one socket per TCP connection: nothing to tell apart
    if (socket & recordedSocket) {
        records_->admit(tuple, socket & ~recordedSocket);
        return;
    }
    // A socket sock_diag found: by the cookie it reported for the same look-up.
    if (lastLookup.source == this && lastLookup.tuple == tuple && lastLookup.socket && lastLookup.socket->inode == socket)
        records_->admit(tuple, lastLookup.socket->cookie);
}

std::string ConnectTimeFlowOwners::description() const {
    return "flow owners recorded at connect time (eBPF), DNS replies counted";
}

std::unique_ptr<FlowOwners> makeFlowOwners(FlowOwnerMethod method) {
    if (method == FlowOwnerMethod::proc) return std::make_unique<ProcFlowOwners>("turned off");
    auto opened = ConnectTimeOwners::open({});
    if (auto* why = std::get_if<std::string>(&opened)) return std::make_unique<ProcFlowOwners>(*why);
    return std::make_unique<ConnectTimeFlowOwners>(std::move(std::get<std::unique_ptr<ConnectTimeOwners>>(opened)));
}

}  // namespace harrowmet
