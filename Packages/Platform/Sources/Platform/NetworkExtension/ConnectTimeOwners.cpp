#include "Platform/NetworkExtension/ConnectTimeOwners.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef HARROWMET_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstdarg>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <atomic>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <thread>

#include "FlowOwners.skel.h"
#include "Platform/NetworkExtension/NetlinkRequest.h"
#include "Platform/NetworkExtension/bpf/FlowOwnerRecord.h"
#endif

#ifndef SO_COOKIE
#define SO_COOKIE 57
#endif
#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace harrowmet {

std::optional<std::uint64_t> currentNetworkNamespaceCookie() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    const bool read = ::getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 && length == sizeof cookie;
    ::close(probe);
    if (!read) return std::nullopt;
    return cookie;
}

std::string cgroupHierarchyRoot(const std::string& mountinfo, const std::function<bool(const std::string&)>& isHierarchyRoot) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent device root mount-point options ... - fstype source options
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, separator));
        std::string id, parent, device, root, point;
        head >> id >> parent >> device >> root >> point;
        // A mount of a subtree (a bind mount, or one made in a cgroup namespace) covers only that subtree.
        if (root != "/") continue;
        // Octal escapes (\040 for a space) as the kernel writes them.
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                const std::string digits = point.substr(i + 1, 3);
                if (digits.find_first_not_of("01234567") == std::string::npos) {
                    decoded.push_back(char(std::stoi(digits, nullptr, 8)));
                    i += 3;
                    continue;
                }
            }
            decoded.push_back(point[i]);
        }
        if (isHierarchyRoot(decoded)) return decoded;
    }
    return {};
}

std::string cgroupHierarchyRoot() {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    // In a cgroup namespace the mount's root reads "/" too: only the hierarchy's own root directory
    // has the first inode number of the cgroup file system.
    return cgroupHierarchyRoot(text.str(), [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && info.st_ino == 1;
    });
}

#ifndef HARROWMET_HAVE_BPF

struct ConnectTimeOwners::Programs {};

std::variant<std::unique_ptr<ConnectTimeOwners>, std::string> ConnectTimeOwners::open(Options) {
    return std::string("built without the eBPF programs (no kernel BTF, clang, bpftool or libbpf at build time)");
}

ConnectTimeOwners::ConnectTimeOwners(std::unique_ptr<Programs> programs) : programs_(std::move(programs)) {}
ConnectTimeOwners::~ConnectTimeOwners() = default;
std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::find(const PacketTuple&, std::optional<std::uint32_t>) const { return std::nullopt; }
std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findInMap(const PacketTuple&, std::optional<std::uint32_t>) const { return std::nullopt; }
std::optional<std::uint32_t> ConnectTimeOwners::shareOf(std::uint32_t) const { return std::nullopt; }
std::size_t ConnectTimeOwners::heldCopies() const { return 0; }
std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findSocket(std::uint64_t) const { return std::nullopt; }
std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findSocketAt(int) const { return std::nullopt; }
std::optional<std::uint64_t> ConnectTimeOwners::dnsReplyCopies() const { return std::nullopt; }
DatagramSocketPrograms ConnectTimeOwners::datagramSocketPrograms() const { return {}; }
std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findQueuedSender(const PacketTuple&) const { return std::nullopt; }
void ConnectTimeOwners::admit(const PacketTuple&, std::uint64_t) const {}
bool ConnectTimeOwners::admitted(const PacketTuple&, std::uint64_t) const { return false; }

#else

