/*
 * Turns captured IP packets into knowledge of which hostname an address was looked up under.
 * dnsDatagram strips the IP and UDP headers, dnsQuestion reads the question and parseDNSResponse
 * keeps the addresses that answer it. DNSQueryLog holds queries until their reply: noteQuery has
 * to see a query before matchReply can say whose it was. DNSAnswerTable stores the resulting names
 * per address, in one bucket for the machine and one per user, and reports when a missing name may
 * merely have been pushed out. The log and the table each guard their state with their own mutex
 * and take the time from the caller.
 */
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
        // Counts the backslashes right before the final dot. An even number means they escape each
        // other and the dot is a real separator, so it goes; an odd number means the last one
        // escapes the dot.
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

// Bounds the walk below to 16 alias steps past the asked name, and the aliases kept from one reply
// to 64, so a hostile or huge reply costs limited work.
constexpr std::size_t maximumChain = 16;
constexpr std::size_t maximumAliases = 64;

}  // namespace

// Yields an empty list for anything but a whole, successful reply with exactly one question.
// Records are collected first and matched to the chain afterwards, so their order in the reply
// does not matter.
std::vector<DNSAddressAnswer> parseDNSResponse(std::span<const std::uint8_t> message) {
    std::vector<DNSAddressAnswer> result;
    if (message.size() > 65535) return result;
    ns_msg handle;
    if (ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0) return result;
    // An error reply such as NXDOMAIN, or a query with its QR bit clear, gives no addresses.
    if (ns_msg_getflag(handle, ns_f_qr) != 1 || ns_msg_getflag(handle, ns_f_rcode) != ns_r_noerror) return result;
    // Only records on the CNAME chain from the question name its addresses: a reply may carry others
    // (for names nobody asked), and those must not name any address.
    ns_rr question;
    if (ns_msg_count(handle, ns_s_qd) != 1 || ns_parserr(&handle, ns_s_qd, 0, &question) != 0) return result;
    const std::string asked = cleanName(ns_rr_name(question));
    // A question for the root comes out empty and can name nothing.
    if (asked.empty()) return result;

    std::vector<std::pair<std::string, std::string>> aliases;  // (alias owner, alias target)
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
        // The length is checked along with the type, so the copy below takes exactly 4 or 16 bytes
        // of the record.
        if ((type == ns_t_a && length == 4) || (type == ns_t_aaaa && length == 16)) {
            // Four times the final limit is gathered because some addresses may prove to be off
            // the chain. It continues rather than stops, since a CNAME needed for the chain may
            // still follow.
            if (addresses.size() >= maximumAddressesPerAnswer * 4) continue;
            const std::uint8_t* data = ns_rr_rdata(rr);
            addresses.push_back({owner, std::vector<std::uint8_t>(data, data + length), ns_rr_ttl(rr)});
        } else if (type == ns_t_cname && aliases.size() < maximumAliases) {
            char target[NS_MAXDNAME];
            // The target may be compressed against the whole message; ns_name_uncompress bounds every read.
            if (ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), ns_rr_rdata(rr), target, sizeof target) < 0)
                continue;
            aliases.emplace_back(owner, cleanName(target));
        }
    }
    // The chain: the asked name, then each alias target of a name on it; bounded against loops.
    std::vector<std::string> chain{asked};
    for (std::size_t step = 0; step < maximumChain; ++step) {
        auto next = std::find_if(aliases.begin(), aliases.end(), [&](const auto& alias) { return alias.first == chain.back(); });
        if (next == aliases.end() || std::find(chain.begin(), chain.end(), next->second) != chain.end()) break;
        chain.push_back(next->second);
    }
    for (auto& address : addresses) {
        if (result.size() >= maximumAddressesPerAnswer) break;
        if (std::find(chain.begin(), chain.end(), address.owner) == chain.end()) continue;
        result.push_back({std::move(address.bytes), asked, address.ttl});
    }
    return result;
}

