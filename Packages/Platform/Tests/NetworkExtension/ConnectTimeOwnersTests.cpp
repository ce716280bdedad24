// The connect-time records, loaded for real (root, in a private network namespace): each kind of
// socket a program can send from is recorded with the process that connected or sent, and a socket
// handed to another process before it connects stays with the one that connected.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/NetworkExtension/ConnectTimeOwners.h"
#include "Platform/NetworkExtension/FlowOwners.h"
#include "PrivateNetwork.h"

namespace harrowmet {
namespace {

constexpr std::uint16_t listenerPort = 7400;

sockaddr_storage endpoint(int family, const char* text, std::uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, text, &v4->sin_addr);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    }
    return address;
}

socklen_t lengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

/// The address and port of a socket address; an IPv4-mapped IPv6 address as IPv4, as its packets go.
void fill(const sockaddr_storage& address, int& family, std::array<std::uint8_t, 16>& bytes, std::uint16_t& port) {
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        family = AF_INET;
        std::memcpy(bytes.data(), &v4->sin_addr, 4);
        port = ntohs(v4->sin_port);
        return;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        family = AF_INET;
        std::memcpy(bytes.data(), v6->sin6_addr.s6_addr + 12, 4);
        return;
    }
    family = AF_INET6;
    std::memcpy(bytes.data(), &v6->sin6_addr, 16);
}

/// The tuple of the first packet a socket sends to `remote`; an unspecified local address (an
/// unconnected datagram socket) is the loopback address the route picks.
PacketTuple tupleOf(int socket, int protocol, const sockaddr_storage& remote) {
    PacketTuple tuple;
    tuple.protocol = protocol;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    fill(remote, tuple.family, tuple.remoteAddress, tuple.remotePort);
    int family = 0;
    fill(local, family, tuple.localAddress, tuple.localPort);
    if (std::all_of(tuple.localAddress.begin(), tuple.localAddress.end(), [](std::uint8_t b) { return b == 0; }))
        tuple.localAddress = tuple.remoteAddress;
    return tuple;
}

struct Sent {
    pid_t pid = 0;
    PacketTuple tuple;
    bool ok = false;
};

/// Runs `body` in a child process that reports the tuple it sent from and stays until `check` has
/// looked at it; what check says.
std::string inChild(const std::function<std::optional<PacketTuple>()>& body, const std::function<std::string(const Sent&)>& check) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        Sent sent;
        sent.pid = ::getpid();
        if (auto tuple = body()) {
            sent.tuple = *tuple;
            sent.ok = true;
        }
        (void)!::write(report[1], &sent, sizeof sent);
        char byte;
        pollfd p{release[0], POLLIN, 0};
        ::poll(&p, 1, 10000);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    Sent sent;
    pollfd p{report[0], POLLIN, 0};
    std::string outcome;
    if (::poll(&p, 1, 10000) != 1 || ::read(report[0], &sent, sizeof sent) != ssize_t(sizeof sent)) outcome = "the child sent no report";
    else if (!sent.ok) outcome = "the child could not send";
    else outcome = check(sent);
    (void)!::write(release[1], "x", 1);
    ::close(report[0]);
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    return outcome;
}

/// The owner as the queue reader finds it: the socket first, then its owner.
std::string expectOwner(FlowOwners& owners, const Sent& sent, pid_t owner) {
    const auto socket = owners.socketOf(sent.tuple);
    if (!socket) return "no socket";
    const auto found = owners.ownerOf(sent.tuple, socket, std::nullopt);
    if (!found) return "no owner";
    if (found->pid != owner) return "owned by pid " + std::to_string(found->pid) + ", not " + std::to_string(owner);
    if (processStartTime(owner) != found->startTime) return "the start time is not the one /proc gives";
    if (found->uid != ::getuid()) return "the uid";
    // A flow found in the records carries the exec generation the kernel counted; the /proc way has none.
    if ((*socket & ConnectTimeFlowOwners::recordedSocket) && !found->execGeneration) return "no exec generation";
    return "";
}

/// The connect-time owners, or why the test cannot run here ("skip: ...").
std::variant<std::unique_ptr<FlowOwners>, std::string> openOwners() {
    auto opened = ConnectTimeOwners::open({});
    if (auto* why = std::get_if<std::string>(&opened)) return "skip: cannot load the connect-time programs: " + *why;
    return std::make_unique<ConnectTimeFlowOwners>(std::move(std::get<std::unique_ptr<ConnectTimeOwners>>(opened)));
}

struct SocketCase {
    const char* name;
    int family;
    int type;
    int protocol;
    const char* remote;
    bool connects;
    const char* bindTo = nullptr;
};

