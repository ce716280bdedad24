#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/DNSAnswers.h"
#include "Platform/NetworkExtension/NetlinkRequest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace harrowmet {

namespace {

std::uint16_t port(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

namespace {

std::optional<PacketTuple> outgoingTuple(std::span<const std::uint8_t> packet) {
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
    if (!firstFragment) return tuple;
    const bool ported = tuple.protocol == IPPROTO_TCP || tuple.protocol == IPPROTO_UDP || tuple.protocol == IPPROTO_UDPLITE;
    if (ported && packet.size() >= transport + 4) {
        tuple.localPort = port(packet, transport);
        tuple.remotePort = port(packet, transport + 2);
    }
    // An echo request's identifier is the ping socket's own number, as a port is for the others.
    const bool echo = (tuple.protocol == IPPROTO_ICMP && tuple.family == AF_INET && packet.size() > transport && packet[transport] == 8) ||
                      (tuple.protocol == IPPROTO_ICMPV6 && tuple.family == AF_INET6 && packet.size() > transport && packet[transport] == 128);
    if (echo && packet.size() >= transport + 6) tuple.localPort = port(packet, transport + 4);
    return tuple;
}

}  // namespace

std::optional<PacketTuple> packetTuple(std::span<const std::uint8_t> packet, bool inbound) {
    auto tuple = outgoingTuple(packet);
    if (!tuple || !inbound) return tuple;
    std::swap(tuple->localAddress, tuple->remoteAddress);
    std::swap(tuple->localPort, tuple->remotePort);
    tuple->inbound = true;
    return tuple;
}

namespace {

/// The work a handler on this reader thread left for after its flow's verdict; null outside a handler.
thread_local std::vector<std::function<void()>>* pendingAfterVerdict = nullptr;

void runNow(std::function<void()>& work) {
    try {
        work();
    } catch (...) {
    }
}

/// Collects what the handler defers while it lives; runs it when it goes (after the verdict).
class AfterVerdict {
public:
    AfterVerdict() : outer_(std::exchange(pendingAfterVerdict, &work_)) {}
    ~AfterVerdict() { finish(); }
    AfterVerdict(const AfterVerdict&) = delete;
    AfterVerdict& operator=(const AfterVerdict&) = delete;
    /// Stops collecting and runs what was deferred.
    void finish() {
        if (pendingAfterVerdict != &work_) return;
        pendingAfterVerdict = outer_;
        for (auto& item : work_) runNow(item);
        work_.clear();
    }

private:
    std::vector<std::function<void()>> work_;
    std::vector<std::function<void()>>* outer_;
};

}  // namespace

void PacketQueue::afterVerdict(std::function<void()> work) {
    if (!work) return;
    if (pendingAfterVerdict) {
        pendingAfterVerdict->push_back(std::move(work));
        return;
    }
    runNow(work);
}

std::size_t PacketQueue::TupleHash::operator()(const PacketTuple& t) const {
    std::size_t hash = std::size_t(t.family) * 131 + std::size_t(t.protocol);
    for (auto byte : t.localAddress) hash = hash * 31 + byte;
    for (auto byte : t.remoteAddress) hash = hash * 31 + byte;
    return hash * 65599 + (std::size_t(t.localPort) << 16 | t.remotePort);
}

namespace {

/// One queue bound on a socket of its own; the raw fd and port id, or what failed.
std::variant<std::pair<int, std::uint32_t>, std::string> bindQueue(std::uint16_t queueNumber, const PacketQueue::Options& options) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket) return std::string("cannot open a netfilter socket: ") + std::strerror(errno);
    const auto fail = [&](const std::string& what) -> std::string {
        std::string message = what + " " + std::to_string(queueNumber) + ": " + std::strerror(errno);
        mnl_socket_close(socket);
        return message;
    };
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return fail("cannot bind the netfilter socket for queue");
    // Room for a burst: packets the reader has not taken yet wait here (as root, beyond rmem_max).
    const int size = options.receiveBufferBytes;
    if (::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    char buffer[8192];
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queueNumber);
    nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
    if (!sendAndAck(socket, message)) return fail("cannot bind the packet queue");
    message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queueNumber);
    // The headers are all the filter reads.
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 128);
    mnl_attr_put_u32(message, NFQA_CFG_QUEUE_MAXLEN, htonl(options.maximumQueueLength));
    // A full queue drops new packets (their senders retry), never lets them pass unjudged: fail-open
    // stays off, set explicitly. The socket's uid comes along for free.
    mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_UID_GID));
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
    return std::pair{fd, portId};
}

}  // namespace

