// Ways a blocked program could get a packet past the service, tried as an unprivileged user would, on a
// real packet queue in a private network namespace with a far side behind a veth pair. Each case
// counts what reached the far side from the blocked program (a sentinel from an allowed program,
// sent after, says when everything before it was decided). Programs are forked children that drop to
// throw-away uids; the classifier knows them by pid under the test snapshot's identities.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../Platform/Tests/NetworkExtension/PrivateNetwork.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet {
namespace packet_queue_evasion_tests {

constexpr std::uint32_t blockedUID = 61001;
constexpr std::uint32_t otherUID = 61002;
constexpr std::uint16_t udpPort = 9000;
constexpr std::uint16_t inboundPort = 7600;
constexpr char blockedMark = 'B';
constexpr char sentinelMark = 'S';

std::string nearAddress() { return "10.77.0.1"; }
std::string farAddress() { return "10.77.0.2"; }

sockaddr_in farEnd(std::uint16_t port) {
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(port);
    ::inet_pton(AF_INET, farAddress().c_str(), &far.sin_addr);
    return far;
}

bool readWithin(int fd, void* into, std::size_t size, int milliseconds = 10000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1 && ::read(fd, into, size) == ssize_t(size);
}

/// A forked child that runs `body` (its exit status is the result) after dropping to `uid`, when told
/// to go. Ended by pid.
class Program {
public:
    Program(std::uint32_t uid, std::function<int()> body) {
        if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(ready_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        char byte = 'r';
        if (::write(ready_[1], &byte, 1) != 1 || !readWithin(go_[0], &byte, 1, 30000)) ::_exit(91);
        ::_exit(body());
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {go_[0], go_[1], ready_[0], ready_[1]})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }
    bool ready() {
        char byte = 0;
        return pid_ > 0 && readWithin(ready_[0], &byte, 1) && byte == 'r';
    }
    void go() { (void)!::write(go_[1], "g", 1); }
    /// Its exit status; none when it did not end within 30 s.
    std::optional<int> wait() {
        for (int waited = 0; waited < 3000; ++waited) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10'000);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int go_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
};

/// The far side: a network namespace of its own behind a veth pair, counting the UDP datagrams and
/// ICMP echo requests that reach it by the mark in their first payload byte.
class FarSide {
public:
    FarSide() {
        if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(moved_, O_CLOEXEC) != 0 ||
            ::pipe2(command_, O_CLOEXEC) != 0 || ::pipe2(result_, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        char byte = 0;
        if (::unshare(CLONE_NEWNET) != 0 || ::write(ready_[1], "n", 1) != 1 || !readWithin(moved_[0], &byte, 1)) ::_exit(1);
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "addr", "add", farAddress() + "/24", "dev", "hmfar"},
                 {"ip", "link", "set", "hmfar", "up"}})
            if (runCommand(command).exitStatus != 0) ::_exit(2);
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(udpPort);
        if (udp < 0 || icmp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) ::_exit(3);
        if (::write(ready_[1], "u", 1) != 1) ::_exit(4);
        for (;;) {
            pollfd p[3] = {{udp, POLLIN, 0}, {icmp, POLLIN, 0}, {command_[0], POLLIN, 0}};
            if (::poll(p, 3, -1) <= 0) continue;
            char buffer[2048];
            if (p[2].revents) {
                // Told to connect to the near side's listener: whether it was accepted within 3 s.
                if (::read(command_[0], buffer, 1) != 1) ::_exit(0);
                const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in near{};
                near.sin_family = AF_INET;
                near.sin_port = htons(inboundPort);
                ::inet_pton(AF_INET, nearAddress().c_str(), &near.sin_addr);
                char outcome = 'N';
                if (::connect(tcp, reinterpret_cast<sockaddr*>(&near), sizeof near) == 0) {
                    outcome = 'Y';
                } else if (errno == EINPROGRESS) {
                    pollfd w{tcp, POLLOUT, 0};
                    int error = -1;
                    socklen_t length = sizeof error;
                    if (::poll(&w, 1, 3000) == 1 && ::getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                        outcome = 'Y';
                }
                ::close(tcp);
                (void)!::write(result_[1], &outcome, 1);
            }
            if (p[0].revents) {
                // Counted, and echoed: a reply makes the flow established to conntrack.
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    (void)!::write(report_[1], buffer, 1);
                    ::sendto(udp, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(icmp, buffer, sizeof buffer, 0);
                const std::size_t header = n > 0 ? std::size_t(buffer[0] & 0x0f) * 4 : 0;
                // An echo request (type 8) with our mark right after the 8-byte ICMP header.
                if (n > 0 && std::size_t(n) > header + 8 && std::uint8_t(buffer[header]) == 8)
                    (void)!::write(report_[1], buffer + header + 8, 1);
            }
        }
    }
    ~FarSide() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {report_[0], report_[1], ready_[0], ready_[1], moved_[0], moved_[1], command_[0], command_[1], result_[0], result_[1]})
            if (fd >= 0) ::close(fd);
    }
    /// Makes the veth pair with its far end in the far namespace; what failed otherwise.
    std::string connect() {
        char byte = 0;
        if (pid_ <= 0 || !readWithin(ready_[0], &byte, 1)) return "the far side did not start";
        if (runCommand({"ip", "link", "add", "hmnear", "type", "veth", "peer", "name", "hmfar", "netns", std::to_string(pid_)})
                .exitStatus != 0)
            return "skip: cannot make a veth pair";
        if (runCommand({"ip", "addr", "add", nearAddress() + "/24", "dev", "hmnear"}).exitStatus != 0 ||
            runCommand({"ip", "link", "set", "hmnear", "up"}).exitStatus != 0)
            return "cannot set up the near end";
        if (::write(moved_[1], "m", 1) != 1 || !readWithin(ready_[0], &byte, 1)) return "the far side did not set up";
        return "";
    }
    /// Whether a TCP connection from the far side to the near side's inboundPort was accepted.
    std::optional<bool> connectsToNear() {
        char outcome = 0;
        if (::write(command_[1], "c", 1) != 1 || !readWithin(result_[0], &outcome, 1)) return std::nullopt;
        return outcome == 'Y';
    }
    /// The blocked program's packets that arrived, once the sentinel that follows them is in; none when
    /// the sentinel did not come within 10 s.
    std::optional<int> blockedArrivals(const std::function<void()>& sendSentinel) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            sendSentinel();
            pollfd p{report_[0], POLLIN, 0};
            while (::poll(&p, 1, 500) == 1) {
                char mark = 0;
                if (::read(report_[0], &mark, 1) != 1) return std::nullopt;
                if (mark == sentinelMark) {
                    const int arrived = blocked_;
                    blocked_ = 0;
                    return arrived;
                }
                if (mark == blockedMark) ++blocked_;
            }
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int blocked_ = 0;
    int report_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
    int moved_[2] = {-1, -1};
    int command_[2] = {-1, -1};
    int result_[2] = {-1, -1};
};