TEST(ConnectTimeOwners, EveryKindOfSocketIsRecordedWithTheProcessThatConnectedOrSent) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        auto opened = openOwners();
        if (auto* why = std::get_if<std::string>(&opened)) return *why;
        auto& owners = *std::get<std::unique_ptr<FlowOwners>>(opened);
        // Listeners, so that TCP connects complete.
        for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
            const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto local = endpoint(family, address, listenerPort);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0 || ::listen(listener, 16) != 0)
                return std::string("listen on ") + address;
        }
        const SocketCase cases[] = {
            {"TCP over IPv4", AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", true},
            {"TCP over IPv6", AF_INET6, SOCK_STREAM, IPPROTO_TCP, "::1", true},
            {"TCP from an IPv6 socket to an IPv4-mapped address", AF_INET6, SOCK_STREAM, IPPROTO_TCP, "::ffff:127.0.0.1", true},
            {"connected UDP over IPv4", AF_INET, SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", true},
            {"connected UDP over IPv6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "::1", true},
            {"connected UDP-Lite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, "127.0.0.1", true},
            {"unconnected UDP over IPv4", AF_INET, SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", false},
            {"unconnected UDP over IPv6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "::1", false},
            {"unconnected UDP bound to its address", AF_INET, SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", false, "127.0.0.1"},
        };
        std::string failures;
        for (const auto& c : cases) {
            const auto remote = endpoint(c.family, c.remote, listenerPort);
            const auto outcome = inChild(
                [&]() -> std::optional<PacketTuple> {
                    const int socket = ::socket(c.family, c.type | SOCK_CLOEXEC, c.protocol);
                    if (socket < 0) return std::nullopt;
                    if (c.bindTo) {
                        const auto local = endpoint(c.family, c.bindTo, 0);
                        if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0) return std::nullopt;
                    }
                    if (c.connects) {
                        if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote)) != 0) return std::nullopt;
                    } else if (::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote)) != 1) {
                        return std::nullopt;
                    }
                    return tupleOf(socket, c.protocol, remote);
                },
                [&](const Sent& sent) { return expectOwner(owners, sent, sent.pid); });
            if (!outcome.empty()) failures += std::string(failures.empty() ? "" : "; ") + c.name + ": " + outcome;
        }
        return failures;
    });
}

// A program hands its socket to another before it connects: the flow is the connecting program's,
// whoever else holds the socket then.
TEST(ConnectTimeOwners, ASocketHandedToAnotherProcessStaysWithTheOneThatConnects) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        auto opened = openOwners();
        if (auto* why = std::get_if<std::string>(&opened)) return *why;
        auto& owners = *std::get<std::unique_ptr<FlowOwners>>(opened);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto local = endpoint(AF_INET, "127.0.0.1", listenerPort);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0 || ::listen(listener, 16) != 0)
            return "listen";
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair";
        // The holder takes the socket and keeps it until the test ends.
        const pid_t holder = ::fork();
        if (holder == 0) {
            char byte;
            char control[CMSG_SPACE(sizeof(int))] = {};
            iovec data{&byte, 1};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(pair[1], &message, 0) != 1) ::_exit(1);
            (void)!::write(pair[1], "k", 1);
            ::sleep(30);
            ::_exit(0);
        }
        struct EndHolder {
            pid_t pid;
            ~EndHolder() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } endHolder{holder};
        const auto remote = endpoint(AF_INET, "127.0.0.1", listenerPort);
        return inChild(
            [&]() -> std::optional<PacketTuple> {
                const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                char byte = 's';
                char control[CMSG_SPACE(sizeof(int))] = {};
                iovec data{&byte, 1};
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &socket, sizeof socket);
                if (::sendmsg(pair[0], &message, 0) != 1 || ::read(pair[0], &byte, 1) != 1) return std::nullopt;
                if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote)) != 0) return std::nullopt;
                return tupleOf(socket, IPPROTO_TCP, remote);
            },
            [&](const Sent& sent) { return expectOwner(owners, sent, sent.pid); });
    });
}

