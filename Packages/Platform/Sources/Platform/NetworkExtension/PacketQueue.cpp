#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/NetlinkRequest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace harrowmet {

namespace {

std::uint16_t port(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::optional<PacketTuple> packetTuple(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    PacketTuple tuple;
    std::size_t transport = 0;
    bool firstFragment = true;
    if ((packet[0] >> 4) == 4) {
        if (packet.size() < 20) return std::nullopt;
        tuple.family = AF_INET;
        tuple.protocol = packet[9];
        std::memcpy(tuple.localAddress.data(), packet.data() + 12, 4);
        std::memcpy(tuple.remoteAddress.data(), packet.data() + 16, 4);
        transport = std::size_t(packet[0] & 0x0f) * 4;
        firstFragment = ((packet[6] & 0x1f) == 0 && packet[7] == 0);
    } else if ((packet[0] >> 4) == 6) {
        if (packet.size() < 40) return std::nullopt;
        tuple.family = AF_INET6;
        tuple.protocol = packet[6];
        std::memcpy(tuple.localAddress.data(), packet.data() + 8, 16);
        std::memcpy(tuple.remoteAddress.data(), packet.data() + 24, 16);
        transport = 40;
    } else {
        return std::nullopt;
    }
    if ((tuple.protocol == IPPROTO_TCP || tuple.protocol == IPPROTO_UDP) && firstFragment && packet.size() >= transport + 4) {
        tuple.localPort = port(packet, transport);
        tuple.remotePort = port(packet, transport + 2);
    }
    return tuple;
}

std::size_t PacketQueue::TupleHash::operator()(const PacketTuple& t) const {
    std::size_t hash = std::size_t(t.family) * 131 + std::size_t(t.protocol);
    for (auto byte : t.localAddress) hash = hash * 31 + byte;
    for (auto byte : t.remoteAddress) hash = hash * 31 + byte;
    return hash * 65599 + (std::size_t(t.localPort) << 16 | t.remotePort);
}

std::variant<std::unique_ptr<PacketQueue>, std::string> PacketQueue::open(Options options) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket) return std::string("cannot open a netfilter socket: ") + std::strerror(errno);
    const auto fail = [&](const char* what) -> std::string {
        std::string message = std::string(what) + ": " + std::strerror(errno);
        mnl_socket_close(socket);
        return message;
    };
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return fail("cannot bind the netfilter socket");

    char buffer[8192];
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options.queueNumber);
    nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
    if (!sendAndAck(socket, message)) return fail("cannot bind the packet queue");
    message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options.queueNumber);
    // The headers are all the filter reads.
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 128);
    // A full queue lets packets pass rather than stall the machine's traffic; the uid comes for free.
    mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID));
    mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID));
    if (!sendAndAck(socket, message)) return fail("cannot configure the packet queue");
    int on = 1;
    mnl_socket_setsockopt(socket, NETLINK_NO_ENOBUFS, &on, sizeof on);

    // The reader waits in recv() itself, not in a poll() before it: one call less per packet. stop()
    // wakes it with a message of its own; the time-out only bounds a wake that could not be sent.
    const timeval timeout{1, 0};
    ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The raw fd is kept; mnl's wrapper only holds it and the address.
    const int fd = ::dup(mnl_socket_get_fd(socket));
    const std::uint32_t portId = mnl_socket_get_portid(socket);
    mnl_socket_close(socket);
    if (fd < 0) return std::string("cannot keep the netfilter socket");
    auto queue = std::unique_ptr<PacketQueue>(new PacketQueue(fd, options));
    queue->portId_ = portId;
    return queue;
}

PacketQueue::PacketQueue(int socketFd, Options options) : socket_(socketFd), options_(options) {}

PacketQueue::~PacketQueue() {
    stop();
    // Held packets pass rather than being dropped when the socket closes: a pause means allow.
    std::vector<std::uint32_t> held;
    {
        std::lock_guard lock(mutex_);
        for (auto& [tuple, entry] : entries_)
            held.insert(held.end(), entry.heldPackets.begin(), entry.heldPackets.end());
    }
    for (auto id : held) sendVerdict(id, true);
    ::close(socket_);
}

void PacketQueue::start(Handler handler) {
    if (running_.exchange(true)) return;
    handler_ = std::move(handler);
    reader_ = std::thread([this] { readLoop(); });
}

void PacketQueue::stop() {
    if (!running_.exchange(false)) return;
    wakeReader();
    if (reader_.joinable()) reader_.join();
}

