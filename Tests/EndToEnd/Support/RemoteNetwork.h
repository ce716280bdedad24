/*
 * Forks a small TCP and DNS server and wires it to the caller's network namespace. Parent and
 * child take turns over two pipes, one byte per step: the child reports its new namespace, start
 * builds the link into it and says go, then the child sets up its end, opens its sockets and
 * reports ready. From then on farSide loops in the child and hands DNS datagrams to answer. The
 * parent keeps just the child's pid, with which the destructor kills and reaps it.
 */
#pragma once

// The far side of the test's private network: a child process in a network namespace of its own,
// joined to the test's namespace by a veth pair. It holds several addresses, greets every TCP
// connection on one port with "hello", and answers DNS A queries for a fixed table of names, so the
// network service sees real DNS replies come in on a real interface.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet::endtoend {

class RemoteNetwork {
public:
    struct Configuration {
        std::string localAddress;               // this namespace's end, with prefix length 24
        // Needs at least one entry, since farSide takes the front. Those in the same /24 as
        // localAddress are reached directly over h0; no other route is added here.
        std::vector<std::string> addresses;     // the far end's, the first one serves DNS
        std::uint16_t port = 8080;
        std::map<std::string, std::string> names;  // lower-case name -> IPv4 address
    };

    RemoteNetwork() = default;
    RemoteNetwork(const RemoteNetwork&) = delete;
    RemoteNetwork& operator=(const RemoteNetwork&) = delete;
    ~RemoteNetwork() {
        // pid_ is -1 before start and after a failed fork, and kill with -1 would signal every
        // process the caller may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    /// None once the far side serves, else what failed.
    std::optional<std::string> start(const Configuration& configuration) {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return "pipe failed";
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl; one already gone shows
            // as a changed parent pid.
            if (::getppid() != parent) ::_exit(126);
            ::close(up[0]);
            ::close(down[1]);
            farSide(configuration, up[1], down[0]);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        std::optional<std::string> failure;
        // The child must have left this namespace before the link is made, because "netns" with
        // its pid puts r0 into whichever namespace it is in at that moment.
        if (read(up[0]) != 'n') {
            failure = "the far side found no network namespace";
        } else {
            const std::string pid = std::to_string(pid_);
            for (const auto& command : std::vector<std::vector<std::string>>{
                     {"ip", "link", "add", "h0", "type", "veth", "peer", "name", "r0", "netns", pid},
                     {"ip", "addr", "add", configuration.localAddress + "/24", "dev", "h0"},
                     {"ip", "link", "set", "h0", "up"}}) {
                const auto result = runCommand(command);
                if (result.exitStatus != 0) {
                    failure = command[1] + " " + command[2] + " failed: " + result.output;
                    break;
                }
            }
            // Sent on failure too, so that the child exits at once instead of waiting out its 10
            // s.
            const char go = failure ? 'x' : 'g';
            (void)!::write(down[1], &go, 1);
            if (!failure) {
                const char answer = read(up[0]);
                if (answer != 'r') failure = answer == 'a' ? "the far side could not take its addresses"
                                                           : "the far side could not open its sockets";
            }
        }
        ::close(up[0]);
        ::close(down[1]);
        return failure;
    }

private:
    /// One byte from the pipe within 10 s; 0 for none.
    static char read(int fd) {
        // A closed pipe also wakes poll, so a child that exits early yields 0 without the full
        // wait; no step may therefore use a zero byte.
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        if (::poll(&p, 1, 10'000) > 0 && ::read(fd, &byte, 1) == 1) return byte;
        return 0;
    }

    [[noreturn]] static void farSide(const Configuration& c, int up, int down) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        (void)!::write(up, "n", 1);
        if (read(down) != 'g') ::_exit(1);
        bool configured = runCommand({"ip", "link", "set", "lo", "up"}).exitStatus == 0;
        for (const auto& address : c.addresses)
            configured = configured && runCommand({"ip", "addr", "add", address + "/24", "dev", "r0"}).exitStatus == 0;
        configured = configured && runCommand({"ip", "link", "set", "r0", "up"}).exitStatus == 0;
        if (!configured) {
            (void)!::write(up, "a", 1);
            ::_exit(1);
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(c.port);
        // Bound to one address, not all, so replies leave from the address that was asked. The
        // bind needs r0 to hold it already, hence the ip commands first.
        sockaddr_in resolver{};
        resolver.sin_family = AF_INET;
        resolver.sin_port = htons(53);
        ::inet_pton(AF_INET, c.addresses.front().c_str(), &resolver.sin_addr);
        if (listener < 0 || dns < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listener, 64) != 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver) != 0) {
            (void)!::write(up, "s", 1);
            ::_exit(1);
        }
        (void)!::write(up, "r", 1);
        // Ends only by SIGKILL, from the destructor or the death of the starting thread.
        for (;;) {
            pollfd p[2] = {{listener, POLLIN, 0}, {dns, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection >= 0) {
                    (void)!::send(connection, "hello\n", 6, MSG_NOSIGNAL);
                    ::close(connection);
                }
            }
            if (p[1].revents & POLLIN) answer(dns, c.names);
        }
    }

    /// Answers one query: an A record from the table, or "no such name".
    static void answer(int fd, const std::map<std::string, std::string>& names) {
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Dropped without a reply: anything shorter than the 12-byte header, or whose question
        // count is not exactly one.
        if (n < 12 || query[4] != 0 || query[5] != 1) return;
        std::string name;
        std::size_t at = 12;
        while (at < std::size_t(n) && query[at] != 0) {
            const std::size_t length = query[at++];
            if (length > 63 || at + length > std::size_t(n)) return;
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < length; ++i) name += char(std::tolower(query[at + i]));
            at += length;
        }
        if (at + 5 > std::size_t(n)) return;
        const std::size_t questionEnd = at + 5;  // the terminating zero, type and class
        const bool wantsA = query[at + 1] == 0 && query[at + 2] == 1;
        const auto found = names.find(name);
        in_addr address{};
        // A table value that is not a valid IPv4 address counts as an unknown name.
        const bool known = found != names.end() && ::inet_pton(AF_INET, found->second.c_str(), &address) == 1;

        // The copy keeps the id and question that the client matches. Cutting at questionEnd drops
        // additional records such as EDNS, so their counts are zeroed below.
        std::vector<unsigned char> reply(query, query + questionEnd);
        reply[2] = 0x81;                        // a response; recursion desired
        reply[3] = known ? 0x80 : 0x83;         // recursion available; no such name when unknown
        reply[6] = 0;
        // A known name asked for another type, such as AAAA, gets zero answers but no error, so it
        // still counts as existing.
        reply[7] = known && wantsA ? 1 : 0;     // answers
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (known && wantsA) {
            // 0xc00c points back to the name at offset 12; then type A, class IN, a TTL of 0x012c
            // = 300 s and a data length of 4.
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4};
            reply.insert(reply.end(), std::begin(record), std::end(record));
            const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }

    pid_t pid_ = -1;
};

}  // namespace harrowmet::endtoend
