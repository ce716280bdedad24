// Whose policy decides a flow, on a real packet queue in a private network namespace: the program
// that connects. Child processes stand for the programs; the classifier knows them by their real
// process ids and start times under the identities of the test snapshot (a blocked application, a
// trusted one). Both ways of finding owners are run: the connect-time records and the /proc look-up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../Platform/Tests/NetworkExtension/PrivateNetwork.h"
#include "NetworkFilterKit/Flow/InspectionCache.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet {
namespace packet_queue_owner_tests {


constexpr std::uint16_t listenerPort = 7500;

bool waitFor(int fd, void* into, std::size_t size) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, into, size) == ssize_t(size);
}

/// A program that makes a TCP socket, hands it to the holder first when there is one, and connects to
/// the listener when told; it reports the connect's outcome (0, an errno, or -1 when not finished in
/// five seconds) and stays until the test ends. Forked before any thread starts; ended by pid.
class Connector {
public:
    explicit Connector(int holderEnd) {
        if (::pipe(go_) != 0 || ::pipe(report_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (holderEnd >= 0) {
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
            if (::sendmsg(holderEnd, &message, 0) != 1 || !waitFor(holderEnd, &byte, 1)) ::_exit(1);
        }
        char signal = 'r';
        if (::write(report_[1], &signal, 1) != 1 || !waitFor(go_[0], &signal, 1)) ::_exit(1);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(listenerPort);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int outcome = 0;
        if (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            pollfd p{socket, POLLOUT, 0};
            if (errno != EINPROGRESS) {
                outcome = errno;
            } else if (::poll(&p, 1, 5000) != 1) {
                outcome = -1;
            } else {
                socklen_t length = sizeof outcome;
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length);
            }
        }
        (void)!::write(report_[1], &outcome, sizeof outcome);
        waitFor(go_[0], &signal, 1);
        ::_exit(0);
    }
    ~Connector() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {go_[0], go_[1], report_[0], report_[1]})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }
    bool ready() {
        char byte = 0;
        return pid_ > 0 && waitFor(report_[0], &byte, 1) && byte == 'r';
    }
    /// The connect's outcome; none when it did not report.
    std::optional<int> connect() {
        int outcome = 0;
        if (::write(go_[1], "g", 1) != 1 || !waitFor(report_[0], &outcome, sizeof outcome)) return std::nullopt;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    int report_[2] = {-1, -1};
};

/// A program that takes the socket handed to it and keeps it. Ended by pid.
class Holder {
public:
    Holder() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        char byte;
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(pair_[1], &message, 0) != 1 || ::write(pair_[1], "k", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : pair_)
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }
    int connectorEnd() const { return pair_[0]; }

private:
    pid_t pid_ = -1;
    int pair_[2] = {-1, -1};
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

/// The service on the packet queue with the test snapshot; keeps every flow it decided.
class Service {
public:
    explicit Service(testing::ProcessTable& table) : table_(table) {}
    std::string start(FlowOwnerMethod owners) {
        if (state_.path().empty()) return "no state folder";
        PacketQueueFlowSource::Options options;
        options.owners = owners;
        auto opened = PacketQueueFlowSource::open(options);
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        source_ = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        provider_ = FilterDataProvider::make(source_, table_.classifier(), std::make_shared<SnapshotHolder>(queue_),
                                             ProviderIPC::Environment{clock_, queue_, queue_, queue_, state_.path(), "",
                                                                      nullptr, std::nullopt});
        provider_->startFilter();
        provider_->ipc()->mirror(testing::makeEnvelope(1));
        source_->start([this](const FilterFlow& flow) {
            const auto verdict = provider_->handleNewFlow(flow);
            std::lock_guard lock(mutex_);
            if (flow.remoteFlowEndpoint && flow.remoteFlowEndpoint->port == listenerPort) flows_.emplace_back(flow, verdict);
            return verdict;
        });
        return "";
    }
    ~Service() {
        if (source_) source_->stop();
        if (provider_) provider_->stopFilter(0);
    }
    std::string ownerMethod() const { return source_ ? source_->ownerMethod() : ""; }
    std::vector<std::pair<FilterFlow, NewFlowVerdict>> flows() {
        std::lock_guard lock(mutex_);
        return flows_;
    }

private:
    testing::ProcessTable& table_;
    testing::TemporaryFolder state_;
    std::shared_ptr<PacketQueueFlowSource> source_;
    SerialQueue queue_{"test-netfilter-owners"};
    SystemClock clock_;
    std::shared_ptr<FilterDataProvider> provider_;
    std::mutex mutex_;
    std::vector<std::pair<FilterFlow, NewFlowVerdict>> flows_;
};