namespace {

/// libbpf's messages while the programs load: the last ones explain a failure.
std::mutex libbpfMessagesMutex;
std::vector<std::string>* libbpfMessages = nullptr;

int keepLibbpfMessage(enum libbpf_print_level level, const char* format, va_list arguments) {
    if (level == LIBBPF_DEBUG) return 0;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, arguments);
    std::lock_guard lock(libbpfMessagesMutex);
    if (libbpfMessages && n > 0) {
        std::string line(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        libbpfMessages->push_back(std::move(line));
        if (libbpfMessages->size() > 8) libbpfMessages->erase(libbpfMessages->begin());
    }
    return 0;
}

hm_flow_key keyOf(const PacketTuple& tuple, std::uint64_t netnsCookie) {
    hm_flow_key key{};
    key.netns_cookie = netnsCookie;
    key.family = std::uint8_t(tuple.family);
    key.protocol = std::uint8_t(tuple.protocol);
    key.local_port = tuple.localPort;
    key.remote_port = tuple.remotePort;
    std::memcpy(key.local_address, tuple.localAddress.data(), tuple.addressLength());
    std::memcpy(key.remote_address, tuple.remoteAddress.data(), tuple.addressLength());
    return key;
}

struct FlowKeyHash {
    std::size_t operator()(const hm_flow_key& key) const noexcept {
        std::uint64_t words[sizeof key / 8];
        std::memcpy(words, &key, sizeof words);
        std::uint64_t hash = 0x9e3779b97f4a7c15ULL;
        for (const auto word : words) hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
        return std::size_t(hash ^ (hash >> 32));
    }
};
static_assert(sizeof(hm_flow_key) % 8 == 0, "the key is hashed by whole words");
struct FlowKeyEqual {
    bool operator()(const hm_flow_key& a, const hm_flow_key& b) const noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};

/// TCP records held from the ring at most; past it they are dropped and the map answers until new ones come.
constexpr std::size_t maximumHeldCopies = 16384;

}  // namespace

struct ConnectTimeOwners::Programs {
    flow_owners_bpf* skeleton = nullptr;
    std::vector<bpf_link*> links;
    /// The shares of the records kept by flow (see HM_OWNER_SHARES), and who holds each, mapped.
    std::vector<int> shares;
    const hm_share_holders* holders = nullptr;
    std::size_t holdersBytes = 0;
    std::uint32_t firstUserUID = 1000;
    int sockets = -1;
    int liveSockets = -1;
    int flowSockets = -1;
    int queuedSenders = -1;
    std::uint64_t netnsCookie = 0;
    std::uint64_t nanosecondsPerTick = 10'000'000;

    /// The ring of TCP records and the copies taken from it, by flow; guarded by copiesMutex.
    std::mutex copiesMutex;
    ring_buffer* ring = nullptr;
    std::unordered_map<hm_flow_key, hm_flow_owner, FlowKeyHash, FlowKeyEqual> copies;
    std::uint64_t lostSeen = 0;

    /// Takes the connected datagram flows whose socket closed and forgets their conntrack entries, so
    /// that another socket's next packet on the same addresses and ports is queued and decided anew.
    ring_buffer* closed = nullptr;
    mnl_socket* conntrack = nullptr;
    std::atomic<bool> forgetting{false};
    std::thread forgetter;

    ~Programs() {
        if (forgetter.joinable()) {
            forgetting = false;
            forgetter.join();
        }
        if (closed) ring_buffer__free(closed);
        if (conntrack) mnl_socket_close(conntrack);
        if (ring) ring_buffer__free(ring);
        for (auto* link : links) bpf_link__destroy(link);
        if (holders) ::munmap(const_cast<hm_share_holders*>(holders), holdersBytes);
        for (const int share : shares) ::close(share);
        if (skeleton) flow_owners_bpf__destroy(skeleton);
    }

    static int copyEvent(void* context, void* data, std::size_t size) {
        auto* self = static_cast<Programs*>(context);
        if (size < sizeof(hm_flow_event)) return 0;
        hm_flow_event event;
        std::memcpy(&event, data, sizeof event);
        if (self->copies.size() >= maximumHeldCopies) self->copies.clear();
        self->copies.insert_or_assign(event.key, event.owner);
        return 0;
    }

    /// The copy of a TCP flow's record, after taking what waits in the ring. None when none is held:
    /// the map may still have one (the copies are all dropped when the ring lost any).
    std::optional<hm_flow_owner> copyOf(const hm_flow_key& key) {
        std::lock_guard lock(copiesMutex);
        // Reads the ring's shared memory only; no system call.
        (void)ring_buffer__consume(ring);
        // Checked after taking the ring: a record lost to a full ring could be newer than a copy held
        // or one just taken for the same flow. A record is written before its flow's first packet
        // leaves, so a loss that matters to that packet is counted by now.
        const std::uint64_t lost = __atomic_load_n(&skeleton->bss->flow_events_lost, __ATOMIC_ACQUIRE);
        if (lost != lostSeen) {
            copies.clear();
            lostSeen = lost;
            return std::nullopt;
        }
        const auto found = copies.find(key);
        if (found == copies.end()) return std::nullopt;
        return found->second;
    }

