#pragma once

// Host names for remote addresses, learnt from the DNS answers this machine receives (NFLOG copies of
// UDP queries to and replies from port 53). A reply counts only when it answers a query this machine
// sent: same resolver address and port, same client address and port, transaction id and question.
// Answers to system accounts (the machine's resolver service, root) hold for every program; answers to
// a user's own queries only for that user's flows. Encrypted DNS (DoT, DoH) and DNS over TCP are not
// seen: such flows get no host name.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace harrowmet {

/// One address a DNS answer gave, with the name that was asked for (the head of any CNAME chain).
struct DNSAddressAnswer {
    /// Four (A) or sixteen (AAAA) bytes in network order.
    std::vector<std::uint8_t> address;
    /// Lower-case, without the final dot; bytes outside printable ASCII stay escaped as \DDD, a dot
    /// inside a label as "\.".
    std::string name;
    std::uint32_t ttlSeconds = 0;

    friend bool operator==(const DNSAddressAnswer&, const DNSAddressAnswer&) = default;
};

/// Addresses taken from one answer at most: a large answer cannot flush the table.
constexpr std::size_t maximumAddressesPerAnswer = 32;

/// The addresses of a DNS response message (at most maximumAddressesPerAnswer); nothing for queries,
/// errors and malformed messages. Never reads outside `message`.
std::vector<DNSAddressAnswer> parseDNSResponse(std::span<const std::uint8_t> message);

/// The transaction id and the (single) question of a DNS message.
struct DNSQuestion {
    std::uint16_t identifier = 0;
    bool isResponse = false;
    /// Lower-case as cleaned for answers (resolvers may randomise the case of a query).
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    friend bool operator==(const DNSQuestion&, const DNSQuestion&) = default;
};
std::optional<DNSQuestion> dnsQuestion(std::span<const std::uint8_t> message);

/// A UDP datagram to or from port 53, with its ends (addresses in network order, the first 4 bytes for
/// IPv4).
struct DNSDatagram {
    int family = 0;
    std::array<std::uint8_t, 16> sourceAddress{};
    std::array<std::uint8_t, 16> destinationAddress{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::span<const std::uint8_t> message;
};
std::optional<DNSDatagram> dnsDatagram(std::span<const std::uint8_t> packet);

/// The DNS message inside an IPv4 or IPv6 packet carrying UDP from port 53; none for anything else.
std::optional<std::span<const std::uint8_t>> dnsMessageOfPacket(std::span<const std::uint8_t> packet);

/// Address -> name, machine-wide or for one uid, each kept for its answer's TTL but at least
/// minimumLifetime (programs keep using an address they resolved for a while after a short TTL, and a
/// domain rule must still know it), bounded in size; the most recent answer for an address wins.
/// Thread-safe.
class DNSAnswerTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds minimumLifetime{60};
    /// Per user: names of a user's own queries, and users kept at once (the least recently answered go).
    static constexpr std::size_t userCapacity = 4096;
    static constexpr std::size_t maximumUsers = 256;

    explicit DNSAnswerTable(std::size_t capacity = 20000);

    /// Machine-wide without a uid, else only for that uid's flows.
    void record(const std::vector<DNSAddressAnswer>& answers, Clock::time_point now,
                std::optional<std::uint32_t> uid = std::nullopt);
    /// The uid's own answer first, then the machine-wide one.
    std::optional<std::string> hostname(std::span<const std::uint8_t> address, Clock::time_point now,
                                        std::optional<std::uint32_t> uid = std::nullopt) const;
    /// Machine-wide entries.
    std::size_t size() const;

private:
    class Bucket {
    public:
        void record(const DNSAddressAnswer& answer, Clock::time_point now, std::size_t capacity);
        const std::string* name(const std::string& key, Clock::time_point now) const;
        std::size_t size() const { return entries_.size(); }

    private:
        struct Entry {
            std::string name;
            Clock::time_point expiry;
            std::list<std::string>::iterator age;
        };
        std::unordered_map<std::string, Entry> entries_;
        std::list<std::string> oldestFirst_;
    };
    std::size_t capacity_;
    mutable std::mutex mutex_;
    Bucket machine_;
    std::unordered_map<std::uint32_t, Bucket> users_;
    std::list<std::uint32_t> usersOldestFirst_;
};

/// The queries this machine sent and is waiting on, so that only their replies are believed. Each reply
/// is taken once; queries are forgotten after queryLifetime and bounded in number. Thread-safe.
class DNSQueryLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds queryLifetime{30};
    /// The uid below which accounts are the system's (root, the resolver service): their answers hold
    /// for every program.
    static constexpr std::uint32_t firstUserUID = 1000;

    explicit DNSQueryLog(std::size_t capacity = 8192);

    /// An outgoing query, sent by a socket of `uid` (none when the kernel did not say).
    void noteQuery(const DNSDatagram& datagram, const DNSQuestion& question, std::optional<std::uint32_t> uid,
                   Clock::time_point now);
    /// Whether a reply answers a waiting query; if so, for whom: none for the whole machine, else the
    /// user whose query it answers.
    std::optional<std::optional<std::uint32_t>> matchReply(const DNSDatagram& datagram, const DNSQuestion& question,
                                                           Clock::time_point now);
    std::size_t size() const;

private:
    struct Key {
        int family = 0;
        std::array<std::uint8_t, 16> client{}, resolver{};
        std::uint16_t clientPort = 0, resolverPort = 0, identifier = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Waiting {
        DNSQuestion question;
        std::optional<std::uint32_t> uid;
        Clock::time_point expiry;
    };
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Waiting, KeyHash> waiting_;
};

}  // namespace harrowmet