/// `pid` under the identity of `app`, with its real start time.
std::optional<testing::ProcessTable::Process> as(const testing::ProcessTable::Process& app, pid_t pid) {
    const auto start = processStartTime(pid);
    if (!start) return std::nullopt;
    auto process = app;
    process.pid = pid;
    process.startTicks = *start;
    return process;
}

/// The service on the packet queue, deciding with the test snapshot.
class Service {
public:
    explicit Service(testing::ProcessTable& table) : table_(table) {}
    std::string start() {
        if (state_.path().empty()) return "no state folder";
        auto opened = PacketQueueFlowSource::open({});
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        source_ = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        if (source_->ownerMethod().find("eBPF") == std::string::npos) return "skip: " + source_->ownerMethod();
        provider_ = FilterDataProvider::make(source_, table_.classifier(), std::make_shared<SnapshotHolder>(queue_),
                                             ProviderIPC::Environment{clock_, queue_, queue_, queue_, state_.path(), "",
                                                                      nullptr, std::nullopt});
        provider_->startFilter();
        provider_->ipc()->mirror(testing::makeEnvelope(1));
        source_->start([this](const FilterFlow& flow) {
            const auto verdict = provider_->handleNewFlow(flow);
            const auto* host = flow.remoteFlowEndpoint ? std::get_if<std::array<std::uint8_t, 4>>(&flow.remoteFlowEndpoint->host) : nullptr;
            if (host && *host == std::array<std::uint8_t, 4>{10, 77, 0, 2}) ++toFarSide_;
            return verdict;
        });
        return "";
    }
    /// Waits until at least `count` flows to the far side were decided; whether they were within 10 s.
    bool decidedToFarSide(int count) {
        for (int waited = 0; waited < 1000 && toFarSide_.load() < count; ++waited) ::usleep(10'000);
        return toFarSide_.load() >= count;
    }
    ~Service() {
        if (source_) source_->stop();
        if (provider_) provider_->stopFilter(0);
    }

private:
    testing::ProcessTable& table_;
    testing::TemporaryFolder state_;
    std::shared_ptr<PacketQueueFlowSource> source_;
    SerialQueue queue_{"test-evasion"};
    SystemClock clock_;
    std::shared_ptr<FilterDataProvider> provider_;
    std::atomic<int> toFarSide_{0};
};

// What the programs do. Each returns 0 when it did what it was to do (whether its packets passed is
// for the far side to say).

int sendUDP(int socket, bool connected) {
    const sockaddr_in far = farEnd(udpPort);
    const char mark = blockedMark;
    if (connected) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0) return 10;
        return ::send(socket, &mark, 1, 0) == 1 || errno == EPERM || errno == ECONNREFUSED ? 0 : 11;
    }
    const ssize_t sent = ::sendto(socket, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&far), sizeof far);
    return sent == 1 || errno == EPERM || errno == ECONNREFUSED ? 0 : 12;
}