/// A blocked program connects (after handing its socket to a trusted one, when `handOver`): the
/// connection must be refused at once and its flow carry the connecting program as its owner.
std::string blockedProgramConnects(FlowOwnerMethod method, bool handOver) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(listenerPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 16) != 0) return "listen";
    // Both programs before any thread starts here.
    std::optional<Holder> holder;
    if (handOver) holder.emplace();
    Connector connector(holder ? holder->connectorEnd() : -1);
    if (!connector.ready()) return "the connecting program did not come up";

    testing::ProcessTable table;
    const auto blocked = as(testing::blockedApp, connector.pid());
    if (!blocked) return "no start time for the connecting program";
    table.add(*blocked);
    if (holder) {
        const auto trusted = as(testing::trustedApp, holder->pid());
        if (!trusted) return "no start time for the holder";
        table.add(*trusted);
    }
    Service service(table);
    if (auto failed = service.start(method); !failed.empty()) return failed;
    if (method == FlowOwnerMethod::automatic && service.ownerMethod().find("eBPF") == std::string::npos)
        return "skip: " + service.ownerMethod();

    const auto outcome = connector.connect();
    if (!outcome) return "the connecting program did not report";
    const auto flows = service.flows();
    if (flows.empty()) return "the connection was not queued";
    if (testing::withoutExecGeneration(flows.front().first.sourceProcessAuditToken) != testing::tokenOf(*blocked))
        return "the flow's owner is not the program that connected (" + service.ownerMethod() + ")";
    if (flows.front().second != NewFlowVerdict::drop) return "the blocked program's flow was not dropped";
    if (*outcome != ECONNREFUSED) return "the blocked program's connect ended with " + std::to_string(*outcome);
    return "";
}

class PacketQueueOwners : public ::testing::TestWithParam<FlowOwnerMethod> {};

TEST_P(PacketQueueOwners, TheConnectingProgramsPolicyDecidesItsFlow) {
    const FlowOwnerMethod method = GetParam();
    HARROWMET_IN_PRIVATE_NETWORK([method] { return blockedProgramConnects(method, false); });
}

INSTANTIATE_TEST_SUITE_P(BothWays, PacketQueueOwners, ::testing::Values(FlowOwnerMethod::automatic, FlowOwnerMethod::proc),
                         [](const auto& info) { return info.param == FlowOwnerMethod::proc ? "Proc" : "ConnectTime"; });

