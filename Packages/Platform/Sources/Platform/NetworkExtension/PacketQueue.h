#pragma once

// The NFQUEUE reader: the first packet of each new outbound flow waits here for a verdict. Several
// queues (the rules spread flows over them) each have a reader thread of their own. A full queue drops
// packets, never passes them. A verdict is kept for its flow only: by 5-tuple and the sending socket, so
// retransmissions of a flow already decided get the same answer at once and those of a held flow wait
// with it, while a new connection that reuses the addresses and ports is always decided anew.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace harrowmet {

/// The addresses and ports of a packet as it leaves this machine, or (`inbound`) as it arrives for a
/// local socket: local is then its destination. An ICMP echo request's identifier stands as its local
/// port (a ping socket's number); protocols without ports have none.
struct PacketTuple {
    int family = 0;    // AF_INET or AF_INET6
    int protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, ...
    std::array<std::uint8_t, 16> localAddress{};
    std::array<std::uint8_t, 16> remoteAddress{};  // the first 4 bytes for IPv4
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    /// A new flow from a remote end to a local (listening or bound) socket.
    bool inbound = false;

    std::size_t addressLength() const { return family == AF_INET ? 4 : 16; }
    friend bool operator==(const PacketTuple&, const PacketTuple&) = default;
};

/// The tuple of an outgoing (or, `inbound`, an arriving) IPv4 or IPv6 packet; none when the header is
/// cut short.
std::optional<PacketTuple> packetTuple(std::span<const std::uint8_t> packet, bool inbound = false);

struct QueuedFlow {
    /// The queue's own number for the flow (one per flow while its verdict is kept).
    std::uint64_t identifier = 0;
    PacketTuple tuple;
    /// The sending socket's owner as the kernel reports it, when it does.
    std::optional<std::uint32_t> uid;
    /// The sending socket (its inode) when the queue's socket look-up found it.
    std::optional<std::uint64_t> socket;
    /// The kernel's number of the packet being decided (unique in its queue while it waits): the
    /// decision by address and the full decision of one packet carry the same.
    std::uint32_t packetId = 0;
    /// For a DNS query to a resolver on loopback (UDP to port 53): the name it asks for, cleaned as
    /// answers' names are.
    std::optional<std::string> dnsQuestion;
};

enum class PacketVerdict { accept, refuse, hold };

class PacketQueue {
public:
    using Handler = std::function<PacketVerdict(const QueuedFlow&)>;
    /// Decides a new flow from its addresses, ports and uid alone, before any socket look-up: accept or
    /// refuse when they settle it, none (or hold) to hand it to the full handler.
    using AddressHandler = std::function<std::optional<PacketVerdict>(const QueuedFlow&)>;
    /// Told once per flow the address handler settled, after its verdict went out; `busy` when more
    /// packets wait in the reader's batch (then no slow work should follow).
    using SettledHandler = std::function<void(const QueuedFlow&, PacketVerdict, bool busy)>;
    /// The inode of the local socket a packet was sent from (by a socket of the uid the kernel reports
    /// with it, when it does); none when none is found.
    using SocketLookup = std::function<std::optional<std::uint64_t>(const PacketTuple&, std::optional<std::uint32_t> uid)>;

    struct Options {
        /// The first of `queueCount` queues, each read by a thread of its own.
        std::uint16_t queueNumber = 4884;
        std::uint16_t queueCount = 4;  // as the rules spread flows by default
        /// The mark a refused packet is accepted with; the rules turn it into a reset or unreachable.
        std::uint32_t refuseMark = 0x484d0002;
        /// How long a decided verdict answers its flow's further packets.
        std::chrono::seconds verdictLifetime{30};
        /// Per queue.
        std::size_t cacheCapacity = 65536;
        /// Packets the kernel holds per queue before it drops new ones, and the reader's socket buffer.
        std::uint32_t maximumQueueLength = 16384;
        int receiveBufferBytes = 16 * 1024 * 1024;
        /// Keys verdicts to sockets; without it no verdict answers a later packet.
        SocketLookup socketOf;
    };