    static int forgetFlow(void* context, void* data, std::size_t size) {
        auto* self = static_cast<Programs*>(context);
        if (size < sizeof(hm_flow_key)) return 0;
        hm_flow_key key;
        std::memcpy(&key, data, sizeof key);
        forgetConntrack(self->conntrack, key);
        return 0;
    }

    /// Deletes the conntrack entry of a flow leaving by `key`, whichever end's packet made it.
    static void forgetConntrack(mnl_socket* socket, const hm_flow_key& key) {
        for (const int direction : {CTA_TUPLE_ORIG, CTA_TUPLE_REPLY}) {
            char buffer[512];
            nlmsghdr* message = mnl_nlmsg_put_header(buffer);
            message->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
            message->nlmsg_flags = NLM_F_REQUEST;
            message->nlmsg_seq = 1;
            auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
            header->nfgen_family = key.family;
            header->version = NFNETLINK_V0;
            header->res_id = 0;
            // As the flow leaves: the original direction when a local packet made the entry, the reply
            // direction when the far end's did.
            nlattr* tuple = mnl_attr_nest_start(message, std::uint16_t(direction));
            nlattr* ip = mnl_attr_nest_start(message, CTA_TUPLE_IP);
            const std::size_t length = key.family == AF_INET ? 4 : 16;
            mnl_attr_put(message, key.family == AF_INET ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, length,
                         key.local_address);
            mnl_attr_put(message, key.family == AF_INET ? CTA_IP_V4_DST : CTA_IP_V6_DST, length, key.remote_address);
            mnl_attr_nest_end(message, ip);
            nlattr* proto = mnl_attr_nest_start(message, CTA_TUPLE_PROTO);
            mnl_attr_put_u8(message, CTA_PROTO_NUM, key.protocol);
            mnl_attr_put_u16(message, CTA_PROTO_SRC_PORT, htons(key.local_port));
            mnl_attr_put_u16(message, CTA_PROTO_DST_PORT, htons(key.remote_port));
            mnl_attr_nest_end(message, proto);
            mnl_attr_nest_end(message, tuple);
            if (sendAndAck(socket, message)) return;
        }
    }

    /// Whether a time the programs took (CLOCK_MONOTONIC ns) lies further back than leftRecordLifetime.
    static bool olderThanLifetime(std::uint64_t recordedAt) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nanoseconds = std::uint64_t(now.tv_sec) * 1'000'000'000 + std::uint64_t(now.tv_nsec);
        return nanoseconds < recordedAt || nanoseconds - recordedAt > std::uint64_t(leftRecordLifetime.count()) * 1'000'000'000;
    }

    /// The share the records of a socket of `uid` are in (as the programs choose it).
    std::uint32_t shareOf(std::uint32_t uid) const {
        if (uid < firstUserUID) return HM_SYSTEM_SHARE;
        if (uid == 0xffffffff || !holders) return HM_SHARED_SHARE;
        for (std::uint32_t i = 1; i < HM_SHARED_SHARE; ++i)
            if (__atomic_load_n(&holders->shares[i].uid_plus_one, __ATOMIC_ACQUIRE) == uid + 1) return i;
        return HM_SHARED_SHARE;
    }

    Record recordOf(const hm_flow_owner& value) const {
        Record record;
        record.owner.pid = pid_t(value.pid);
        record.owner.startTime = value.start_boottime_ns / nanosecondsPerTick;
        record.owner.uid = value.uid;
        record.owner.execGeneration = value.exec_id;
        record.socketCookie = value.socket_cookie;
        record.leftAtClose = (value.flags & HM_OWNER_LEFT_AT_CLOSE) != 0;
        record.recordedAtNanoseconds = value.recorded_at_ns;
        if (record.leftAtClose) record.leftLongAgo = olderThanLifetime(value.recorded_at_ns);
        record.ownerUnknown = (value.flags & HM_OWNER_UNKNOWN) != 0;
        if (record.ownerUnknown) record.owner = SocketOwner{};
        return record;
    }
};