std::variant<std::unique_ptr<PacketQueue>, std::string> PacketQueue::open(Options options) {
    if (options.queueCount == 0 || options.queueCount > (1u << laneBits) ||
        std::uint32_t(options.queueNumber) + options.queueCount - 1 > 0xffff)
        return std::string("bad queue numbers");
    auto queue = std::unique_ptr<PacketQueue>(new PacketQueue(options));
    for (std::uint16_t i = 0; i < options.queueCount; ++i) {
        auto bound = bindQueue(std::uint16_t(options.queueNumber + i), options);
        if (auto* error = std::get_if<std::string>(&bound)) return *error;
        auto lane = std::make_unique<Lane>();
        lane->socket = std::get<0>(std::get<std::pair<int, std::uint32_t>>(bound));
        lane->portId = std::get<1>(std::get<std::pair<int, std::uint32_t>>(bound));
        lane->queueNumber = std::uint16_t(options.queueNumber + i);
        lane->index = i;
        queue->lanes_.push_back(std::move(lane));
    }
    return queue;
}

PacketQueue::PacketQueue(Options options) : options_(std::move(options)) {}

PacketQueue::Lane::~Lane() {
    if (socket >= 0) ::close(socket);
}

PacketQueue::~PacketQueue() {
    stop();
    // Held packets pass rather than being dropped when the socket closes: a pause means allow.
    for (auto& lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        for (auto& [tuple, entry] : lane->entries)
            for (auto id : entry.heldPackets) sendVerdict(*lane, id, true);
    }
}

void PacketQueue::start(Handler handler) { start(std::move(handler), {}, {}); }

void PacketQueue::start(Handler handler, AddressHandler byAddress, SettledHandler settled) {
    if (running_.exchange(true)) return;
    handler_ = std::move(handler);
    byAddress_ = std::move(byAddress);
    settled_ = std::move(settled);
    for (auto& lane : lanes_) lane->reader = std::thread([this, at = lane.get()] { readLoop(*at); });
}

void PacketQueue::stop() {
    if (!running_.exchange(false)) return;
    for (auto& lane : lanes_) wakeReader(*lane);
    for (auto& lane : lanes_)
        if (lane->reader.joinable()) lane->reader.join();
}

void PacketQueue::wakeReader(const Lane& lane) const {
    // An empty message to the queue's own socket, which its reader skips (the sender needs
    // CAP_NET_ADMIN, which reading a queue takes anyway).
    const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (sender < 0) return;
    nlmsghdr message{};
    message.nlmsg_len = sizeof message;
    message.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl reader{};
    reader.nl_family = AF_NETLINK;
    reader.nl_pid = lane.portId;
    (void)::sendto(sender, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&reader), sizeof reader);
    ::close(sender);
}

void PacketQueue::readLoop(Lane& lane) {
    std::vector<char> buffer(0xffff + 8192);
    while (running_) {
        const ssize_t n = ::recv(lane.socket, buffer.data(), buffer.size(), 0);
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
            int after = remaining;
            // Arriving for a local socket (the input hook), or leaving one.
            const bool inbound = header->hook == NF_INET_LOCAL_IN;
            handlePacket(lane, packetId, payload, inbound, uid, mnl_nlmsg_ok(mnl_nlmsg_next(message, &after), after));
        }
    }
}