    /// Binds the queue; what failed otherwise.
    static std::variant<std::unique_ptr<PacketQueue>, std::string> open(Options options);
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    /// Reads packets on a thread per queue, handing each new flow to `handler` (on any of them at once;
    /// an exception from it counts as accept) until stop().
    void start(Handler handler);
    /// As start(handler), each new flow offered to `byAddress` first. A flow it settles keeps its verdict
    /// for its addresses and ports (no socket is looked up for it) while the address handler still gives
    /// it; once it does not, the flow is decided anew in full.
    void start(Handler handler, AddressHandler byAddress, SettledHandler settled);
    /// Joins the readers. Held flows stay held until resumed or until the queue goes (then accepted).
    void stop();
    /// Ends a held flow: every packet it holds gets the verdict. Any thread; unknown flows are ignored.
    void resume(std::uint64_t identifier, bool accept);

    /// Packets of held flows waiting now (for tests and diagnostics).
    std::size_t heldPacketCount() const;
    /// Times a full verdict table was scanned for verdicts that ran out (for tests and diagnostics).
    std::uint64_t sweepCount() const;

    /// Called from a handler: runs `work` on this reader thread once the flow's verdict is sent (or,
    /// for a held flow, once the handler returned), so the packet does not wait for it. Anywhere else
    /// it runs at once. Exceptions from it are dropped.
    static void afterVerdict(std::function<void()> work);

private:
    struct Entry {
        std::uint64_t identifier = 0;
        /// The socket the verdict belongs to; none: the verdict answers no later packet.
        std::optional<std::uint64_t> socket;
        std::optional<bool> accepted;  // none while held
        std::vector<std::uint32_t> heldPackets;
        std::chrono::steady_clock::time_point expiry;
        /// Settled by the address handler, which confirms the verdict for each later packet.
        bool byAddress = false;
    };
    struct TupleHash {
        std::size_t operator()(const PacketTuple& tuple) const;
    };
    /// One queue: its socket, reader thread and verdicts.
    struct Lane {
        int socket = -1;
        std::uint32_t portId = 0;
        std::uint16_t queueNumber = 0;
        std::size_t index = 0;
        std::thread reader;
        std::mutex sendMutex;
        mutable std::mutex mutex;
        std::unordered_map<PacketTuple, Entry, TupleHash> entries;
        std::unordered_map<std::uint64_t, PacketTuple> byIdentifier;
        std::uint64_t nextSerial = 1;
        /// No kept verdict runs out before this (it may be earlier than the first that does): a full
        /// table is not scanned before then, since the scan could free nothing.
        std::chrono::steady_clock::time_point earliestExpiry = std::chrono::steady_clock::time_point::max();
        std::uint64_t sweeps = 0;
        ~Lane();
    };
    static constexpr unsigned laneBits = 8;

    explicit PacketQueue(Options options);
    void readLoop(Lane& lane);
    void wakeReader(const Lane& lane) const;
    void handlePacket(Lane& lane, std::uint32_t packetId, std::span<const std::uint8_t> payload, bool inbound, std::optional<std::uint32_t> uid,
                      bool busy = false);
    /// Answers the packet when the address handler settles its flow; false to decide it in full.
    bool settleByAddress(Lane& lane, std::uint32_t packetId, QueuedFlow& flow, std::chrono::steady_clock::time_point now,
                         bool busy);
    void sendVerdict(Lane& lane, std::uint32_t packetId, bool accept);
    void settleLocked(Lane& lane, Entry& entry, bool accept);
    void sweepLocked(Lane& lane, std::chrono::steady_clock::time_point now);

    Options options_;
    Handler handler_;
    AddressHandler byAddress_;
    SettledHandler settled_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<bool> running_{false};
};

}  // namespace harrowmet