/// A program connects, then execs another program that connects too: the second flow must be judged
/// as the new program's, although pid and start time stayed and the first flow's inspection is cached.
/// The new program is curl (any program that connects where it is told would do).
std::string programExecsAnother(FlowOwnerMethod method) {
    const std::string curl = "/usr/bin/curl";
    if (::access(curl.c_str(), X_OK) != 0) return "skip: no " + curl + " for the exec'd program";
    std::error_code error;
    const auto curlFile = std::filesystem::canonical(curl, error);
    const auto selfFile = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "cannot resolve the programs' paths";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(listenerPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 16) != 0) return "listen";

    // The program, before any thread starts here: connects when told, reports, execs curl when told.
    struct Program {
        pid_t pid = -1;
        int go[2] = {-1, -1};
        int report[2] = {-1, -1};
        ~Program() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            for (int fd : {go[0], go[1], report[0], report[1]})
                if (fd >= 0) ::close(fd);
        }
    } program;
    if (::pipe2(program.go, O_CLOEXEC) != 0 || ::pipe2(program.report, O_CLOEXEC) != 0) return "pipes";
    const std::string url = "http://127.0.0.1:" + std::to_string(listenerPort) + "/";
    program.pid = ::fork();
    if (program.pid < 0) return "fork";
    if (program.pid == 0) {
        char signal = 0;
        if (!waitFor(program.go[0], &signal, 1)) ::_exit(1);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int connected = ::connect(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
        if (::write(program.report[1], &connected, sizeof connected) != sizeof connected || !waitFor(program.go[0], &signal, 1))
            ::_exit(1);
        ::execl(curl.c_str(), "curl", "--silent", "--noproxy", "*", "--max-time", "5", "--output", "/dev/null", url.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }

    PacketQueueFlowSource::Options options;
    options.owners = method;
    auto opened = PacketQueueFlowSource::open(options);
    if (auto* why = std::get_if<std::string>(&opened)) return *why;
    auto source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
    if (method == FlowOwnerMethod::automatic && source->ownerMethod().find("eBPF") == std::string::npos)
        return "skip: " + source->ownerMethod();
    // The flows' owners as the service judges them: through the cache of inspections.
    const AuditTokenInspector inspector;
    InspectionCache cache;
    std::mutex mutex;
    std::vector<std::string> judgedAs;
    std::vector<std::optional<std::uint32_t>> generations;
    source->start([&](const FilterFlow& flow) {
        if (flow.remoteFlowEndpoint && flow.remoteFlowEndpoint->port == listenerPort) {
            const auto inspection =
                flow.sourceProcessAuditToken ? cache.inspection(*flow.sourceProcessAuditToken, inspector) : AuditTokenInspector::Inspection{};
            std::lock_guard lock(mutex);
            judgedAs.push_back(inspection.executablePath ? inspection.executablePath->string() : "(none)");
            generations.push_back(AuditTokenInspector::execGeneration(flow.sourceProcessAuditToken.value_or("")));
        }
        return NewFlowVerdict::allow;
    });
    struct Stop {
        PacketQueueFlowSource& source;
        ~Stop() { source.stop(); }
    } stopAtEnd{*source};

    int connected = -1;
    if (::write(program.go[1], "c", 1) != 1 || !waitFor(program.report[0], &connected, sizeof connected)) return "the program did not connect";
    if (connected != 0) return "the program's connect failed: " + std::string(std::strerror(connected));
    if (::write(program.go[1], "e", 1) != 1) return "the program was not told to exec";
    std::vector<std::string> flows;
    std::vector<std::optional<std::uint32_t>> flowGenerations;
    for (int waited = 0; waited < 100; ++waited) {
        {
            std::lock_guard lock(mutex);
            flows = judgedAs;
            flowGenerations = generations;
        }
        if (flows.size() >= 2) break;
        ::usleep(50'000);
    }
    if (flows.size() < 2) return "the exec'd program's connection was not queued";
    if (flows[0] != selfFile.string()) return "the first flow was judged as " + flows[0];
    // The connect-time records count the exec; the /proc way knows no count.
    const bool counted = flowGenerations[0] && flowGenerations[1] && *flowGenerations[0] != *flowGenerations[1];
    if (method == FlowOwnerMethod::automatic && !counted) return "the connect-time records did not count the exec";
    if (method == FlowOwnerMethod::proc && (flowGenerations[0] || flowGenerations[1])) return "an exec generation from /proc";
    if (flows[1] != curlFile.string())
        return "the exec'd program's flow was judged as " + flows[1] + ", not " + curlFile.string() + " (" + source->ownerMethod() + ")";
    return "";
}

class PacketQueueExecs : public ::testing::TestWithParam<FlowOwnerMethod> {};

TEST_P(PacketQueueExecs, AProgramExecdAfterAFlowIsJudgedAsItself) {
    const FlowOwnerMethod method = GetParam();
    HARROWMET_IN_PRIVATE_NETWORK([method] { return programExecsAnother(method); });
}

INSTANTIATE_TEST_SUITE_P(BothWays, PacketQueueExecs, ::testing::Values(FlowOwnerMethod::automatic, FlowOwnerMethod::proc),
                         [](const auto& info) { return info.param == FlowOwnerMethod::proc ? "Proc" : "ConnectTime"; });

// The trusted program holds the socket when the blocked one connects: the flow is still the blocked
// program's. Only the connect-time records know who connected.
TEST(PacketQueueOwner, ASocketHandedToATrustedProgramBeforeConnectKeepsTheConnectingProgramsPolicy) {
    HARROWMET_IN_PRIVATE_NETWORK([] { return blockedProgramConnects(FlowOwnerMethod::automatic, true); });
}

TEST(PacketQueueOwner, TheFallbackIsChosenWhenAskedAndNamed) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        testing::ProcessTable table;
        Service service(table);
        if (auto failed = service.start(FlowOwnerMethod::proc); !failed.empty()) return failed;
        if (service.ownerMethod().find("sock_diag and /proc") == std::string::npos) return "the method: " + service.ownerMethod();
        return "";
    });
}

}  // namespace packet_queue_owner_tests
}  // namespace harrowmet
