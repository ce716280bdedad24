#include "Platform/NetworkExtension/DNSAnswers.h"

#include <algorithm>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace harrowmet {

namespace {

// dn_expand escapes every byte outside printable ASCII, so its output is ASCII; checked again here
// because the name goes to logs and JSON.
std::string cleanName(const char* expanded) {
    std::string name(expanded);
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) c = '?';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

constexpr std::size_t maximumChain = 16;

}  // namespace

std::vector<DNSAddressAnswer> parseDNSResponse(std::span<const std::uint8_t> message) {
    std::vector<DNSAddressAnswer> result;
    if (message.size() > 65535) return result;
    ns_msg handle;
    if (ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0) return result;
    if (ns_msg_getflag(handle, ns_f_qr) != 1 || ns_msg_getflag(handle, ns_f_rcode) != ns_r_noerror) return result;

    std::vector<std::pair<std::string, std::string>> aliasOf;  // (alias target, alias owner)
    struct Address {
        std::string owner;
        std::vector<std::uint8_t> bytes;
        std::uint32_t ttl;
    };
    std::vector<Address> addresses;
    const int count = ns_msg_count(handle, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) break;  // truncated: keep what was whole
        if (ns_rr_class(rr) != ns_c_in) continue;
        const std::string owner = cleanName(ns_rr_name(rr));
        const auto type = ns_rr_type(rr);
        const auto length = ns_rr_rdlen(rr);
        if ((type == ns_t_a && length == 4) || (type == ns_t_aaaa && length == 16)) {
            const std::uint8_t* data = ns_rr_rdata(rr);
            addresses.push_back({owner, std::vector<std::uint8_t>(data, data + length), ns_rr_ttl(rr)});
        } else if (type == ns_t_cname) {
            char target[NS_MAXDNAME];
            // The target may be compressed against the whole message; ns_name_uncompress bounds every read.
            if (ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), ns_rr_rdata(rr), target, sizeof target) < 0)
                continue;
            aliasOf.emplace_back(cleanName(target), owner);
        }
    }
    for (auto& address : addresses) {
        // Walk the chain back to the name that was asked for; bounded against loops.
        std::string name = address.owner;
        for (std::size_t step = 0; step < maximumChain; ++step) {
            auto found = std::find_if(aliasOf.begin(), aliasOf.end(), [&](const auto& alias) { return alias.first == name; });
            if (found == aliasOf.end() || found->second == name) break;
            name = found->second;
        }
        if (name.empty()) continue;
        result.push_back({std::move(address.bytes), std::move(name), address.ttl});
    }
    return result;
}

std::optional<std::span<const std::uint8_t>> dnsMessageOfPacket(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    std::size_t udpOffset = 0;
    const int version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return std::nullopt;
        const std::size_t headerLength = std::size_t(packet[0] & 0x0f) * 4;
        const bool fragment = ((packet[6] & 0x3f) != 0) || packet[7] != 0;  // more-fragments or offset
        if (headerLength < 20 || packet[9] != IPPROTO_UDP || fragment) return std::nullopt;
        udpOffset = headerLength;
    } else if (version == 6) {
        // Extension headers are rare on DNS replies; those packets are skipped.
        if (packet.size() < 40 || packet[6] != IPPROTO_UDP) return std::nullopt;
        udpOffset = 40;
    } else {
        return std::nullopt;
    }
    if (packet.size() < udpOffset + 8) return std::nullopt;
    const auto udp = packet.subspan(udpOffset);
    if (((udp[0] << 8) | udp[1]) != 53) return std::nullopt;
    const std::size_t udpLength = (std::size_t(udp[4]) << 8) | udp[5];
    if (udpLength < 8) return std::nullopt;
    return udp.subspan(8, std::min(udpLength, udp.size()) - 8);
}

DNSAnswerTable::DNSAnswerTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void DNSAnswerTable::record(const std::vector<DNSAddressAnswer>& answers, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (const auto& answer : answers) {
        const std::string key(answer.address.begin(), answer.address.end());
        const auto lifetime = std::max<std::chrono::seconds>(minimumLifetime, std::chrono::seconds(answer.ttlSeconds));
        if (auto found = entries_.find(key); found != entries_.end()) {
            oldestFirst_.erase(found->second.age);
            entries_.erase(found);
        }
        while (entries_.size() >= capacity_) {
            entries_.erase(oldestFirst_.front());
            oldestFirst_.pop_front();
        }
        oldestFirst_.push_back(key);
        entries_.emplace(key, Entry{answer.name, now + lifetime, std::prev(oldestFirst_.end())});
    }
}

std::optional<std::string> DNSAnswerTable::hostname(std::span<const std::uint8_t> address, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(address.begin(), address.end()));
    if (found == entries_.end() || found->second.expiry <= now) return std::nullopt;
    return found->second.name;
}

std::size_t DNSAnswerTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace harrowmet