/// A TCP socket of this process connected to `remote` (from `localPort` when given, the address
/// reusable); -1 when it failed.
int connectTcp(const sockaddr_storage& remote, std::uint16_t localPort = 0) {
    const int socket = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (localPort) {
        const auto local = endpoint(remote.ss_family, remote.ss_family == AF_INET ? "127.0.0.1" : "::1", localPort);
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0) {
            ::close(socket);
            return -1;
        }
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

/// Closes with a reset, so the addresses and ports are free again at once.
void abort(int socket) {
    linger now{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(socket);
}

/// What find() gives against the map's own record: empty when they agree and name `pid`.
std::string sameAsMap(const ConnectTimeOwners& owners, const PacketTuple& tuple, pid_t pid) {
    const auto found = owners.find(tuple);
    const auto inMap = owners.findInMap(tuple);
    if (!found || !inMap) return found ? "the map has no record" : "no record found";
    if (!(*found == *inMap)) return "found pid " + std::to_string(found->owner.pid) + ", the map has " + std::to_string(inMap->owner.pid);
    if (found->owner.pid != pid) return "owned by pid " + std::to_string(found->owner.pid) + ", not " + std::to_string(pid);
    return "";
}

// TCP records are read from copies taken off the ring: they must answer as the map does, for flows
// of either family, after the ring overflowed, and for a new socket on the addresses and ports of one
// whose copy is held, even when the new socket's record was lost to a full ring.
TEST(ConnectTimeOwners, CopiesFromTheRingAnswerAsTheMapDoes) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // A ring of one page holds a few dozen records.
        auto opened = ConnectTimeOwners::open({std::nullopt, 4096});
        if (auto* why = std::get_if<std::string>(&opened)) return "skip: cannot load the connect-time programs: " + *why;
        const auto& owners = *std::get<std::unique_ptr<ConnectTimeOwners>>(opened);
        for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
            const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto local = endpoint(family, address, listenerPort);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0 || ::listen(listener, 1024) != 0)
                return std::string("listen on ") + address;
        }
        const auto v4 = endpoint(AF_INET, "127.0.0.1", listenerPort);
        const auto v6 = endpoint(AF_INET6, "::1", listenerPort);
        std::vector<std::pair<int, PacketTuple>> open;
        const auto connectSome = [&](int count) -> bool {
            for (int i = 0; i < count; ++i) {
                const auto& remote = i % 2 ? v6 : v4;
                const int socket = connectTcp(remote);
                if (socket < 0) return false;
                open.emplace_back(socket, tupleOf(socket, IPPROTO_TCP, remote));
            }
            return true;
        };
        const auto checkAll = [&](const char* when) -> std::string {
            for (const auto& [socket, tuple] : open)
                if (auto failure = sameAsMap(owners, tuple, ::getpid()); !failure.empty()) return std::string(when) + ": " + failure;
            return "";
        };

        if (!connectSome(10)) return "connect";
        if (auto failure = checkAll("a few flows"); !failure.empty()) return failure;
        if (owners.heldCopies() == 0) return "no copy was taken from the ring";

        // One flow's copy is held; then the ring overflows, none read meanwhile.
        const std::uint16_t reusedPort = 40123;
        const int first = connectTcp(v4, reusedPort);
        if (first < 0) return "connect from the reused port";
        const PacketTuple reused = tupleOf(first, IPPROTO_TCP, v4);
        if (auto failure = sameAsMap(owners, reused, ::getpid()); !failure.empty()) return "the reused flow: " + failure;
        if (!connectSome(200)) return "connect to overflow the ring";
        // The same addresses and ports from another process, its record lost to the full ring: the
        // copy held is this process's and must not answer.
        abort(first);
        const auto handedOver = inChild(
            [&]() -> std::optional<PacketTuple> {
                const int socket = connectTcp(v4, reusedPort);
                if (socket < 0) return std::nullopt;
                return tupleOf(socket, IPPROTO_TCP, v4);
            },
            [&](const Sent& sent) -> std::string {
                if (!(sent.tuple == reused)) return "the child's flow has other addresses or ports";
                return sameAsMap(owners, sent.tuple, sent.pid);
            });
        if (!handedOver.empty()) return "a new socket on the addresses and ports of a held copy: " + handedOver;
        if (auto failure = checkAll("after the ring overflowed"); !failure.empty()) return failure;
        // Copies are taken again once the ring has room.
        if (!connectSome(4)) return "connect after the overflow";
        if (auto failure = checkAll("after the overflow, new flows"); !failure.empty()) return failure;
        if (owners.heldCopies() == 0) return "no copy was taken after the overflow";
        for (const auto& [socket, tuple] : open) abort(socket);
        return "";
    });
}

TEST(ConnectTimeOwners, TheServiceFallsBackToProcWhenAskedAndSaysSo) {
    const auto owners = makeFlowOwners(FlowOwnerMethod::proc);
    EXPECT_NE(dynamic_cast<ProcFlowOwners*>(owners.get()), nullptr);
    EXPECT_NE(owners->description().find("sock_diag and /proc"), std::string::npos);
    EXPECT_FALSE(owners->dnsReplyCopies());
}


