#include "Platform/NetworkExtension/FlowOwners.h"

namespace harrowmet {

ProcFlowOwners::ProcFlowOwners(std::string reason) : reason_(std::move(reason)) {}

std::optional<std::uint64_t> ProcFlowOwners::socketOf(const PacketTuple& tuple) {
    const auto socket = lookup_.socketOf(tuple);
    if (!socket || socket->inode == 0) return std::nullopt;
    return socket->inode;
}

std::optional<SocketOwner> ProcFlowOwners::ownerOf(const PacketTuple&, std::optional<std::uint64_t> socket,
                                                   std::optional<std::uint32_t> uid) {
    // Without the sending socket there is no owner to find.
    if (!socket) return std::nullopt;
    return lookup_.ownerOfInode(*socket, uid.value_or(0));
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
    std::optional<SocketIdentity> socket;  // sock_diag's, when there was no record
};
thread_local LastLookup lastLookup;

}  // namespace

ConnectTimeFlowOwners::ConnectTimeFlowOwners(std::unique_ptr<ConnectTimeOwners> records) : records_(std::move(records)) {}

std::optional<std::uint64_t> ConnectTimeFlowOwners::socketOf(const PacketTuple& tuple) {
    auto record = records_->find(tuple);
    if (record) {
        lastLookup = LastLookup{this, tuple, record, std::nullopt};
        return record->socketCookie | recordedSocket;
    }
    const auto socket = fallback_.socketOf(tuple);
    lastLookup = LastLookup{this, tuple, std::nullopt, socket};
    if (!socket || socket->inode == 0) return std::nullopt;
    return socket->inode;
}

std::optional<SocketOwner> ConnectTimeFlowOwners::ownerOf(const PacketTuple& tuple, std::optional<std::uint64_t> socket,
                                                          std::optional<std::uint32_t> uid) {
    if (!socket) return std::nullopt;
    const bool remembered = lastLookup.source == this && lastLookup.tuple == tuple;
    if (*socket & recordedSocket) {
        const auto record = remembered ? lastLookup.record : records_->find(tuple);
        // The record must still be the socket's: another socket may have taken the tuple meanwhile.
        if (record && (record->socketCookie | recordedSocket) == *socket) return record->owner;
        return std::nullopt;
    }
    // A socket that connected while the programs ran (a connected datagram socket) has its owner
    // recorded by cookie.
    const auto identity = remembered && lastLookup.socket && lastLookup.socket->inode == *socket ? lastLookup.socket : std::nullopt;
    if (identity && identity->cookie != 0)
        if (const auto record = records_->findSocket(identity->cookie)) return record->owner;
    return fallback_.ownerOfInode(*socket, uid.value_or(identity ? identity->uid : 0));
}

std::optional<std::uint64_t> ConnectTimeFlowOwners::dnsReplyCopies() const { return records_->dnsReplyCopies(); }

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