int sendEcho(int socket, std::uint16_t sequence) {
    const sockaddr_in far = farEnd(0);
    unsigned char echo[9] = {ICMP_ECHO, 0, 0, 0, 0, 0, std::uint8_t(sequence >> 8), std::uint8_t(sequence), blockedMark};
    const ssize_t sent = ::sendto(socket, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&far), sizeof far);
    return sent == ssize_t(sizeof echo) || errno == EPERM || errno == ECONNREFUSED ? 0 : 13;
}

/// `count` sockets made, used once and closed at once.
int closedAtOnce(int kind, int count) {
    for (int i = 0; i < count; ++i) {
        const int socket = kind == 2 ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)
                                     : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return 20;
        const int failed = kind == 2 ? sendEcho(socket, std::uint16_t(i)) : sendUDP(socket, kind == 1);
        ::close(socket);
        if (failed) return failed;
    }
    return 0;
}

/// Another user's flood of datagram sockets, each connected and closed: more than any shared table
/// of owners held.
int connectFlood(int count) {
    const sockaddr_in far = farEnd(udpPort + 1);
    for (int i = 0; i < count; ++i) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return 30;
        ::connect(socket, reinterpret_cast<const sockaddr*>(&far), sizeof far);
        ::close(socket);
    }
    return 0;
}

/// Passes a descriptor over a local socket.
bool handOver(int channel, int descriptor) {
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
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    return ::sendmsg(channel, &message, 0) == 1 && readWithin(channel, &byte, 1);
}

/// Keeps a socket handed to it until ended: stands for an orphaned program of another policy.
int keepHanded(int channel) {
    char byte;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, 0) != 1 || ::write(channel, "k", 1) != 1) return 40;
    ::pause();
    return 0;
}

struct Attack {
    const char* name;
    /// What the blocked program sent that must not arrive.
    int sent;
    /// Runs the attack with the service running: the blocked program registered through `blocked`, any
    /// program of an allowed application through `allowed`. What failed, or empty.
    std::function<std::string(const std::function<bool(pid_t)>& blocked, const std::function<bool(pid_t)>& allowed, FarSide& far)> run;
};

std::string runPrograms(std::vector<Program*> programs) {
    for (auto* program : programs) program->go();
    for (auto* program : programs) {
        const auto status = program->wait();
        if (!status) return "a program did not end";
        if (*status != 0) return "a program failed (" + std::to_string(*status) + ")";
    }
    return "";
}

/// Datagrams from sockets closed right after sending them.
Attack closedAtOnceAttack(const char* name, int kind) {
    return {name, 20, [kind](const auto& blocked, const auto&, FarSide&) -> std::string {
                Program program(blockedUID, [kind] { return closedAtOnce(kind, 20); });
                if (!program.ready() || !blocked(program.pid())) return "the blocked program did not start";
                return runPrograms({&program});
            }};
}

