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

/// Address -> names, machine-wide or for one uid. Every name answered for an address is kept for its
/// answer's TTL but at least minimumLifetime (programs keep using an address they resolved for a while
/// after a short TTL, and a domain rule must still know it), up to maximumNamesPerAddress names per
/// address. Nothing still within its lifetime is pushed out unnoticed: when an address or a table is
/// full, what makes room leaves the address (or the table) uncertain until it would have expired, so a
/// flood of answers can make names unknown but never take one away quietly. Thread-safe.
class DNSAnswerTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds minimumLifetime{60};
    /// Per user: names of a user's own queries, and users kept at once (the least recently answered go).
    static constexpr std::size_t userCapacity = 4096;
    static constexpr std::size_t maximumUsers = 256;
    static constexpr std::size_t maximumNamesPerAddress = 8;

    explicit DNSAnswerTable(std::size_t capacity = 20000);

    /// Machine-wide without a uid, else only for that uid's flows.
    void record(const std::vector<DNSAddressAnswer>& answers, Clock::time_point now,
                std::optional<std::uint32_t> uid = std::nullopt);

    struct Names {
        /// The uid's own names first, then the machine-wide ones, each newest first, each once.
        std::vector<std::string> names;
        /// Some name the address had may have been pushed out, or (with no name) the address may have
        /// had one that a full table did not keep.
        bool uncertain = false;
        friend bool operator==(const Names&, const Names&) = default;
    };
    Names hostnames(std::span<const std::uint8_t> address, Clock::time_point now,
                    std::optional<std::uint32_t> uid = std::nullopt) const;
    /// The first of hostnames(): the uid's own newest name, else the machine-wide newest.
    std::optional<std::string> hostname(std::span<const std::uint8_t> address, Clock::time_point now,
                                        std::optional<std::uint32_t> uid = std::nullopt) const;
    /// Addresses kept machine-wide.
    std::size_t size() const;

private:
    class Bucket {
    public:
        void record(const DNSAddressAnswer& answer, Clock::time_point now, std::size_t capacity);
        /// Adds the names kept for `key`, newest first; whether some may be missing.
        bool names(const std::string& key, Clock::time_point now, std::vector<std::string>& into) const;
        std::size_t size() const { return entries_.size(); }

    private:
        struct Name {
            std::string name;
            Clock::time_point expiry;
        };
        struct Entry {
            /// Oldest first.
            std::vector<Name> names;
            /// Until then a name of this address was pushed out by others.
            Clock::time_point crowdedUntil{};
            std::list<std::string>::iterator age;
        };
        void dropExpired(Clock::time_point now);
        /// When expired entries were last swept out of a full table: at most once a second.
        Clock::time_point lastSweep_{};
        std::unordered_map<std::string, Entry> entries_;
        std::list<std::string> oldestFirst_;
        /// Until then an address with names was pushed out of the full table.
        Clock::time_point lostUntil_{};
    };
    std::size_t capacity_;
    mutable std::mutex mutex_;
    Bucket machine_;
    std::unordered_map<std::uint32_t, Bucket> users_;
    std::list<std::uint32_t> usersOldestFirst_;
};

/// The queries this machine sent and is waiting on, so that only their replies are believed. Each reply
/// is taken once; queries are forgotten after queryLifetime and bounded in number. The room is shared
/// fairly: system accounts' queries (the machine's resolver) are never pushed out by users', a user
/// holds at most perUserCapacity, and when the users' share is full the user holding most gives up its
/// oldest. Thread-safe.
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
    /// For whom an answer holds: the whole machine, or the user whose query it answers.
    struct Scope {
        bool machineWide = true;
        std::uint32_t uid = 0;
        friend bool operator==(const Scope&, const Scope&) = default;
    };
    /// Whether a reply answers a waiting query; if so, for whom.
    std::optional<Scope> matchReply(const DNSDatagram& datagram, const DNSQuestion& question, Clock::time_point now);
    std::size_t size() const;
    /// Waiting queries a user may hold at once.
    std::size_t perUserCapacity() const { return perUser_; }
    /// Queries pushed out before their reply came (a system account's never by a user's).
    std::uint64_t pushedOut() const;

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
    /// Whose share a query counts in: system accounts together, each user (and the unnamed) alone.
    static bool isSystem(const std::optional<std::uint32_t>& uid) { return uid && *uid < firstUserUID; }
    static std::uint32_t holderOf(const std::optional<std::uint32_t>& uid) { return uid ? *uid : 0xffffffffu; }
    void erase(std::unordered_map<Key, Waiting, KeyHash>::iterator at);
    /// Pushes out the oldest query of `holder` (system accounts: any of theirs); false when it has none.
    bool pushOutOldest(bool system, std::uint32_t holder);

    std::size_t capacity_;
    std::size_t perUser_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Waiting, KeyHash> waiting_;
    /// Waiting queries per user uid (system accounts' are not counted here).
    std::unordered_map<std::uint32_t, std::size_t> perUID_;
    std::uint64_t pushedOut_ = 0;
};

}  // namespace harrowmet
