#pragma once

// The NFQUEUE reader: the first packet of each new outbound flow waits here for a verdict. Verdicts are
// kept by 5-tuple for a while, so retransmissions of a flow already decided get the same answer at
// once, and those of a held flow wait with it and are released together.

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

/// The addresses and ports of a packet as it leaves this machine.
struct PacketTuple {
    int family = 0;    // AF_INET or AF_INET6
    int protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, ...
    std::array<std::uint8_t, 16> localAddress{};
    std::array<std::uint8_t, 16> remoteAddress{};  // the first 4 bytes for IPv4
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    std::size_t addressLength() const { return family == AF_INET ? 4 : 16; }
    friend bool operator==(const PacketTuple&, const PacketTuple&) = default;
};

/// The tuple of an outgoing IPv4 or IPv6 packet; none when the header is cut short.
std::optional<PacketTuple> packetTuple(std::span<const std::uint8_t> packet);

struct QueuedFlow {
    /// The queue's own number for the flow (one per 5-tuple while its verdict is kept).
    std::uint64_t identifier = 0;
    PacketTuple tuple;
    /// The sending socket's owner as the kernel reports it, when it does.
    std::optional<std::uint32_t> uid;
};

enum class PacketVerdict { accept, refuse, hold };

class PacketQueue {
public:
    using Handler = std::function<PacketVerdict(const QueuedFlow&)>;

    struct Options {
        std::uint16_t queueNumber = 4884;
        /// The mark a refused packet is accepted with; the rules turn it into a reset or unreachable.
        std::uint32_t refuseMark = 0x484d0002;
        /// How long a decided verdict answers its flow's further packets.
        std::chrono::seconds verdictLifetime{30};
        std::size_t cacheCapacity = 65536;
    };

    /// Binds the queue; what failed otherwise.
    static std::variant<std::unique_ptr<PacketQueue>, std::string> open(Options options);
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    /// Reads packets on a thread of its own, handing each new flow to `handler` (an exception from it
    /// counts as accept) until stop().
    void start(Handler handler);
    /// Joins the reader. Held flows stay held until resumed or until the queue goes (then accepted).
    void stop();
    /// Ends a held flow: every packet it holds gets the verdict. Any thread; unknown flows are ignored.
    void resume(std::uint64_t identifier, bool accept);

    /// Packets of held flows waiting now (for tests and diagnostics).
    std::size_t heldPacketCount() const;

private:
    struct Entry {
        std::uint64_t identifier = 0;
        std::optional<bool> accepted;  // none while held
        std::vector<std::uint32_t> heldPackets;
        std::chrono::steady_clock::time_point expiry;
    };
    struct TupleHash {
        std::size_t operator()(const PacketTuple& tuple) const;
    };

    PacketQueue(int socketFd, Options options);
    void readLoop();
    void wakeReader() const;
    void handlePacket(std::uint32_t packetId, std::span<const std::uint8_t> payload, std::optional<std::uint32_t> uid);
    void sendVerdict(std::uint32_t packetId, bool accept);
    void sweepLocked(std::chrono::steady_clock::time_point now);

    int socket_;
    std::uint32_t portId_ = 0;
    Options options_;
    Handler handler_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    std::unordered_map<PacketTuple, Entry, TupleHash> entries_;
    std::unordered_map<std::uint64_t, PacketTuple> byIdentifier_;
    std::uint64_t nextIdentifier_ = 1;
};

}  // namespace harrowmet
