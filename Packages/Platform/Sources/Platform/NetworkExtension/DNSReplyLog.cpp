#include "Platform/NetworkExtension/DNSReplyLog.h"
#include "Platform/NetworkExtension/NetlinkRequest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

namespace harrowmet {

namespace {

/// A netfilter socket bound to one log group: every packet whole, one per message, each numbered.
std::variant<int, std::string> openGroup(std::uint16_t group) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket) return std::string("cannot open a netfilter socket: ") + std::strerror(errno);
    const auto fail = [&](const char* what) -> std::string {
        std::string message = std::string(what) + ": " + std::strerror(errno);
        mnl_socket_close(socket);
        return message;
    };
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return fail("cannot bind the netfilter socket");
    char buffer[8192];
    nlmsghdr* message = nflog_nlmsg_put_header(buffer, NFULNL_MSG_CONFIG, AF_UNSPEC, group);
    nflog_attr_put_cfg_cmd(message, NFULNL_CFG_CMD_BIND);
    if (!sendAndAck(socket, message)) return fail("cannot bind the log group");
    message = nflog_nlmsg_put_header(buffer, NFULNL_MSG_CONFIG, AF_UNSPEC, group);
    nflog_attr_put_cfg_mode(message, NFULNL_COPY_PACKET, 0xffff);
    // One packet per message, sent at once: by default the kernel batches them for up to a second,
    // and a flow would then start before its name is known.
    mnl_attr_put_u32(message, NFULA_CFG_QTHRESH, htonl(1));
    // Numbered per group: a gap is a copy the kernel could not queue to us.
    mnl_attr_put_u16(message, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    if (!sendAndAck(socket, message)) return fail("cannot configure the log group");
    int on = 1;
    mnl_socket_setsockopt(socket, NETLINK_NO_ENOBUFS, &on, sizeof on);
    const int fd = ::dup(mnl_socket_get_fd(socket));
    mnl_socket_close(socket);
    if (fd < 0) return std::string("cannot keep the log socket");
    return fd;
}

}  // namespace

std::variant<std::unique_ptr<DNSReplyLog>, std::string> DNSReplyLog::open(std::uint16_t queryGroup, std::uint16_t replyGroup,
                                                                         std::shared_ptr<DNSAnswerTable> table) {
    auto queries = openGroup(queryGroup);
    if (auto* error = std::get_if<std::string>(&queries)) return "queries: " + *error;
    auto replies = openGroup(replyGroup);
    if (auto* error = std::get_if<std::string>(&replies)) {
        ::close(std::get<int>(queries));
        return "replies: " + *error;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(std::get<int>(queries));
        ::close(std::get<int>(replies));
        return std::string("cannot make the log's wake-up");
    }
    return std::unique_ptr<DNSReplyLog>(new DNSReplyLog(std::get<int>(queries), std::get<int>(replies), wake, std::move(table)));
}

DNSReplyLog::DNSReplyLog(int querySocket, int replySocket, int wakeFd, std::shared_ptr<DNSAnswerTable> table)
    : querySocket_(querySocket), replySocket_(replySocket), wake_(wakeFd), table_(std::move(table)), buffer_(0xffff + 8192) {}

DNSReplyLog::~DNSReplyLog() {
    stop();
    ::close(querySocket_);
    ::close(replySocket_);
    ::close(wake_);
}

void DNSReplyLog::start() {
    if (running_.exchange(true)) return;
    reader_ = std::thread([this] { readLoop(); });
}

