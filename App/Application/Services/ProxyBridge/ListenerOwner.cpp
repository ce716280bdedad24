/*
 * Asks the kernel through a netlink socket which TCP sockets listen on a port, and keeps the user
 * IDs of those that a connection to the given address could reach. The address text is turned into
 * bytes first, then each dump of one address family is filtered by port and bound address. One
 * failed dump makes the whole answer none instead of a partial list. The ownership test builds on
 * that list.
 */
#include "Application/Services/ProxyBridge/ListenerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace harrowmet::ListenerOwner {

namespace {

// Closes the netlink socket on each of the many early returns of the dump.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct Target {
    bool isV4 = false;
    std::array<std::uint8_t, 16> v6{};  // the IPv4 address mapped into IPv6 for an IPv4 target
    std::array<std::uint8_t, 4> v4{};
};

std::optional<Target> parseTarget(const std::string& address) {
    Target t;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        t.isV4 = true;
        std::memcpy(t.v4.data(), &v4, 4);
        t.v6[10] = t.v6[11] = 0xFF;
        std::memcpy(t.v6.data() + 12, &v4, 4);
        return t;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(t.v6.data(), &v6, 16);
        return t;
    }
    return std::nullopt;
}

bool isZero(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Whether a listener bound to this address takes connections to the target. An IPv6 wildcard may
// take IPv4 connections too (unless it is IPv6-only, which the tables do not say): it counts.
bool reaches(const inet_diag_msg& message, const Target& target) {
    // The bound address is in network byte order, as inet_pton writes the target, so the bytes
    // compare directly. An IPv4 socket uses just the first four of them.
    const auto* bound = reinterpret_cast<const std::uint8_t*>(message.id.idiag_src);
    if (message.idiag_family == AF_INET) {
        if (!target.isV4) return false;
        return isZero(bound, 4) || std::memcmp(bound, target.v4.data(), 4) == 0;
    }
    if (message.idiag_family == AF_INET6) return isZero(bound, 16) || std::memcmp(bound, target.v6.data(), 16) == 0;
    return false;
}

// Every TCP listener of one address family, by a sock_diag dump; false when the dump fails.
bool dumpListeners(int family, std::uint16_t port, const Target& target, std::vector<uid_t>& out) {
    Descriptor sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump request is answered with a series of messages that ends in NLMSG_DONE, possibly
    // spread over several datagrams, hence the receive loop below.
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    // The states field is a bit mask indexed by TCP state; this one bit leaves out connected and
    // closing sockets.
    query.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

    alignas(nlmsghdr) char buffer[32768];
    while (true) {
        pollfd ready{sock.fd, POLLIN, 0};
        // The kernel answers at once; the bound only keeps a broken table from holding the caller.
        if (::poll(&ready, 1, 2000) <= 0) return false;
        const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The request names no port, so listeners on other ports arrive too and are dropped
            // here. The port comes in network byte order.
            if (ntohs(message->id.idiag_sport) != port) continue;
            if (reaches(*message, target)) out.push_back(message->idiag_uid);
        }
        if (n == 0) return false;
    }
}

}  // namespace

std::optional<std::vector<uid_t>> owners(const std::string& address, std::uint16_t port) {
    const std::optional<Target> target = parseTarget(address);
    if (!target) return std::nullopt;
    std::vector<uid_t> out;
    // An IPv6 target skips this dump because reaches refuses IPv4 listeners for it. An IPv4 target
    // needs both dumps, since an IPv6 wildcard socket may take its connections.
    if (target->isV4 && !dumpListeners(AF_INET, port, *target, out)) return std::nullopt;
    if (!dumpListeners(AF_INET6, port, *target, out)) return std::nullopt;
    return out;
}

bool isOwnedBy(const std::string& address, std::uint16_t port, uid_t uid) {
    const std::optional<std::vector<uid_t>> found = owners(address, port);
    // Unreadable tables and a port without a listener both count as not owned, so the loop below
    // never passes an empty list.
    if (!found || found->empty()) return false;
    for (const uid_t owner : *found)
        if (owner != uid) return false;
    return true;
}

}  // namespace harrowmet::ListenerOwner
