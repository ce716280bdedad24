#include "Platform/NetworkExtension/DNSAnswers.h"

#include <algorithm>
#include <sys/socket.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace harrowmet {

namespace {

// dn_expand escapes every byte outside printable ASCII, so its output is ASCII; checked again here
// because the name goes to logs and JSON.
std::string cleanName(const char* expanded) {
    std::string name(expanded);
    // The root's dot goes; a dot that ends the last label itself comes escaped ("\\.") and stays whole.
    if (!name.empty() && name.back() == '.') {
        std::size_t backslashes = 0;
        for (std::size_t at = name.size() - 1; at > 0 && name[at - 1] == '\\'; --at) ++backslashes;
        if (backslashes % 2 == 0) name.pop_back();
    }
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) c = '?';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

constexpr std::size_t maximumChain = 16;
constexpr std::size_t maximumAliases = 64;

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
    for (int i = 0; i < count && addresses.size() < maximumAddressesPerAnswer; ++i) {
        ns_rr rr;
        if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) break;  // truncated: keep what was whole
        if (ns_rr_class(rr) != ns_c_in) continue;
        const std::string owner = cleanName(ns_rr_name(rr));
        const auto type = ns_rr_type(rr);
        const auto length = ns_rr_rdlen(rr);
        if ((type == ns_t_a && length == 4) || (type == ns_t_aaaa && length == 16)) {
            const std::uint8_t* data = ns_rr_rdata(rr);
            addresses.push_back({owner, std::vector<std::uint8_t>(data, data + length), ns_rr_ttl(rr)});
        } else if (type == ns_t_cname && aliasOf.size() < maximumAliases) {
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

std::optional<DNSQuestion> dnsQuestion(std::span<const std::uint8_t> message) {
    if (message.size() > 65535) return std::nullopt;
    ns_msg handle;
    if (ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0) return std::nullopt;
    if (ns_msg_count(handle, ns_s_qd) != 1 || ns_msg_getflag(handle, ns_f_opcode) != ns_o_query) return std::nullopt;
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_qd, 0, &rr) != 0) return std::nullopt;
    return DNSQuestion{ns_msg_id(handle), ns_msg_getflag(handle, ns_f_qr) == 1, cleanName(ns_rr_name(rr)),
                       std::uint16_t(ns_rr_type(rr)), std::uint16_t(ns_rr_class(rr))};
}

std::optional<DNSDatagram> dnsDatagram(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    DNSDatagram datagram;
    std::size_t udpOffset = 0;
    const int version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return std::nullopt;
        const std::size_t headerLength = std::size_t(packet[0] & 0x0f) * 4;
        const bool fragment = ((packet[6] & 0x3f) != 0) || packet[7] != 0;  // more-fragments or offset
        if (headerLength < 20 || packet[9] != IPPROTO_UDP || fragment) return std::nullopt;
        datagram.family = AF_INET;
        std::copy_n(packet.begin() + 12, 4, datagram.sourceAddress.begin());
        std::copy_n(packet.begin() + 16, 4, datagram.destinationAddress.begin());
        udpOffset = headerLength;
    } else if (version == 6) {
        // Extension headers are rare on DNS packets; those packets are skipped.
        if (packet.size() < 40 || packet[6] != IPPROTO_UDP) return std::nullopt;
        datagram.family = AF_INET6;
        std::copy_n(packet.begin() + 8, 16, datagram.sourceAddress.begin());
        std::copy_n(packet.begin() + 24, 16, datagram.destinationAddress.begin());
        udpOffset = 40;
    } else {
        return std::nullopt;
    }
    if (packet.size() < udpOffset + 8) return std::nullopt;
    const auto udp = packet.subspan(udpOffset);
    datagram.sourcePort = std::uint16_t((udp[0] << 8) | udp[1]);
    datagram.destinationPort = std::uint16_t((udp[2] << 8) | udp[3]);
    if (datagram.sourcePort != 53 && datagram.destinationPort != 53) return std::nullopt;
    const std::size_t udpLength = (std::size_t(udp[4]) << 8) | udp[5];
    if (udpLength < 8) return std::nullopt;
    datagram.message = udp.subspan(8, std::min(udpLength, udp.size()) - 8);
    return datagram;
}

std::optional<std::span<const std::uint8_t>> dnsMessageOfPacket(std::span<const std::uint8_t> packet) {
    const auto datagram = dnsDatagram(packet);
    if (!datagram || datagram->sourcePort != 53) return std::nullopt;
    return datagram->message;
}