void DNSReplyLog::stop() {
    if (!running_.exchange(false)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    std::uint64_t drained;
    (void)!::read(wake_, &drained, sizeof drained);
}

void DNSReplyLog::readLoop() {
    while (running_) {
        pollfd fds[3] = {{querySocket_, POLLIN, 0}, {replySocket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 3, 1000) <= 0) continue;
        if (fds[2].revents) break;
        // A new flow's readPending may have taken the messages meanwhile; then there is nothing here.
        // A query is always taken before the replies that follow it.
        std::lock_guard lock(readLock_);
        readOne(querySocket_, nextQuery_, queriesSequenced_);
        readOne(replySocket_, nextReply_, repliesSequenced_);
    }
}

std::size_t DNSReplyLog::readPending(std::size_t maximumReplies) {
    std::lock_guard lock(readLock_);
    // Every query waiting first: a reply is believed only once its query is noted, and a query copied
    // after a reply cannot be the one it answers. The rules bound how many each user can have copied.
    for (std::size_t queries = 0; queries < maximumQueriesPerRead && readOne(querySocket_, nextQuery_, queriesSequenced_); ++queries) {
    }
    std::size_t replies = 0;
    while (replies < maximumReplies && readOne(replySocket_, nextReply_, repliesSequenced_)) ++replies;
    return replies;
}

bool DNSReplyLog::lostWithin(std::chrono::steady_clock::duration window) const {
    if (lost_.load(std::memory_order_acquire) == 0) return false;
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastLoss_.load(std::memory_order_acquire)));
    return std::chrono::steady_clock::now() - last < window;
}

void DNSReplyLog::noteLost(std::uint64_t count) {
    lastLoss_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    lost_.fetch_add(count, std::memory_order_acq_rel);
}

void DNSReplyLog::record(std::span<const std::uint8_t> packet, bool incoming, std::optional<std::uint32_t> uid) {
    const auto datagram = dnsDatagram(packet);
    if (!datagram) return;
    const auto question = dnsQuestion(datagram->message);
    if (!question) return;
    const auto now = DNSAnswerTable::Clock::now();
    if (!incoming && datagram->destinationPort == 53) {
        queries_.noteQuery(*datagram, *question, uid, now);
        return;
    }
    if (!incoming || datagram->sourcePort != 53) return;
    const auto pushedOut = queries_.pushedOut();
    const auto scope = queries_.matchReply(*datagram, *question, now);
    // A reply whose query was pushed out of the table is as good as lost.
    if (!scope && pushedOut != 0 && pushedOut != queriesPushedOut_) {
        queriesPushedOut_ = pushedOut;
        noteLost(1);
    }
    if (!scope) return;  // unsolicited, or not the answer to the question asked
    table_->record(parseDNSResponse(datagram->message), now,
                   scope->machineWide ? std::nullopt : std::optional<std::uint32_t>(scope->uid));
}

bool DNSReplyLog::readOne(int socket, std::uint32_t& nextSequence, bool& sequenced) {
    const ssize_t n = ::recv(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n <= 0) return false;
    int remaining = int(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(message, remaining);
         message = mnl_nlmsg_next(message, &remaining)) {
        if (message->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) continue;
        nlattr* attributes[NFULA_MAX + 1] = {};
        if (nflog_nlmsg_parse(message, attributes) < 0 || !attributes[NFULA_PAYLOAD]) continue;
        if (attributes[NFULA_SEQ]) {
            const std::uint32_t sequence = ntohl(mnl_attr_get_u32(attributes[NFULA_SEQ]));
            // The first copy of each group sets where its count starts.
            if (sequenced && sequence != nextSequence) noteLost(std::uint32_t(sequence - nextSequence));
            nextSequence = sequence + 1;
            sequenced = true;
        }
        const std::span<const std::uint8_t> packet{static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFULA_PAYLOAD])),
                                                   mnl_attr_get_payload_len(attributes[NFULA_PAYLOAD])};
        // Copied on the way in (an input device) or on the way out: a query counts only as it leaves,
        // a reply only as it arrives, so neither can pass for the other.
        const bool incoming = attributes[NFULA_IFINDEX_INDEV] != nullptr;
        // The kernel names the sending socket's uid with each copy of a packet a local socket sent: a
        // query's answer is then kept for that user.
        std::optional<std::uint32_t> uid;
        if (attributes[NFULA_UID]) uid = ntohl(mnl_attr_get_u32(attributes[NFULA_UID]));
        // Out of memory, a copy is dropped (its address then has no name): neither the reader thread nor the
        // new flow reading it may fail for it.
        try {
            record(packet, incoming, uid);
        } catch (const std::exception&) {
        }
    }
    return true;
}

}  // namespace harrowmet