// Accepts queries and replies alike and tells them apart by the QR bit, so noteQuery and
// matchReply can each turn away the wrong kind. The response code is not looked at: a failed
// lookup still has a question to match.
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

// Gives nothing unless the packet is an unfragmented UDP datagram with port 53 on either side. The
// message it returns is a view into `packet`, which must outlive it.
std::optional<DNSDatagram> dnsDatagram(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    DNSDatagram datagram;
    std::size_t udpOffset = 0;
    const int version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return std::nullopt;
        // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24 with options. Less
        // than 20 is malformed; a length past the end of the packet is caught by the check before
        // the UDP header is read.
        const std::size_t headerLength = std::size_t(packet[0] & 0x0f) * 4;
        // The mask 0x3f leaves out the don't-fragment bit (0x40), so 0x40 0x00 passes, while 0x20
        // 0x00, the first of several fragments, does not. Later fragments carry no UDP header to
        // read ports from.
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
    // The shorter of the stated and the captured length counts: trailing padding is cut off, and a
    // stated length of 40 with 33 bytes at hand gives a message of 25. A length of 8 gives an
    // empty message.
    datagram.message = udp.subspan(8, std::min(udpLength, udp.size()) - 8);
    return datagram;
}

std::optional<std::span<const std::uint8_t>> dnsMessageOfPacket(std::span<const std::uint8_t> packet) {
    const auto datagram = dnsDatagram(packet);
    if (!datagram || datagram->sourcePort != 53) return std::nullopt;
    return datagram->message;
}

// At least one, because the eviction loop in Bucket::record runs while size >= capacity and with
// zero would take the front of an empty list.
DNSAnswerTable::DNSAnswerTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Walks entries_ and oldestFirst_ together, since both must hold the same keys. An address without
// live names stays while crowdedUntil lies ahead, otherwise names() would forget that it is
// uncertain.
void DNSAnswerTable::Bucket::dropExpired(Clock::time_point now) {
    for (auto age = oldestFirst_.begin(); age != oldestFirst_.end();) {
        auto found = entries_.find(*age);
        auto& names = found->second.names;
        std::erase_if(names, [now](const Name& name) { return name.expiry <= now; });
        if (names.empty() && found->second.crowdedUntil <= now) {
            entries_.erase(found);
            age = oldestFirst_.erase(age);
        } else {
            ++age;
        }
    }
}

void DNSAnswerTable::Bucket::record(const DNSAddressAnswer& answer, Clock::time_point now, std::size_t capacity) {
    const std::string key(answer.address.begin(), answer.address.end());
    // Very short TTLs are raised to minimumLifetime, so a name with TTL 0 can still be found by
    // the flow that follows the lookup.
    const auto lifetime = std::max<std::chrono::seconds>(minimumLifetime, std::chrono::seconds(answer.ttlSeconds));
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // The sweep visits every entry, so a full bucket does it at most once a second; between
        // sweeps the loop below simply pushes out the oldest.
        if (entries_.size() >= capacity && now - lastSweep_ >= std::chrono::seconds(1)) {
            lastSweep_ = now;
            dropExpired(now);
        }
        // Still full: the address answered longest ago goes, and until its names would have expired a
        // flow to an address without a name cannot be sure it had none.
        while (entries_.size() >= capacity) {
            auto oldest = entries_.find(oldestFirst_.front());
            // If an address whose name has 50 seconds left is pushed out, names() answers
            // "uncertain" for unknown addresses during those 50 seconds.
            for (const auto& name : oldest->second.names) lostUntil_ = std::max(lostUntil_, name.expiry);
            lostUntil_ = std::max(lostUntil_, oldest->second.crowdedUntil);
            entries_.erase(oldest);
            oldestFirst_.pop_front();
        }
        oldestFirst_.push_back(key);
        // Each entry keeps its place in the age list, which lets the splice below move it to the
        // end without a search; splicing leaves that iterator valid.
        found = entries_.emplace(key, Entry{{}, {}, std::prev(oldestFirst_.end())}).first;
    } else {
        oldestFirst_.splice(oldestFirst_.end(), oldestFirst_, found->second.age);
    }
    auto& names = found->second.names;
    std::erase_if(names, [&](const Name& name) { return name.expiry <= now || name.name == answer.name; });
    // A name answered again keeps the later of its two expiries.
    if (names.size() >= maximumNamesPerAddress) {
        // The name that would go first makes room; the address stays uncertain until then.
        auto first = std::min_element(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.expiry < b.expiry; });
        // Dropping a name with 30 seconds left marks this one address uncertain for 30 seconds,
        // while lostUntil_ covers the whole bucket.
        found->second.crowdedUntil = std::max(found->second.crowdedUntil, first->expiry);
        names.erase(first);
    }
    names.push_back(Name{answer.name, now + lifetime});
}