void PacketQueue::handlePacket(Lane& lane, std::uint32_t packetId, std::span<const std::uint8_t> payload, bool inbound,
                               std::optional<std::uint32_t> uid, bool busy) {
    const auto tuple = packetTuple(payload, inbound);
    if (!tuple) {
        sendVerdict(lane, packetId, true);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    QueuedFlow flow{0, *tuple, uid, std::nullopt, packetId, std::nullopt};
    // A query to the machine's own resolver is decided as a lookup of the name it asks for: the resolver
    // carries it out as its own, so this is where the sender can still be told.
    const bool loopback = tuple->family == AF_INET ? tuple->remoteAddress[0] == 127
                                                   : std::all_of(tuple->remoteAddress.begin(), tuple->remoteAddress.begin() + 15,
                                                                 [](std::uint8_t b) { return b == 0; }) && tuple->remoteAddress[15] == 1;
    if (!tuple->inbound && loopback && tuple->remotePort == 53 && tuple->protocol == IPPROTO_UDP)
        if (const auto datagram = dnsDatagram(payload))
            if (const auto question = dnsQuestion(datagram->message); question && !question->isResponse && !question->name.empty())
                flow.dnsQuestion = question->name;
    if (byAddress_ && settleByAddress(lane, packetId, flow, now, busy)) return;
    if (options_.socketOf) {
        try {
            flow.socket = options_.socketOf(*tuple, flow.uid);
        } catch (...) {
            flow.socket.reset();
        }
    }
    {
        std::lock_guard lock(lane.mutex);
        if (auto found = lane.entries.find(*tuple); found != lane.entries.end()) {
            Entry& entry = found->second;
            // The same flow only: the same socket, with its verdict still kept or still being decided.
            if (flow.socket && entry.socket == flow.socket && (!entry.accepted || entry.expiry > now)) {
                if (!entry.accepted) {
                    entry.heldPackets.push_back(packetId);  // a retransmission waits with its flow
                    return;
                }
                // Verdicts go out under the lock so a resume cannot overtake this one (cheap: one sendto).
                sendVerdict(lane, packetId, *entry.accepted);
                return;
            }
            // Another connection on these addresses and ports: the old flow is over. Packets it still
            // holds belong to a socket that is gone; they are refused, not passed unjudged.
            for (auto id : entry.heldPackets) sendVerdict(lane, id, false);
            lane.byIdentifier.erase(entry.identifier);
            lane.entries.erase(found);
        }
        if (lane.entries.size() >= options_.cacheCapacity) sweepLocked(lane, now);
        flow.identifier = (lane.nextSerial++ << laneBits) | lane.index;
        if (lane.entries.size() < options_.cacheCapacity) {
            lane.entries.emplace(*tuple, Entry{flow.identifier, flow.socket, std::nullopt, {packetId}, now, false});
            lane.byIdentifier.emplace(flow.identifier, *tuple);
        }
    }
    // What the handler leaves for later runs once the verdict is out (when this goes).
    AfterVerdict deferred;
    PacketVerdict verdict = PacketVerdict::accept;
    try {
        if (handler_) verdict = handler_(flow);
    } catch (...) {
        verdict = PacketVerdict::accept;
    }
    std::lock_guard lock(lane.mutex);
    auto tupleFound = lane.byIdentifier.find(flow.identifier);
    if (tupleFound == lane.byIdentifier.end()) {
        // Uncached (the table was full): cannot be held, answered now.
        sendVerdict(lane, packetId, verdict != PacketVerdict::refuse);
        return;
    }
    if (verdict == PacketVerdict::hold) return;
    auto& entry = lane.entries.at(tupleFound->second);
    if (entry.accepted) return;  // resumed while the handler ran: already answered
    entry.expiry = now + options_.verdictLifetime;
    settleLocked(lane, entry, verdict == PacketVerdict::accept);
}

bool PacketQueue::settleByAddress(Lane& lane, std::uint32_t packetId, QueuedFlow& flow,
                                  std::chrono::steady_clock::time_point now, bool busy) {
    bool again = false;
    {
        std::lock_guard lock(lane.mutex);
        if (auto found = lane.entries.find(flow.tuple); found != lane.entries.end()) {
            // A flow decided with its socket (or still held) is left to the full path, as is one whose
            // verdict has run out.
            if (!found->second.byAddress || found->second.expiry <= now) return false;
            flow.identifier = found->second.identifier;
            again = true;
        }
    }
    std::optional<PacketVerdict> verdict;
    try {
        verdict = byAddress_(flow);
    } catch (...) {
        verdict.reset();
    }
    // Not settled (any more): the full path decides, and replaces a verdict kept for these addresses.
    if (!verdict || *verdict == PacketVerdict::hold) return false;
    const bool accept = *verdict == PacketVerdict::accept;
    {
        std::lock_guard lock(lane.mutex);
        if (!again) {
            if (lane.entries.size() >= options_.cacheCapacity) sweepLocked(lane, now);
            flow.identifier = (lane.nextSerial++ << laneBits) | lane.index;
            if (lane.entries.size() < options_.cacheCapacity && !lane.entries.contains(flow.tuple)) {
                lane.entries.emplace(flow.tuple, Entry{flow.identifier, std::nullopt, accept, {}, now + options_.verdictLifetime, true});
                lane.earliestExpiry = std::min(lane.earliestExpiry, now + options_.verdictLifetime);
                lane.byIdentifier.emplace(flow.identifier, flow.tuple);
            }
        }
        sendVerdict(lane, packetId, accept);
    }
    if (!again && settled_) {
        try {
            settled_(flow, *verdict, busy);
        } catch (...) {
        }
    }
    return true;
}

void PacketQueue::settleLocked(Lane& lane, Entry& entry, bool accept) {
    entry.accepted = accept;
    lane.earliestExpiry = std::min(lane.earliestExpiry, entry.expiry);
    for (auto id : entry.heldPackets) sendVerdict(lane, id, accept);
    entry.heldPackets.clear();
}

void PacketQueue::resume(std::uint64_t identifier, bool accept) {
    const std::size_t index = identifier & ((1u << laneBits) - 1);
    if (index >= lanes_.size()) return;
    Lane& lane = *lanes_[index];
    std::lock_guard lock(lane.mutex);
    auto tupleFound = lane.byIdentifier.find(identifier);
    if (tupleFound == lane.byIdentifier.end()) return;
    auto& entry = lane.entries.at(tupleFound->second);
    if (entry.accepted) return;
    entry.expiry = std::chrono::steady_clock::now() + options_.verdictLifetime;
    settleLocked(lane, entry, accept);
}

std::size_t PacketQueue::heldPacketCount() const {
    std::size_t count = 0;
    for (const auto& lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        for (const auto& [tuple, entry] : lane->entries) count += entry.heldPackets.size();
    }
    return count;
}

std::uint64_t PacketQueue::sweepCount() const {
    std::uint64_t count = 0;
    for (const auto& lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        count += lane->sweeps;
    }
    return count;
}

void PacketQueue::sweepLocked(Lane& lane, std::chrono::steady_clock::time_point now) {
    // Runs for every new flow while the table is full, on the reader every new connection waits for:
    // with nothing run out yet (busy queues, or a table of flows still being decided) it costs nothing.
    if (now < lane.earliestExpiry) return;
    ++lane.sweeps;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = lane.entries.begin(); it != lane.entries.end();) {
        if (it->second.accepted && it->second.expiry <= now) {
            lane.byIdentifier.erase(it->second.identifier);
            it = lane.entries.erase(it);
        } else {
            if (it->second.accepted) earliest = std::min(earliest, it->second.expiry);
            ++it;
        }
    }
    lane.earliestExpiry = earliest;
}

void PacketQueue::sendVerdict(Lane& lane, std::uint32_t packetId, bool accept) {
    char buffer[8192];
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, lane.queueNumber);
    nfq_nlmsg_verdict_put(message, int(packetId), NF_ACCEPT);
    // A refused packet passes on marked; the rules' later chain answers it with a reset or unreachable.
    if (!accept) nfq_nlmsg_verdict_put_mark(message, options_.refuseMark);
    std::lock_guard lock(lane.sendMutex);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    (void)::sendto(lane.socket, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

}  // namespace harrowmet