void PacketQueue::wakeReader() const {
    // An empty message to the queue's own socket, which its reader skips (the sender needs
    // CAP_NET_ADMIN, which reading a queue takes anyway).
    const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (sender < 0) return;
    nlmsghdr message{};
    message.nlmsg_len = sizeof message;
    message.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl reader{};
    reader.nl_family = AF_NETLINK;
    reader.nl_pid = portId_;
    (void)::sendto(sender, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&reader), sizeof reader);
    ::close(sender);
}

void PacketQueue::readLoop() {
    std::vector<char> buffer(0xffff + 8192);
    while (running_) {
        const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !running_) continue;
        int remaining = int(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(message, remaining);
             message = mnl_nlmsg_next(message, &remaining)) {
            if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
            nlattr* attributes[NFQA_MAX + 1] = {};
            if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
            const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
            const std::uint32_t packetId = ntohl(header->packet_id);
            std::span<const std::uint8_t> payload;
            if (attributes[NFQA_PAYLOAD])
                payload = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                           mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
            std::optional<std::uint32_t> uid;
            if (attributes[NFQA_UID]) uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
            handlePacket(packetId, payload, uid);
        }
    }
}

void PacketQueue::handlePacket(std::uint32_t packetId, std::span<const std::uint8_t> payload, std::optional<std::uint32_t> uid) {
    const auto tuple = packetTuple(payload);
    if (!tuple) {
        sendVerdict(packetId, true);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    QueuedFlow flow{0, *tuple, uid};
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(*tuple); found != entries_.end() && (!found->second.accepted || found->second.expiry > now)) {
            if (!found->second.accepted) {
                found->second.heldPackets.push_back(packetId);  // a retransmission waits with its flow
                return;
            }
            const bool accept = *found->second.accepted;
            // Verdicts go out under the lock so a resume cannot overtake this one (cheap: one sendto).
            sendVerdict(packetId, accept);
            return;
        }
        if (entries_.size() >= options_.cacheCapacity) sweepLocked(now);
        flow.identifier = nextIdentifier_++;
        if (entries_.size() < options_.cacheCapacity) {
            if (auto old = entries_.find(*tuple); old != entries_.end()) {
                byIdentifier_.erase(old->second.identifier);
                entries_.erase(old);
            }
            entries_.emplace(*tuple, Entry{flow.identifier, std::nullopt, {packetId}, now});
            byIdentifier_.emplace(flow.identifier, *tuple);
        }
    }
    PacketVerdict verdict = PacketVerdict::accept;
    try {
        if (handler_) verdict = handler_(flow);
    } catch (...) {
        verdict = PacketVerdict::accept;
    }
    if (verdict == PacketVerdict::hold) {
        std::lock_guard lock(mutex_);
        if (!byIdentifier_.count(flow.identifier)) sendVerdict(packetId, true);  // uncached: cannot hold it
        return;
    }
    const bool accept = verdict == PacketVerdict::accept;
    std::lock_guard lock(mutex_);
    auto tupleFound = byIdentifier_.find(flow.identifier);
    if (tupleFound == byIdentifier_.end()) {
        sendVerdict(packetId, accept);
        return;
    }
    auto& entry = entries_.at(tupleFound->second);
    if (entry.accepted) return;  // resumed while the handler ran: already answered
    entry.accepted = accept;
    entry.expiry = now + options_.verdictLifetime;
    for (auto id : entry.heldPackets) sendVerdict(id, accept);
    entry.heldPackets.clear();
}

void PacketQueue::resume(std::uint64_t identifier, bool accept) {
    std::lock_guard lock(mutex_);
    auto tupleFound = byIdentifier_.find(identifier);
    if (tupleFound == byIdentifier_.end()) return;
    auto& entry = entries_.at(tupleFound->second);
    if (entry.accepted) return;
    entry.accepted = accept;
    entry.expiry = std::chrono::steady_clock::now() + options_.verdictLifetime;
    for (auto id : entry.heldPackets) sendVerdict(id, accept);
    entry.heldPackets.clear();
}

std::size_t PacketQueue::heldPacketCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [tuple, entry] : entries_) count += entry.heldPackets.size();
    return count;
}

void PacketQueue::sweepLocked(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.accepted && it->second.expiry <= now) {
            byIdentifier_.erase(it->second.identifier);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void PacketQueue::sendVerdict(std::uint32_t packetId, bool accept) {
    char buffer[8192];
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, options_.queueNumber);
    nfq_nlmsg_verdict_put(message, int(packetId), NF_ACCEPT);
    // A refused packet passes on marked; the rules' later chain answers it with a reset or unreachable.
    if (!accept) nfq_nlmsg_verdict_put_mark(message, options_.refuseMark);
    std::lock_guard lock(sendMutex_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    (void)::sendto(socket_, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

}  // namespace harrowmet