// Adds the live names to `into`, latest answered first and without repeats, and returns whether
// others may be missing. Expired names are skipped here, not removed, as the method is const.
bool DNSAnswerTable::Bucket::names(const std::string& key, Clock::time_point now, std::vector<std::string>& into) const {
    auto found = entries_.find(key);
    if (found == entries_.end()) return lostUntil_ > now;
    bool any = false;
    for (auto name = found->second.names.rbegin(); name != found->second.names.rend(); ++name) {
        if (name->expiry <= now) continue;
        any = true;
        if (std::find(into.begin(), into.end(), name->name) == into.end()) into.push_back(name->name);
    }
    return found->second.crowdedUntil > now || (!any && lostUntil_ > now);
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
                // Map and list must lose the same uid. The front is the user whose answers were
                // recorded longest ago; their whole bucket goes.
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

DNSAnswerTable::Names DNSAnswerTable::hostnames(std::span<const std::uint8_t> address, Clock::time_point now,
                                                std::optional<std::uint32_t> uid) const {
    const std::string key(address.begin(), address.end());
    Names result;
    std::lock_guard lock(mutex_);
    if (uid)
        if (auto found = users_.find(*uid); found != users_.end()) result.uncertain = found->second.names(key, now, result.names);
    // The machine's bucket is read even when the user's is already uncertain, because the call
    // also adds its names. They come after the user's own, so hostname() prefers the user's
    // latest.
    if (machine_.names(key, now, result.names)) result.uncertain = true;
    return result;
}

std::optional<std::string> DNSAnswerTable::hostname(std::span<const std::uint8_t> address, Clock::time_point now,
                                                    std::optional<std::uint32_t> uid) const {
    auto found = hostnames(address, now, uid);
    if (found.names.empty()) return std::nullopt;
    return std::move(found.names.front());
}

// Counts the machine's bucket alone, not those of users.
std::size_t DNSAnswerTable::size() const {
    std::lock_guard lock(mutex_);
    return machine_.size();
}

std::size_t DNSQueryLog::KeyHash::operator()(const Key& key) const {
    std::size_t hash = std::size_t(key.family);
    for (auto byte : key.client) hash = hash * 31 + byte;
    for (auto byte : key.resolver) hash = hash * 31 + byte;
    // Port and identifier take separate halves of one number before being added: port 53 with
    // identifier 7 gives 53 * 65536 + 7 = 3473415.
    return (hash * 65599 + key.clientPort) * 65599 + (std::size_t(key.resolverPort) << 16 | key.identifier);
}

// One user may hold an eighth of the log: 128 queries of 1024. Small capacities still leave each
// user one.
DNSQueryLog::DNSQueryLog(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), perUser_(std::max<std::size_t>(capacity_ / 8, 1)) {}

// Every removal from waiting_ goes through here so that perUID_ keeps matching it; a count
// reaching zero is dropped, so only users with waiting queries are listed. The caller holds
// mutex_.
void DNSQueryLog::erase(std::unordered_map<Key, Waiting, KeyHash>::iterator at) {
    if (!isSystem(at->second.uid)) {
        const auto holder = holderOf(at->second.uid);
        if (auto count = perUID_.find(holder); count != perUID_.end() && --count->second == 0) perUID_.erase(count);
    }
    waiting_.erase(at);
}

// Scans the whole log for the earliest expiry, which is the oldest query since all get the same
// lifetime. `holder` is ignored when `system` is true. False means there was nothing to remove.
// The caller holds mutex_.
bool DNSQueryLog::pushOutOldest(bool system, std::uint32_t holder) {
    auto oldest = waiting_.end();
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        const bool mine = system ? isSystem(at->second.uid) : !isSystem(at->second.uid) && holderOf(at->second.uid) == holder;
        if (mine && (oldest == waiting_.end() || at->second.expiry < oldest->second.expiry)) oldest = at;
    }
    if (oldest == waiting_.end()) return false;
    erase(oldest);
    ++pushedOut_;
    return true;
}

