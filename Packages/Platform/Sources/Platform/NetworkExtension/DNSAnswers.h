#pragma once

// Host names for remote addresses, learnt from the DNS answers this machine receives (an NFLOG copy of
// UDP replies from port 53). Encrypted DNS (DoT, DoH) is not seen: such flows get no host name.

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
    /// Lower-case, without the final dot; bytes outside printable ASCII stay escaped as \DDD.
    std::string name;
    std::uint32_t ttlSeconds = 0;

    friend bool operator==(const DNSAddressAnswer&, const DNSAddressAnswer&) = default;
};

/// The addresses of a DNS response message; nothing for queries, errors and malformed messages.
/// Never reads outside `message`.
std::vector<DNSAddressAnswer> parseDNSResponse(std::span<const std::uint8_t> message);

/// The DNS message inside an IPv4 or IPv6 packet carrying UDP from port 53; none for anything else.
std::optional<std::span<const std::uint8_t>> dnsMessageOfPacket(std::span<const std::uint8_t> packet);

/// Address -> name, each kept for its answer's TTL (at least 60 s) and bounded in size; the most
/// recent answer for an address wins. Thread-safe.
class DNSAnswerTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds minimumLifetime{60};

    explicit DNSAnswerTable(std::size_t capacity = 20000);

    void record(const std::vector<DNSAddressAnswer>& answers, Clock::time_point now);
    std::optional<std::string> hostname(std::span<const std::uint8_t> address, Clock::time_point now) const;
    std::size_t size() const;

private:
    struct Entry {
        std::string name;
        Clock::time_point expiry;
        std::list<std::string>::iterator age;
    };
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> oldestFirst_;
};

}  // namespace harrowmet