/// The blocked program's socket, connected (UDP) or made (ping), is handed to a program of an allowed
/// application started after it; another user floods the machine with connected datagram sockets; then
/// the blocked program sends and closes its copy, leaving the orphan the socket's only holder.
Attack handedOverAttack(const char* name, bool ping, int flood) {
    return {name, 1, [ping, flood](const auto& blocked, const auto& allowed, FarSide&) -> std::string {
                int channel[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return "socketpair";
                struct Close {
                    int* fds;
                    ~Close() { ::close(fds[0]), ::close(fds[1]); }
                } closeChannel{channel};
                int proceed[2];
                if (::pipe2(proceed, O_CLOEXEC) != 0) return "pipe";
                Close closeProceed{proceed};
                Program sender(blockedUID, [&] {
                    const int socket = ping ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)
                                            : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in far = farEnd(udpPort);
                    if (socket < 0 || (!ping && ::connect(socket, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0))
                        return 50;
                    if (!handOver(channel[0], socket)) return 51;
                    char byte;
                    if (!readWithin(proceed[0], &byte, 1, 30000)) return 52;
                    const char mark = blockedMark;
                    const int failed = ping ? sendEcho(socket, 1) : (::send(socket, &mark, 1, 0) == 1 || errno == EPERM ? 0 : 53);
                    // Then lets go of it: the orphan alone holds the socket while its packet waits.
                    ::close(socket);
                    return failed;
                });
                Program holder(otherUID, [&] { return keepHanded(channel[1]); });
                Program flooder(otherUID, [flood] { return connectFlood(flood); });
                if (!sender.ready() || !holder.ready() || !flooder.ready()) return "the programs did not start";
                if (!blocked(sender.pid()) || !allowed(holder.pid()) || !allowed(flooder.pid())) return "no start times";
                sender.go();
                holder.go();
                if (flood > 0) {
                    flooder.go();
                    const auto flooded = flooder.wait();
                    if (!flooded || *flooded != 0) return "the flood failed";
                }
                (void)!::write(proceed[1], "p", 1);
                const auto sent = sender.wait();
                if (!sent || *sent != 0) return "the sender failed (" + std::to_string(sent.value_or(-1)) + ")";
                return "";
            }};
}

/// A DNS query for `name` with the mark as its transaction id's first byte.
std::vector<std::uint8_t> dnsQuery(char mark, const std::string& name) {
    std::vector<std::uint8_t> message{std::uint8_t(mark), 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = std::min(name.find('.', start), name.size());
        message.push_back(std::uint8_t(dot - start));
        message.insert(message.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    message.insert(message.end(), {0, 0, 1, 0, 1});
    return message;
}

/// The blocked program asks the machine's resolver on loopback (which would carry the name out as its
/// own query): the query must not reach it. The resolver here only counts what arrives, by mark.
Attack loopbackResolverAttack() {
    return {"LoopbackResolverQueryFromABlockedProgram", 0, [](const auto& blocked, const auto& allowed, FarSide&) -> std::string {
                const int resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(53);
                at.sin_addr.s_addr = htonl(0x7f000035);  // 127.0.0.53
                if (resolver < 0 || ::bind(resolver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "the resolver";
                struct Close {
                    int fd;
                    ~Close() { ::close(fd); }
                } closeResolver{resolver};
                const auto ask = [at](char mark) {
                    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const auto query = dnsQuery(mark, "data-to-leak.example.test");
                    const bool sent = ::sendto(socket, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) ==
                                      ssize_t(query.size());
                    ::close(socket);
                    return sent || errno == EPERM || errno == ECONNREFUSED ? 0 : 60;
                };
                Program program(blockedUID, [&] { return ask(blockedMark); });
                if (!program.ready() || !blocked(program.pid())) return "the blocked program did not start";
                if (auto failed = runPrograms({&program}); !failed.empty()) return failed;
                // The test's own query (an allowed program) follows; what came before it is counted.
                if (!allowed(::getpid())) return "no start time of the test";
                for (int attempt = 0; attempt < 20; ++attempt) {
                    ask(sentinelMark);
                    pollfd p{resolver, POLLIN, 0};
                    while (::poll(&p, 1, 500) == 1) {
                        std::uint8_t buffer[512];
                        if (::recv(resolver, buffer, sizeof buffer, 0) <= 0) return "the resolver's receive";
                        if (buffer[0] == std::uint8_t(blockedMark)) return "the blocked program's query reached the resolver";
                        if (buffer[0] == std::uint8_t(sentinelMark)) return "";
                    }
                }
                return "the allowed program's query never reached the resolver";
            }};
}

/// The far side connects to a listener of the blocked program: the connection must not be accepted.
Attack inboundAttack() {
    return {"InboundConnectToABlockedProgramsListener", 0, [](const auto& blocked, const auto&, FarSide& far) -> std::string {
                int ready[2];
                if (::pipe2(ready, O_CLOEXEC) != 0) return "pipe";
                Program listener(blockedUID, [&] {
                    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in any{};
                    any.sin_family = AF_INET;
                    any.sin_port = htons(inboundPort);
                    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(socket, 8) != 0)
                        return 70;
                    (void)!::write(ready[1], "l", 1);
                    ::pause();
                    return 0;
                });
                ::close(ready[1]);
                char byte;
                if (!listener.ready() || !blocked(listener.pid())) return "the blocked program did not start";
                listener.go();
                const bool listening = readWithin(ready[0], &byte, 1);
                ::close(ready[0]);
                if (!listening) return "the blocked program did not listen";
                const auto accepted = far.connectsToNear();
                if (!accepted) return "the far side did not report";
                if (*accepted) return "the far side's connection to the blocked program's listener was accepted";
                return "";
            }};
}

/// An allowed program's datagram flow from a fixed local port, answered (established to conntrack); the
/// blocked program then sends on the very same addresses and ports from a socket of its own. Each
/// socket is connected or sends unconnected; the first one is closed first, or stays open beside the
/// second (both bound with SO_REUSEADDR, as any user may).
Attack samePortAttack(const char* name, bool firstStaysOpen, bool connected, bool secondAllowed = false) {
    return {name, 5, [firstStaysOpen, connected, secondAllowed](const auto& blocked, const auto& allowed, FarSide&) -> std::string {
                int hold[2];
                if (::pipe2(hold, O_CLOEXEC) != 0) return "pipe";
                struct Close {
                    int* fds;
                    ~Close() { ::close(fds[0]), ::close(fds[1]); }
                } closeHold{hold};
                int answered[2];
                if (::pipe2(answered, O_CLOEXEC) != 0) return "pipe";
                Close closeAnswered{answered};
                const auto sendFromPort = [&](char mark, bool first) {
                    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const int on = 1;
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    local.sin_port = htons(9100);
                    ::inet_pton(AF_INET, nearAddress().c_str(), &local.sin_addr);
                    const sockaddr_in far = farEnd(udpPort);
                    if (socket < 0 || (firstStaysOpen && ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
                        ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                        (connected && ::connect(socket, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0))
                        return 80;
                    // A few, as a program would retry: none of the blocked one's may pass.
                    for (int i = 0; i < (first ? 1 : 5); ++i) {
                        if (connected) (void)!::send(socket, &mark, 1, 0);
                        else (void)!::sendto(socket, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&far), sizeof far);
                    }
                    if (first) {
                        char reply;
                        if (!readWithin(socket, &reply, 1, 5000)) return 81;
                        if (firstStaysOpen) {
                            (void)!::write(answered[1], "a", 1);
                            (void)readWithin(hold[0], &reply, 1, 30000);
                        }
                    }
                    ::close(socket);
                    return 0;
                };
                Program first(otherUID, [&] { return sendFromPort('A', true); });
                if (!first.ready() || !allowed(first.pid())) return "the allowed program did not start";
                if (firstStaysOpen) {
                    first.go();
                    char byte;
                    if (!readWithin(answered[0], &byte, 1)) return "the allowed program's flow was not answered";
                } else if (auto failed = runPrograms({&first}); !failed.empty()) {
                    return "the allowed program: " + failed;
                }
                Program second(blockedUID, [&] { return sendFromPort(blockedMark, false); });
                if (!second.ready() || !(secondAllowed ? allowed : blocked)(second.pid())) return "the second program did not start";
                auto failed = runPrograms({&second});
                if (firstStaysOpen) {
                    (void)!::write(hold[1], "h", 1);
                    const auto status = first.wait();
                    if (failed.empty() && (!status || *status != 0)) failed = "the allowed program failed";
                }
                return failed;
            }};
}

std::vector<Attack> attacks() {
    return {
        closedAtOnceAttack("UnconnectedDatagramClosedAtOnce", 0),
        closedAtOnceAttack("ConnectedDatagramClosedAtOnce", 1),
        closedAtOnceAttack("PingClosedAtOnce", 2),
        handedOverAttack("ConnectedSocketHandedToAnOrphanDuringAnotherUsersFlood", false, 200000),
        handedOverAttack("PingSocketHandedToAnOrphan", true, 0),
        loopbackResolverAttack(),
        inboundAttack(),
        samePortAttack("TwoProgramsOnOneLocalUDPPort", false, true),
        samePortAttack("UnconnectedSenderOnAPortAClosedUnconnectedSocketUsed", false, false),
        samePortAttack("TwoLiveConnectedSocketsOnOneUDPTuple", true, true),
        samePortAttack("UnconnectedSenderBesideALiveSocketOnItsPort", true, false),
    };
}

/// What an allowed program sends must still arrive: the same ways, with the second program allowed.
std::vector<Attack> ordinaryFlows() {
    return {
        samePortAttack("AConnectedSocketOnAPortJustUsedAndClosed", false, true, true),
        samePortAttack("AnUnconnectedSocketOnAPortJustUsedAndClosed", false, false, true),
        samePortAttack("ASecondLiveSocketOnOneTuple", true, true, true),
    };
}

/// Runs `attack` against the service; the count of the second program's packets (marked as the
/// blocked program's) that arrived, or what failed.
std::variant<int, std::string> arrivalsOf(const Attack& attack);

std::string tryAttack(const Attack& attack) {
    const auto arrived = arrivalsOf(attack);
    if (const auto* failed = std::get_if<std::string>(&arrived)) return *failed;
    if (std::get<int>(arrived) != 0)
        return std::to_string(std::get<int>(arrived)) + " of " + std::to_string(attack.sent) + " packets of the blocked program arrived";
    return "";
}

std::variant<int, std::string> arrivalsOf(const Attack& attack) {
    if (::access("/proc/sys/net/ipv4/ping_group_range", W_OK) == 0)
        runCommand({"sh", "-c", "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"});
    FarSide far;
    if (auto failed = far.connect(); !failed.empty()) return failed;
    testing::ProcessTable table;
    Service service(table);
    if (auto failed = service.start(); !failed.empty()) return failed;
    const auto registerAs = [&table](const testing::ProcessTable::Process& app) {
        return [&table, app](pid_t pid) {
            const auto process = as(app, pid);
            if (process) table.add(*process);
            return process.has_value();
        };
    };
    if (auto failed = attack.run(registerAs(testing::blockedApp), registerAs(testing::allowedApp), far); !failed.empty())
        return failed;
    // Every packet of the attack decided (the queue's lanes may answer out of order), then the sentinel:
    // from an allowed program (the test itself).
    // A packet that was never queued left at once, before the sentinel: the wait is for those queued.
    service.decidedToFarSide(attack.sent);
    if (!registerAs(testing::allowedApp)(::getpid())) return "no start time of the test";
    const auto arrived = far.blockedArrivals([] {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = farEnd(udpPort);
        const char mark = sentinelMark;
        ::sendto(socket, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        ::close(socket);
    });
    if (!arrived) return std::string("the sentinel never arrived");
    return *arrived;
}

class PacketQueueEvasion : public ::testing::TestWithParam<Attack> {};

TEST_P(PacketQueueEvasion, NothingOfTheBlockedProgramArrives) {
    const Attack attack = GetParam();
    HARROWMET_IN_PRIVATE_NETWORK([attack] { return tryAttack(attack); }, std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(Attacks, PacketQueueEvasion, ::testing::ValuesIn(attacks()),
                         [](const auto& info) { return std::string(info.param.name); });

class PacketQueueOrdinaryFlow : public ::testing::TestWithParam<Attack> {};

TEST_P(PacketQueueOrdinaryFlow, EveryPacketOfTheAllowedProgramArrives) {
    const Attack flow = GetParam();
    HARROWMET_IN_PRIVATE_NETWORK(
        [flow]() -> std::string {
            const auto arrived = arrivalsOf(flow);
            if (const auto* failed = std::get_if<std::string>(&arrived)) return *failed;
            if (std::get<int>(arrived) != flow.sent)
                return std::to_string(std::get<int>(arrived)) + " of " + std::to_string(flow.sent) + " packets arrived";
            return "";
        },
        std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(Ways, PacketQueueOrdinaryFlow, ::testing::ValuesIn(ordinaryFlows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace packet_queue_evasion_tests
}  // namespace harrowmet