DNSAnswerTable::DNSAnswerTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void DNSAnswerTable::Bucket::record(const DNSAddressAnswer& answer, Clock::time_point now, std::size_t capacity) {
    const std::string key(answer.address.begin(), answer.address.end());
    const auto lifetime = std::max<std::chrono::seconds>(minimumLifetime, std::chrono::seconds(answer.ttlSeconds));
    if (auto found = entries_.find(key); found != entries_.end()) {
        oldestFirst_.erase(found->second.age);
        entries_.erase(found);
    }
    while (entries_.size() >= capacity) {
        entries_.erase(oldestFirst_.front());
        oldestFirst_.pop_front();
    }
    oldestFirst_.push_back(key);
    entries_.emplace(key, Entry{answer.name, now + lifetime, std::prev(oldestFirst_.end())});
}

const std::string* DNSAnswerTable::Bucket::name(const std::string& key, Clock::time_point now) const {
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expiry <= now) return nullptr;
    return &found->second.name;
}

void DNSAnswerTable::record(const std::vector<DNSAddressAnswer>& answers, Clock::time_point now,
                            std::optional<std::uint32_t> uid) {
    std::lock_guard lock(mutex_);
    Bucket* bucket = &machine_;
    std::size_t capacity = capacity_;
    if (uid) {
        auto found = users_.find(*uid);
        if (found == users_.end()) {
            while (users_.size() >= maximumUsers) {
                users_.erase(usersOldestFirst_.front());
                usersOldestFirst_.pop_front();
            }
            found = users_.emplace(*uid, Bucket()).first;
        } else {
            usersOldestFirst_.remove(*uid);
        }
        usersOldestFirst_.push_back(*uid);
        bucket = &found->second;
        capacity = std::min(capacity_, userCapacity);
    }
    for (const auto& answer : answers) bucket->record(answer, now, capacity);
}

std::optional<std::string> DNSAnswerTable::hostname(std::span<const std::uint8_t> address, Clock::time_point now,
                                                    std::optional<std::uint32_t> uid) const {
    const std::string key(address.begin(), address.end());
    std::lock_guard lock(mutex_);
    if (uid)
        if (auto found = users_.find(*uid); found != users_.end())
            if (const auto* name = found->second.name(key, now)) return *name;
    if (const auto* name = machine_.name(key, now)) return *name;
    return std::nullopt;
}

std::size_t DNSAnswerTable::size() const {
    std::lock_guard lock(mutex_);
    return machine_.size();
}

std::size_t DNSQueryLog::KeyHash::operator()(const Key& key) const {
    std::size_t hash = std::size_t(key.family);
    for (auto byte : key.client) hash = hash * 31 + byte;
    for (auto byte : key.resolver) hash = hash * 31 + byte;
    return (hash * 65599 + key.clientPort) * 65599 + (std::size_t(key.resolverPort) << 16 | key.identifier);
}

DNSQueryLog::DNSQueryLog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void DNSQueryLog::noteQuery(const DNSDatagram& datagram, const DNSQuestion& question, std::optional<std::uint32_t> uid,
                            Clock::time_point now) {
    if (question.isResponse) return;
    const Key key{datagram.family, datagram.sourceAddress, datagram.destinationAddress, datagram.sourcePort,
                  datagram.destinationPort, question.identifier};
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= capacity_ && !waiting_.count(key)) {
        std::erase_if(waiting_, [now](const auto& entry) { return entry.second.expiry <= now; });
        // Still full: a flood of queries; the oldest waiting one makes room.
        if (waiting_.size() >= capacity_) {
            auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                           [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
            waiting_.erase(oldest);
        }
    }
    waiting_[key] = Waiting{question, uid, now + queryLifetime};
}

std::optional<std::optional<std::uint32_t>> DNSQueryLog::matchReply(const DNSDatagram& datagram, const DNSQuestion& question,
                                                                    Clock::time_point now) {
    if (!question.isResponse) return std::nullopt;
    const Key key{datagram.family, datagram.destinationAddress, datagram.sourceAddress, datagram.destinationPort,
                  datagram.sourcePort, question.identifier};
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(key);
    if (found == waiting_.end()) return std::nullopt;
    const Waiting waiting = found->second;
    const bool sameQuestion = waiting.question.name == question.name && waiting.question.type == question.type &&
                              waiting.question.qclass == question.qclass;
    if (!sameQuestion) return std::nullopt;  // the query still waits for its own answer
    waiting_.erase(found);
    if (waiting.expiry <= now) return std::nullopt;
    // A query whose sender the kernel did not name is no system account's either: kept to no one.
    if (!waiting.uid) return std::nullopt;
    if (*waiting.uid < firstUserUID) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(*waiting.uid);
}

std::size_t DNSQueryLog::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace harrowmet