void DNSQueryLog::noteQuery(const DNSDatagram& datagram, const DNSQuestion& question, std::optional<std::uint32_t> uid,
                            Clock::time_point now) {
    if (question.isResponse) return;
    const Key key{datagram.family, datagram.sourceAddress, datagram.destinationAddress, datagram.sourcePort,
                  datagram.destinationPort, question.identifier};
    std::lock_guard lock(mutex_);
    // A query sent again replaces the earlier one and restarts its lifetime. Left in place, it
    // would make the emplace below do nothing while the user's count still rose.
    if (auto same = waiting_.find(key); same != waiting_.end()) erase(same);
    const bool system = isSystem(uid);
    const std::uint32_t holder = holderOf(uid);
    if (waiting_.size() >= capacity_)
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            auto next = std::next(at);
            if (at->second.expiry <= now) erase(at);
            at = next;
        }
    if (!system) {
        // A user's own share first: its oldest query makes room.
        if (const auto count = perUID_.find(holder); count != perUID_.end() && count->second >= perUser_) pushOutOldest(false, holder);
    }
    if (waiting_.size() >= capacity_) {
        // Full: the user holding most gives up its oldest; the system accounts' own oldest only when no
        // user holds any.
        auto largest = std::max_element(perUID_.begin(), perUID_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        const bool pushed = largest != perUID_.end() && pushOutOldest(false, largest->first);
        if (!pushed && !pushOutOldest(true, 0)) return;
    }
    waiting_.emplace(key, Waiting{question, uid, now + queryLifetime});
    if (!system) {
        ++perUID_[holder];
    }
}

std::optional<DNSQueryLog::Scope> DNSQueryLog::matchReply(const DNSDatagram& datagram, const DNSQuestion& question,
                                                          Clock::time_point now) {
    if (!question.isResponse) return std::nullopt;
    // Source and destination are swapped, so the reply's key equals the one noteQuery built from
    // the query.
    const Key key{datagram.family, datagram.destinationAddress, datagram.sourceAddress, datagram.destinationPort,
                  datagram.sourcePort, question.identifier};
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(key);
    if (found == waiting_.end()) return std::nullopt;
    const Waiting waiting = found->second;
    const bool sameQuestion = waiting.question.name == question.name && waiting.question.type == question.type &&
                              waiting.question.qclass == question.qclass;
    if (!sameQuestion) return std::nullopt;  // the query still waits for its own answer
    // Each query is answered once: a duplicate of the reply finds nothing. The entry was copied
    // above because this invalidates `found`.
    erase(found);
    if (waiting.expiry <= now) return std::nullopt;
    // A query whose sender the kernel did not name is no system account's either: kept to no one.
    if (!waiting.uid) return std::nullopt;
    if (*waiting.uid < firstUserUID) return Scope{true, 0};
    return Scope{false, *waiting.uid};
}

// Includes expired queries that nothing has cleared yet.
std::size_t DNSQueryLog::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::uint64_t DNSQueryLog::pushedOut() const {
    std::lock_guard lock(mutex_);
    return pushedOut_;
}

}  // namespace harrowmet