// The programs attach at the root of the cgroup v2 hierarchy, never at a mount that covers only a
// subtree: a bind mount of a subtree, or the root of a cgroup namespace (whose mount also reads "/").
/// In a child of `uid`: an unconnected datagram to loopback from a socket closed at once (its record by
/// flow is all that names its sender); the tuple and the child's pid.
std::optional<Sent> recordedAs(std::uint32_t uid) {
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        Sent sent;
        sent.pid = ::getpid();
        if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto remote = endpoint(AF_INET, "127.0.0.1", 9);
            sent.ok = socket >= 0 && ::sendto(socket, "r", 1, 0, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote)) == 1;
            if (sent.ok) sent.tuple = tupleOf(socket, IPPROTO_UDP, remote);
            ::close(socket);
        }
        (void)!::write(report[1], &sent, sizeof sent);
        ::_exit(0);
    }
    ::close(report[1]);
    Sent sent;
    const bool read = child > 0 && ::read(report[0], &sent, sizeof sent) == ssize_t(sizeof sent);
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!read || !sent.ok) return std::nullopt;
    return sent;
}

/// In a child of `uid`: `count` datagram sockets, each connected to its own loopback port and closed,
/// every one leaving a record by its flow.
bool floodAs(std::uint32_t uid, int count) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto remote = endpoint(AF_INET, "127.0.0.2", std::uint16_t(1000 + i % 60000));
            if (socket < 0) ::_exit(2);
            ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), lengthOf(remote));
            ::close(socket);
        }
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ConnectTimeOwners, AFloodOfRecordsPushesOutOnlyThoseOfTheUserWhoFloods) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        auto opened = ConnectTimeOwners::open({});
        if (auto* why = std::get_if<std::string>(&opened)) return "skip: cannot load the connect-time programs: " + *why;
        const auto& owners = *std::get<std::unique_ptr<ConnectTimeOwners>>(opened);
        constexpr std::uint32_t user = 61010, otherUser = 61020, system = 110;
        struct Row {
            const char* what;
            std::uint32_t victim;
            std::uint32_t flooder;
            bool kept;
        };
        // (The same user's flood may push the record out, but need not: the kernel's LRU lists keep a
        // record another processor wrote out of reach for a while, so that is not checked.)
        // More records than the whole of the earlier shared table held.
        const Row rows[] = {
            {"a user's record, another user floods", user, otherUser, true},
            {"a system account's record, a user floods", system, otherUser, true},
        };
        for (const Row& row : rows) {
            const auto sent = recordedAs(row.victim);
            if (!sent) return std::string(row.what) + ": the victim could not send";
            const auto before = owners.find(sent->tuple, row.victim);
            if (!before || before->owner.pid != sent->pid) return std::string(row.what) + ": not recorded";
            if (!floodAs(row.flooder, 70000)) return std::string(row.what) + ": the flood failed";
            const auto after = owners.find(sent->tuple, row.victim);
            const bool kept = after && after->owner.pid == sent->pid;
            if (kept != row.kept)
                return std::string(row.what) + (kept ? ": kept" : ": pushed out") + " (shares " + std::to_string(owners.shareOf(row.victim).value_or(99)) +
                       ", " + std::to_string(owners.shareOf(row.flooder).value_or(99)) + ")";
        }
        // Each user's records are in a share of their own, the system accounts' in the first.
        if (owners.shareOf(system) != 0u) return std::string("the system accounts' share");
        if (!owners.shareOf(user) || *owners.shareOf(user) == 0 || owners.shareOf(user) == owners.shareOf(otherUser))
            return std::string("the users' shares");
        return std::string();
    }, std::chrono::seconds(300));
}

TEST(ConnectTimeOwners, TheProgramsAttachAtTheRootOfTheCgroupHierarchy) {
    const std::string namespaced = "50 31 0:38 / /run/inner rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string subtree = "51 31 0:38 /user.slice /run/bound rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string whole = "41 31 0:38 / /sys/fs/cgroup/with\\040space rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string other = "42 31 0:39 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    const auto rootIs = [](const std::string& wanted) {
        return [wanted](const std::string& path) { return path == wanted; };
    };
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string expected;
    };
    const Case cases[] = {
        {"the namespace's mount and a subtree come first", other + namespaced + subtree + whole, "/sys/fs/cgroup/with space"},
        {"only a cgroup namespace's root", namespaced, ""},
        {"only a subtree", subtree, ""},
        {"no cgroup2 at all", other, ""},
        {"a line cut short", "41 31 0:38 / /x rw - cgroup2", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cgroupHierarchyRoot(c.mountinfo, rootIs("/sys/fs/cgroup/with space")), c.expected) << c.what;
    // This machine's: its root directory is the hierarchy's first inode.
    if (const auto root = cgroupHierarchyRoot(); !root.empty()) {
        struct stat info;
        ASSERT_EQ(::stat(root.c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, 1u);
    }
}

}  // namespace
}  // namespace harrowmet