std::variant<std::unique_ptr<ConnectTimeOwners>, std::string> ConnectTimeOwners::open(Options options) {
    if (::geteuid() != 0) return std::string("needs root to load eBPF programs");
    std::vector<std::string> messages;
    {
        std::lock_guard lock(libbpfMessagesMutex);
        libbpfMessages = &messages;
    }
    libbpf_set_print(keepLibbpfMessage);
    struct StopKeeping {
        ~StopKeeping() {
            std::lock_guard lock(libbpfMessagesMutex);
            libbpfMessages = nullptr;
        }
    } stopKeeping;
    const auto failed = [&](const std::string& what) -> std::string {
        std::string text = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        std::lock_guard lock(libbpfMessagesMutex);
        if (!messages.empty()) text += " (" + messages.back() + ")";
        return text;
    };

    auto programs = std::make_unique<Programs>();
    if (const long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) programs->nanosecondsPerTick = std::uint64_t(1'000'000'000 / ticks);
    const auto cookie = options.networkNamespaceCookie ? options.networkNamespaceCookie : currentNetworkNamespaceCookie();
    if (!cookie) return std::string("this kernel names no network namespace cookie (before 5.14)");
    programs->netnsCookie = *cookie;

    errno = 0;
    programs->skeleton = flow_owners_bpf__open();
    if (!programs->skeleton) return failed("cannot open the eBPF programs");
    programs->skeleton->rodata->target_netns_cookie = *cookie;
    programs->skeleton->rodata->first_user_uid = programs->firstUserUID = options.firstUserUID;
    if (options.ringBytes && bpf_map__set_max_entries(programs->skeleton->maps.flow_events, *options.ringBytes) != 0)
        return failed("cannot size the ring of TCP records");
    if (flow_owners_bpf__load(programs->skeleton) != 0) return failed("cannot load the eBPF programs");
    if (!programs->skeleton->bss) return std::string("the kernel cannot share the programs' counters (no mmap of BPF arrays)");
    // Each share of the records by flow, made here and put in place before the programs run.
    for (std::uint32_t i = 0; i < HM_OWNER_SHARES; ++i) {
        errno = 0;
        const int share = bpf_map_create(BPF_MAP_TYPE_LRU_HASH, "hm_owner_share", sizeof(hm_flow_key), sizeof(hm_flow_owner),
                                         HM_OWNER_SHARE_CAPACITY, nullptr);
        if (share < 0) return failed("cannot make a share of the flow records");
        programs->shares.push_back(share);
        if (bpf_map_update_elem(bpf_map__fd(programs->skeleton->maps.flow_owner_shares), &i, &share, BPF_ANY) != 0)
            return failed("cannot put a share of the flow records in place");
    }
    programs->holdersBytes = std::size_t(::sysconf(_SC_PAGESIZE));
    void* holders = ::mmap(nullptr, programs->holdersBytes, PROT_READ, MAP_SHARED, bpf_map__fd(programs->skeleton->maps.share_holders), 0);
    if (holders == MAP_FAILED) return failed("cannot map who holds the shares of the flow records");
    programs->holders = static_cast<const hm_share_holders*>(holders);

    // At the hierarchy's root, so that every process of the machine is covered.
    const std::string cgroups = cgroupHierarchyRoot();
    if (cgroups.empty()) return std::string("the root of the cgroup v2 hierarchy is not mounted here (the socket hooks need it)");
    const int cgroup = ::open(cgroups.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) return failed("cannot open the cgroup hierarchy " + cgroups);
    auto& progs = programs->skeleton->progs;
    for (auto* program : {progs.hm_tcp_connect, progs.hm_sock_create, progs.hm_connect4, progs.hm_connect6,
                          progs.hm_sendmsg4, progs.hm_sendmsg6, progs.hm_sock_release, progs.hm_dns_reply}) {
        errno = 0;
        bpf_link* link = bpf_program__attach_cgroup(program, cgroup);
        if (!link) {
            const std::string error = failed(std::string("cannot attach ") + bpf_program__name(program) + " to " + cgroups);
            ::close(cgroup);
            return error;
        }
        programs->links.push_back(link);
    }
    ::close(cgroup);
    programs->sockets = bpf_map__fd(programs->skeleton->maps.socket_owners);
    programs->liveSockets = bpf_map__fd(programs->skeleton->maps.live_socket_owners);
    programs->flowSockets = bpf_map__fd(programs->skeleton->maps.flow_sockets);
    programs->queuedSenders = bpf_map__fd(programs->skeleton->maps.queued_senders);
    programs->lostSeen = __atomic_load_n(&programs->skeleton->bss->flow_events_lost, __ATOMIC_ACQUIRE);
    errno = 0;
    programs->ring = ring_buffer__new(bpf_map__fd(programs->skeleton->maps.flow_events), &Programs::copyEvent,
                                      programs.get(), nullptr);
    if (!programs->ring) return failed("cannot map the ring of TCP records");

    programs->closed = ring_buffer__new(bpf_map__fd(programs->skeleton->maps.closed_datagram_flows), &Programs::forgetFlow,
                                        programs.get(), nullptr);
    if (!programs->closed) return failed("cannot map the ring of closed datagram flows");
    programs->conntrack = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!programs->conntrack || mnl_socket_bind(programs->conntrack, 0, MNL_SOCKET_AUTOPID) != 0)
        return failed("cannot open a conntrack socket");
    // Bounds a lost acknowledgement.
    const timeval timeout{1, 0};
    ::setsockopt(mnl_socket_get_fd(programs->conntrack), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    programs->forgetting = true;
    programs->forgetter = std::thread([self = programs.get()] {
        while (self->forgetting.load()) ring_buffer__poll(self->closed, 200);
    });

    auto owners = std::unique_ptr<ConnectTimeOwners>(new ConnectTimeOwners(std::move(programs)));
    // A connection of our own must be recorded as ours, with the start time /proc gives: this also
    // catches a service in a process namespace of its own, whose ids the kernel's would not match.
    // A datagram socket's connect sends nothing. Read back both ways the service reads a socket's owner:
    // by its cookie, and through a descriptor of it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return failed("cannot make the check socket");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint64_t probeCookie = 0;
    socklen_t length = sizeof probeCookie;
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
                           ::getsockopt(probe, SOL_SOCKET, SO_COOKIE, &probeCookie, &length) == 0;
    // Both while the socket lives: its entry by cookie goes with it.
    const auto byDescriptor = owners->findSocketAt(probe);
    const auto record = connected ? owners->findSocket(probeCookie) : std::nullopt;
    ::close(probe);
    if (!connected) return failed("cannot make the check connection on loopback");
    if (!record) return std::string("the check connection was not recorded");
    if (!byDescriptor || byDescriptor->owner != record->owner)
        return std::string("the check connection's owner cannot be read through its descriptor");
    if (record->owner.pid != ::getpid() || processStartTime(::getpid()) != record->owner.startTime)
        return std::string("the check connection was recorded with another process id or start time (a process namespace?)");
    return owners;
}

ConnectTimeOwners::ConnectTimeOwners(std::unique_ptr<Programs> programs) : programs_(std::move(programs)) {}
ConnectTimeOwners::~ConnectTimeOwners() = default;

std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::find(const PacketTuple& tuple, std::optional<std::uint32_t> uid) const {
    if (tuple.family != AF_INET && tuple.family != AF_INET6) return std::nullopt;
    // Only TCP records come through the ring (datagrams are recorded at every send, too often for it).
    if (tuple.protocol == IPPROTO_TCP)
        if (const auto copy = programs_->copyOf(keyOf(tuple, programs_->netnsCookie))) return programs_->recordOf(*copy);
    return findInMap(tuple, uid);
}

std::size_t ConnectTimeOwners::heldCopies() const {
    std::lock_guard lock(programs_->copiesMutex);
    return programs_->copies.size();
}

std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findInMap(const PacketTuple& tuple, std::optional<std::uint32_t> uid) const {
    if (tuple.family != AF_INET && tuple.family != AF_INET6) return std::nullopt;
    // The share of the socket's user; every share when the user is not known.
    std::uint32_t first = 0, last = HM_OWNER_SHARES - 1;
    if (uid) first = last = programs_->shareOf(*uid);
    for (std::uint32_t index = first; index <= last; ++index) {
        const int share = programs_->shares[index];
        hm_flow_key key = keyOf(tuple, programs_->netnsCookie);
        hm_flow_owner value{};
        bool found = bpf_map_lookup_elem(share, &key, &value) == 0;
        // A datagram sent without a fixed source address was recorded before the route chose one.
        const bool ping = tuple.protocol == IPPROTO_ICMP || tuple.protocol == IPPROTO_ICMPV6;
        if (!found && (tuple.protocol == IPPROTO_UDP || tuple.protocol == IPPROTO_UDPLITE || ping)) {
            std::memset(key.local_address, 0, sizeof key.local_address);
            found = bpf_map_lookup_elem(share, &key, &value) == 0;
        }
        // An unconnected ping socket left its owner by its echo identifier alone as it closed.
        if (!found && ping && tuple.localPort != 0) {
            std::memset(key.remote_address, 0, sizeof key.remote_address);
            found = bpf_map_lookup_elem(share, &key, &value) == 0;
        }
        if (found) return programs_->recordOf(value);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ConnectTimeOwners::shareOf(std::uint32_t uid) const { return programs_->shareOf(uid); }

std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findSocket(std::uint64_t cookie) const {
    hm_flow_owner value{};
    if (cookie == 0 || bpf_map_lookup_elem(programs_->liveSockets, &cookie, &value) != 0) return std::nullopt;
    return programs_->recordOf(value);
}

std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findSocketAt(int descriptor) const {
    hm_flow_owner value{};
    if (descriptor < 0 || bpf_map_lookup_elem(programs_->sockets, &descriptor, &value) != 0) return std::nullopt;
    return programs_->recordOf(value);
}

std::optional<std::uint64_t> ConnectTimeOwners::dnsReplyCopies() const {
    return __atomic_load_n(&programs_->skeleton->bss->dns_replies, __ATOMIC_ACQUIRE);
}

DatagramSocketPrograms ConnectTimeOwners::datagramSocketPrograms() const {
    return {bpf_program__fd(programs_->skeleton->progs.hm_admit_datagram),
            bpf_program__fd(programs_->skeleton->progs.hm_foreign_datagram),
            bpf_program__fd(programs_->skeleton->progs.hm_datagram_sender)};
}

namespace {

/// The key the programs keep a socket let through on a flow by: the flow as its packet leaves.
hm_flow_socket flowSocketOf(const PacketTuple& tuple, std::uint64_t netnsCookie, std::uint64_t socketCookie) {
    hm_flow_socket entry{};
    entry.flow = keyOf(tuple, netnsCookie);
    entry.socket_cookie = socketCookie;
    return entry;
}

}  // namespace

std::optional<ConnectTimeOwners::Record> ConnectTimeOwners::findQueuedSender(const PacketTuple& tuple) const {
    if (tuple.inbound || (tuple.family != AF_INET && tuple.family != AF_INET6)) return std::nullopt;
    const hm_flow_key key = keyOf(tuple, programs_->netnsCookie);
    hm_flow_owner value{};
    if (bpf_map_lookup_elem(programs_->queuedSenders, &key, &value) != 0 || Programs::olderThanLifetime(value.recorded_at_ns))
        return std::nullopt;
    return programs_->recordOf(value);
}

void ConnectTimeOwners::admit(const PacketTuple& tuple, std::uint64_t socketCookie) const {
    if (tuple.inbound || (tuple.family != AF_INET && tuple.family != AF_INET6) || socketCookie == 0) return;
    const hm_flow_socket entry = flowSocketOf(tuple, programs_->netnsCookie, socketCookie);
    const std::uint8_t admitted = 1;
    bpf_map_update_elem(programs_->flowSockets, &entry, &admitted, BPF_ANY);
}

bool ConnectTimeOwners::admitted(const PacketTuple& tuple, std::uint64_t socketCookie) const {
    if (tuple.family != AF_INET && tuple.family != AF_INET6) return false;
    const hm_flow_socket entry = flowSocketOf(tuple, programs_->netnsCookie, socketCookie);
    std::uint8_t value = 0;
    return bpf_map_lookup_elem(programs_->flowSockets, &entry, &value) == 0;
}

#endif

}  // namespace harrowmet
