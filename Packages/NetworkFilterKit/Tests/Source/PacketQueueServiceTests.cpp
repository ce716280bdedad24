// The network service on a real packet queue, as harrowmet-netfilterd runs it: a small resolver on the
// far side of a veth pair names two local addresses, and a domain rule in the snapshot blocks the one
// whose name it matches while the other goes through, also when the connection follows its answer at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../../../Platform/Tests/NetworkExtension/PrivateNetwork.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet {
namespace packet_queue_service_tests {

using namespace testing;

constexpr const char* localEnd = "hm-dns0";
constexpr const char* resolverEnd = "hm-dns1";
constexpr const char* localAddress = "10.77.0.1";
constexpr const char* resolverAddress = "10.77.0.2";
constexpr std::uint16_t listenerPort = 7300;

struct Name {
    std::string name;
    std::array<std::uint8_t, 4> address;
};
const Name blockedName{"blocked.test", {127, 0, 0, 2}};
const Name allowedName{"allowed.test", {127, 0, 0, 3}};
// Blocked by its address for every program.
const std::array<std::uint8_t, 4> blockedAddress{127, 0, 0, 9};
// "<n>.race.test" (n from 1 to 250) names 127.0.1.<n>: a fresh name and address for each try, all
// under a blocked domain.
const std::string raceDomain = "race.test";

/// The address the resolver gives for `name`, if any.
std::optional<std::array<std::uint8_t, 4>> addressOf(const std::string& name) {
    for (const Name* known : {&blockedName, &allowedName})
        if (known->name == name) return known->address;
    const std::string suffix = "." + raceDomain;
    if (name.size() > suffix.size() && name.size() <= suffix.size() + 3 && name.ends_with(suffix)) {
        const std::string number = name.substr(0, name.size() - suffix.size());
        if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const int n = std::stoi(number);
        if (n >= 1 && n <= 250) return std::array<std::uint8_t, 4>{127, 0, 1, std::uint8_t(n)};
    }
    return std::nullopt;
}

sockaddr_in address(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, bytes.data(), 4);
    return a;
}

sockaddr_in address(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

/// A query for `name`, type A, class IN.
std::vector<std::uint8_t> query(std::uint16_t id, const std::string& name) {
    std::vector<std::uint8_t> message{std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        message.push_back(std::uint8_t(dot - start));
        message.insert(message.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    message.insert(message.end(), {0, 0, 1, 0, 1});
    return message;
}

/// The resolver's answer to `request`: one A record (TTL 300) for a known name, else NXDOMAIN.
std::vector<std::uint8_t> answer(const std::uint8_t* request, std::size_t length) {
    if (length < 17) return {};
    // The question: labels up to the root, then type and class.
    std::size_t at = 12;
    std::string name;
    while (at < length && request[at] != 0) {
        const std::size_t label = request[at];
        if (label > 63 || at + 1 + label > length) return {};
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(request + at + 1), label);
        at += 1 + label;
    }
    if (at + 5 > length) return {};
    std::vector<std::uint8_t> reply(request, request + at + 5);
    reply[2] = 0x81;  // a response, recursion desired
    reply[3] = 0x80;  // recursion available, no error
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (const auto known = addressOf(name)) {
        reply[7] = 1;
        reply.insert(reply.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4});
        reply.insert(reply.end(), known->begin(), known->end());
        return reply;
    }
    reply[3] = 0x83;  // NXDOMAIN
    return reply;
}

/// The resolver: a child process in a network namespace of its own, holding the far end of the veth
/// pair. Ended by its pid when this goes.
class Resolver {
public:
    /// Empty when it is up and answering; "skip: ..." when the machine cannot make the veth pair.
    std::string start() {
        if (runCommand({"ip", "link", "add", localEnd, "type", "veth", "peer", "name", resolverEnd}).exitStatus != 0)
            return "skip: cannot make a veth pair";
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return "pipe";
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return "pipe";
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            serve(toChild[0], fromChild[1]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (pid_ < 0) return "fork";
        if (!awaitByte('n')) return "the resolver made no namespace";
        if (runCommand({"ip", "link", "set", resolverEnd, "netns", std::to_string(pid_)}).exitStatus != 0)
            return "cannot move the veth end";
        if (::write(toChild_, "g", 1) != 1) return "cannot signal the resolver";
        if (runCommand({"ip", "addr", "add", std::string(localAddress) + "/24", "dev", localEnd}).exitStatus != 0 ||
            runCommand({"ip", "link", "set", localEnd, "up"}).exitStatus != 0)
            return "cannot set up the local veth end";
        if (!awaitByte('r')) return "the resolver did not come up";
        return "";
    }

    ~Resolver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
    }

private:
    bool awaitByte(char wanted) const {
        pollfd p{fromChild_, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(fromChild_, &byte, 1) == 1 && byte == wanted;
    }

    /// In the child: its namespace, its end of the pair, then answers until the test goes.
    static void serve(int fromParent, int toParent) {
        if (::unshare(CLONE_NEWNET) != 0 || ::write(toParent, "n", 1) != 1) return;
        char go = 0;
        pollfd p{fromParent, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || ::read(fromParent, &go, 1) != 1) return;
        if (runCommand({"ip", "addr", "add", std::string(resolverAddress) + "/24", "dev", resolverEnd}).exitStatus != 0 ||
            runCommand({"ip", "link", "set", resolverEnd, "up"}).exitStatus != 0)
            return;
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto own = address(resolverAddress, 53);
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) return;
        if (::write(toParent, "r", 1) != 1) return;
        std::uint8_t buffer[512];
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {fromParent, POLLIN, 0}};
            if (::poll(fds, 2, 60000) <= 0 || fds[1].revents) return;  // the test ended
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n <= 0) continue;
            const auto reply = answer(buffer, std::size_t(n));
            if (!reply.empty())
                ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peerLength);
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

/// Asks the resolver for `name`; whether an answer came.
bool resolve(const std::string& name, std::uint16_t id) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto resolver = address(resolverAddress, 53);
    const auto message = query(id, name);
    bool answered = false;
    if (::sendto(socket, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) ==
        ssize_t(message.size())) {
        pollfd p{socket, POLLIN, 0};
        std::uint8_t buffer[512];
        answered = ::poll(&p, 1, 5000) == 1 && ::recv(socket, buffer, sizeof buffer, 0) > 12 && buffer[7] == 1;
    }
    ::close(socket);
    return answered;
}

/// 0 when connected, an errno when refused, -1 when not finished within five seconds.
int connectOutcome(const std::array<std::uint8_t, 4>& to, int milliseconds = 5000) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto target = address(to, listenerPort);
    int outcome = 0;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        pollfd p{socket, POLLOUT, 0};
        if (errno != EINPROGRESS) {
            outcome = errno;
        } else if (::poll(&p, 1, milliseconds) != 1) {
            outcome = -1;
        } else {
            socklen_t length = sizeof outcome;
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length);
        }
    }
    ::close(socket);
    return outcome;
}

SnapshotEnvelope blockingSnapshot() {
    NetworkRule rule(Uuid::random(), HostMatcher::domain(*DomainName::parse(blockedName.name), false), PortMatcher::any(),
                     NetworkProtocol::any, NetworkDirection::any);
    NetworkRule raceRule(Uuid::random(), HostMatcher::domain(*DomainName::parse(raceDomain), true), PortMatcher::any(),
                         NetworkProtocol::any, NetworkDirection::any);
    NetworkRule addressRule(Uuid::random(), HostMatcher::address(*IPAddress::parse("127.0.0.9")), PortMatcher::any(),
                            NetworkProtocol::any, NetworkDirection::any);
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {},
                                                           {std::move(rule), std::move(raceRule), std::move(addressRule)}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                {}, ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    return SnapshotEnvelope(compiler.compile(catalog, 3, Date::fromSecondsSince1970(1'750'000'000)),
                            EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

using FlowAndVerdict = std::pair<FilterFlow, NewFlowVerdict>;

/// The service as harrowmet-netfilterd runs it on the packet queue, holding the blocking snapshot, and a
/// listener on listenerPort for any local address. Keeps every flow it decided, with its verdict.
class Service {
public:
    /// Empty when it runs; else what failed.
    /// With `byAddress`, flows are offered to the address decisions first, as harrowmet-netfilterd does;
    /// those they settle are kept apart (settledTo), once recorded.
    std::string start(NetfilterRulesConfiguration rules = {}, const SnapshotEnvelope& envelope = blockingSnapshot(),
                      bool byAddress = false) {
        if (state_.path().empty()) return "no state folder";
        PacketQueueFlowSource::Options options;
        options.rules = rules;
        auto opened = PacketQueueFlowSource::open(options);
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        source_ = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        // The real classifier: the flows' owner is this test program, an unsigned program under the
        // global policy.
        provider_ = FilterDataProvider::make(source_, FlowClassifier(), std::make_shared<SnapshotHolder>(queue_),
                                             ProviderIPC::Environment{clock_, queue_, queue_, queue_, state_.path(), "",
                                                                      nullptr, std::nullopt});
        provider_->startFilter();
        provider_->ipc()->mirror(envelope);
        auto handler = [this](const FilterFlow& flow) {
            const auto verdict = provider_->handleNewFlow(flow);
            std::lock_guard lock(mutex_);
            flows_.emplace_back(flow, verdict);
            return verdict;
        };
        if (!byAddress) {
            source_->start(handler);
        } else {
            source_->start(handler, {[this](const FilterFlow& flow) { return provider_->decideByAddress(flow); },
                                     [this](const FilterFlow& flow, NewFlowVerdict verdict) {
                                         provider_->recordDecidedByAddress(flow, verdict);
                                         std::lock_guard lock(mutex_);
                                         settled_.emplace_back(flow, verdict);
                                     }});
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto any = address("0.0.0.0", listenerPort);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(listener_, 64) != 0)
            return "listen";
        return "";
    }

    ~Service() {
        if (listener_ >= 0) ::close(listener_);
        if (source_) source_->stop();
        if (provider_) provider_->stopFilter(0);
    }

    /// Flows decided so far to a port other than `port`.
    std::size_t flowsNotTo(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count_if(flows_.begin(), flows_.end(), [port](const FlowAndVerdict& flow) {
            return !flow.first.remoteFlowEndpoint || flow.first.remoteFlowEndpoint->port != port;
        }));
    }

    /// The latest flow to `remote` the full handler decided.
    std::optional<FlowAndVerdict> flowTo(const std::array<std::uint8_t, 4>& remote) { return latestTo(flows_, remote); }
    /// The latest flow to `remote` settled by its addresses, as recorded after its verdict.
    std::optional<FlowAndVerdict> settledTo(const std::array<std::uint8_t, 4>& remote) {
        return latestTo(settled_, remote);
    }

private:
    std::optional<FlowAndVerdict> latestTo(const std::vector<FlowAndVerdict>& flows, const std::array<std::uint8_t, 4>& remote) {
        std::lock_guard lock(mutex_);
        for (auto it = flows.rbegin(); it != flows.rend(); ++it)
            if (const auto* host = it->first.remoteFlowEndpoint
                                       ? std::get_if<std::array<std::uint8_t, 4>>(&it->first.remoteFlowEndpoint->host)
                                       : nullptr;
                host && *host == remote)
                return *it;
        return std::nullopt;
    }

    TemporaryFolder state_;
    std::shared_ptr<PacketQueueFlowSource> source_;
    // The clock goes first at the end: its timers post to the queue.
    SerialQueue queue_{"test-netfilter"};
    SystemClock clock_;
    std::shared_ptr<FilterDataProvider> provider_;
    std::mutex mutex_;
    std::vector<FlowAndVerdict> flows_;
    std::vector<FlowAndVerdict> settled_;
    int listener_ = -1;
};

TEST(PacketQueueService, AResolversAnswerNamesTheFlowAndADomainRuleRefusesItsAddressAtOnce) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // Before any thread starts here: the resolver is a forked child.
        Resolver resolver;
        if (auto failed = resolver.start(); !failed.empty()) return failed;
        Service service;
        if (auto failed = service.start(); !failed.empty()) return failed;

        // The blocked name first: the reply log reads its copies in order, so once the second name is
        // known the first is too.
        if (!resolve(blockedName.name, 1)) return "no answer for " + blockedName.name;
        if (!resolve(allowedName.name, 2)) return "no answer for " + allowedName.name;
        {
            const auto dns = service.flowTo({10, 77, 0, 2});
            if (!dns || dns->second != NewFlowVerdict::allow || dns->first.socketProtocol != IPPROTO_UDP ||
                dns->first.remoteFlowEndpoint->port != 53)
                return "the query to the resolver was not a queued, allowed flow";
        }

        // Connect until the name shows, bounded (a new flow reads the answers waiting, so the first should).
        bool named = false;
        for (int attempt = 0; attempt < 250 && !named; ++attempt) {
            if (int outcome = connectOutcome(allowedName.address); outcome != 0)
                return "connect to the address without a rule: " + std::to_string(outcome);
            const auto flow = service.flowTo(allowedName.address);
            if (!flow) return "connect to the address without a rule was not queued";
            named = flow->first.remoteHostname == allowedName.name;
            if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!named) return "the answer's name never reached the flow";

        // Refused at once (a reset), not left to time out.
        if (int outcome = connectOutcome(blockedName.address); outcome != ECONNREFUSED)
            return "connect to the blocked name's address: " + std::to_string(outcome);
        const auto blocked = service.flowTo(blockedName.address);
        if (!blocked) return "the blocked connection was not queued";
        if (blocked->first.remoteHostname != blockedName.name) return "the blocked flow has no host name";
        if (blocked->second != NewFlowVerdict::drop) return "the blocked flow was not dropped";
        const auto start = processStartTime(::getpid());
        if (!start || testing::withoutExecGeneration(blocked->first.sourceProcessAuditToken) != FilterFlow::auditToken(::getpid(), std::uint32_t(*start)))
            return "the blocked flow's owner";

        // The address without a rule still goes through.
        if (int outcome = connectOutcome(allowedName.address); outcome != 0)
            return "second connect to the address without a rule: " + std::to_string(outcome);
        return "";
    });
}

// The reply log's reader thread may record an answer only after the program that got it has connected;
// the decision must not depend on which comes first. Both ways: decided in full only, and offered to
// the decisions by address first, which cannot settle these (the owner could be trusted), so the full
// decision takes the flow they built and adds the owner.
TEST(PacketQueueService, AConnectionRightAfterItsAnswerIsDecidedOnItsName) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Resolver resolver;
        if (auto failed = resolver.start(); !failed.empty()) return failed;
        const auto start = processStartTime(::getpid());
        if (!start) return "no start time of this process";
        const std::string ownToken = FilterFlow::auditToken(::getpid(), std::uint32_t(*start));

        constexpr int tries = 100;
        for (const bool byAddress : {false, true}) {
            const std::string way = byAddress ? "offered by address first: " : "decided in full: ";
            Service service;
            if (auto failed = service.start({}, blockingSnapshot(), byAddress); !failed.empty()) return way + failed;
            std::vector<std::string> missed;
            const int first = byAddress ? tries + 1 : 1;
            for (int n = first; n < first + tries; ++n) {
                const std::string name = std::to_string(n) + "." + raceDomain;
                const auto remote = *addressOf(name);
                if (!resolve(name, std::uint16_t(100 + n))) return way + "no answer for " + name;
                const int outcome = connectOutcome(remote);
                const auto flow = service.flowTo(remote);
                if (!flow) return way + "the connection to " + name + " was not queued";
                if (testing::withoutExecGeneration(flow->first.sourceProcessAuditToken) != ownToken || testing::withoutExecGeneration(flow->first.sourceAppAuditToken) != ownToken)
                    return way + "the connection to " + name + " has not its owner";
                if (outcome != ECONNREFUSED || flow->first.remoteHostname != name || flow->second != NewFlowVerdict::drop)
                    missed.push_back(name + " (connect " + std::to_string(outcome) + ", host name \"" +
                                     flow->first.remoteHostname.value_or("") + "\")");
            }
            if (missed.empty()) continue;
            std::string failure = way + std::to_string(missed.size()) + " of " + std::to_string(tries) +
                                  " connections right after their answer were not refused on their name:";
            for (const auto& one : missed) failure += " " + one;
            return failure;
        }
        return "";
    });
}

/// The blocking snapshot's rules with the blocked address on the global blacklist, and what can let an
/// owner pass it: platform code trusted (on), and an application entry for this very program that lists
/// the address and leaves the global blacklist out.
SnapshotEnvelope addressSnapshot(bool lockedBlacklist, bool thisProgramOverrides) {
    const NetworkRule blocked(Uuid::random(), HostMatcher::address(*IPAddress::parse("127.0.0.9")), PortMatcher::any(),
                              NetworkProtocol::any, NetworkDirection::any);
    PolicyCatalog::AppPolicies apps;
    if (thisProgramOverrides) {
        const AppIdentity self(std::filesystem::read_symlink("/proc/self/exe").string());
        apps.emplace(self, AppPolicy(self,
                                     AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::allowByDefault, {blocked}, {},
                                                                            true, false)),
                                     AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()));
    }
    std::vector<NetworkRule> globalBlacklist;
    if (!lockedBlacklist) globalBlacklist.push_back(blocked);
    const PolicyCatalog catalog(
        GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, globalBlacklist),
                     GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent),
        std::move(apps),
        lockedBlacklist ? ForcedPolicy(ForcedNetworkPolicy(false, {blocked}), ForcedFilePolicy()) : ForcedPolicy::none(),
        {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    return SnapshotEnvelope(compiler.compile(catalog, 4, Date::fromSecondsSince1970(1'750'000'000)),
                            EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

// A lock on an address blocks it for every program, trusted ones included: the flow is refused by its
// addresses alone, before any owner is looked up, and recorded with its owner afterwards. Where an
// application's own rule could let its owner through, the owner is looked up and that rule decides.
TEST(PacketQueueService, WhatTheAddressesDecideForEveryOwnerIsDecidedBeforeTheOwnerLookup) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        {
            Service service;
            if (auto failed = service.start({}, addressSnapshot(true, false), true); !failed.empty()) return failed;
            if (int outcome = connectOutcome(blockedAddress); outcome != ECONNREFUSED)
                return "locked address: connect " + std::to_string(outcome);
            if (int outcome = connectOutcome(allowedName.address); outcome != 0)
                return "open address: connect " + std::to_string(outcome);
            if (service.flowTo(blockedAddress) || service.flowTo(allowedName.address))
                return "a flow the addresses decide waited for its owner";
            // Recorded right after the verdict went out: looked for a little while.
            std::optional<FlowAndVerdict> blocked, allowed;
            for (int wait = 0; wait < 250 && !(blocked && allowed); ++wait) {
                if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                blocked = service.settledTo(blockedAddress);
                allowed = service.settledTo(allowedName.address);
            }
            if (!blocked || blocked->second != NewFlowVerdict::drop) return "the locked address's flow was not recorded refused";
            if (!allowed || allowed->second != NewFlowVerdict::allow) return "the open address's flow was not recorded allowed";
        }
        {
            Service service;
            if (auto failed = service.start({}, addressSnapshot(false, true), true); !failed.empty()) return failed;
            // This program's own rule lists the address the others may not reach.
            if (int outcome = connectOutcome(blockedAddress); outcome != 0)
                return "the application's own rule: connect " + std::to_string(outcome);
            const auto flow = service.flowTo(blockedAddress);
            if (!flow || flow->second != NewFlowVerdict::allow) return "the application's own rule did not decide";
            if (service.settledTo(blockedAddress)) return "a flow its owner's rule decides was settled by address";
            const auto start = processStartTime(::getpid());
            if (!start || testing::withoutExecGeneration(flow->first.sourceProcessAuditToken) != FilterFlow::auditToken(::getpid(), std::uint32_t(*start)))
                return "the owner was not looked up";
        }
        return "";
    });
}

/// A throw-away user (uid 65534) in a child process sending UDP datagrams to ever new ports of
/// 127.0.0.1 (each a new flow) from the moment it is told until told to stop. Ended by its pid.
class Flooder {
public:
    /// Forks the child: before any thread starts.
    Flooder() {
        int command[2], result[2];
        if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(command[1]);
            ::close(result[0]);
            constexpr uid_t nobody = 65534;
            if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(1);
            char go = 0;
            if (::read(command[0], &go, 1) != 1) ::_exit(0);
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ::fcntl(command[0], F_SETFL, O_NONBLOCK);
            std::uint64_t sent = 0;
            for (std::uint32_t i = 0;; ++i) {
                if ((i & 255) == 0 && ::read(command[0], &go, 1) != -1) break;  // told to stop (or the test went)
                const auto to = address(std::array<std::uint8_t, 4>{127, 0, 0, 1}, std::uint16_t(10000 + i % 50000));
                // A datagram dropped on the way out fails the send (EPERM): each try counts.
                (void)::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ++sent;
            }
            (void)!::write(result[1], &sent, sizeof sent);
            ::_exit(0);
        }
        ::close(command[0]);
        ::close(result[1]);
        command_ = command[1];
        result_ = result[0];
    }
    ~Flooder() {
        if (command_ >= 0) ::close(command_);
        if (result_ >= 0) ::close(result_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool start() { return pid_ > 0 && ::write(command_, "g", 1) == 1; }
    /// Datagrams it tried to send; none when it did not answer.
    std::optional<std::uint64_t> stop() {
        if (::write(command_, "s", 1) != 1) return std::nullopt;
        pollfd p{result_, POLLIN, 0};
        std::uint64_t sent = 0;
        if (::poll(&p, 1, 10000) != 1 || ::read(result_, &sent, sizeof sent) != sizeof sent) return std::nullopt;
        return sent;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1;
    int result_ = -1;
};

// One user's flood of new flows is held back by its own rate limit: it neither makes the queue let
// flows pass undecided nor keeps another user's flows from being decided.
TEST(PacketQueueService, OneUsersFloodNeitherOpensABlockedAddressNorStallsOthers) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Flooder flooder;
        Service service;
        // A rate well below what a debug build on a busy machine decides, so the limit is what holds.
        NetfilterRulesConfiguration rules;
        rules.newFlowsPerSecondPerUser = 200;
        rules.newFlowBurstPerUser = 200;
        if (auto failed = service.start(rules); !failed.empty()) return failed;
        if (!flooder.start()) return "the flood did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        constexpr int tries = 60;
        std::string failures;
        for (int n = 0; n < tries; ++n) {
            if (int outcome = connectOutcome(blockedAddress, 5000); outcome != ECONNREFUSED)
                failures += " blocked " + std::to_string(n) + ": " + std::to_string(outcome) + ";";
            if (n % 3 == 0)
                if (int outcome = connectOutcome(allowedName.address, 5000); outcome != 0)
                    failures += " allowed " + std::to_string(n) + ": " + std::to_string(outcome) + ";";
            if (failures.size() > 400) break;
        }
        const auto sent = flooder.stop();
        if (!sent) return "the flood did not report" + failures;
        const std::size_t decided = service.flowsNotTo(listenerPort);
        if (!failures.empty())
            return "under a flood of " + std::to_string(*sent) + " datagrams (" + std::to_string(decided) + " decided):" + failures;
        // The flood was real and held back before the queue.
        if (*sent < 1000 || decided * 2 > *sent)
            return "flood of " + std::to_string(*sent) + " datagrams, " + std::to_string(decided) + " decided";
        return "";
    });
}

/// Whether the rules' per-user new-flow limit is lifted now.
bool newFlowLimitLifted() {
    const auto listed = runCommand({"nft", "list", "set", "inet", NetfilterRules::tableName, NetfilterRules::newFlowLimitLiftSet});
    return listed.exitStatus == 0 && listed.output.find("ipv4") != std::string::npos;
}

/// Starts `count` TCP connections to `to`:`port`, evenly spread over `over`, and waits for each (at most
/// five seconds); how long each took, in milliseconds, -1 for one that failed or did not finish.
std::vector<double> connectBurst(const std::array<std::uint8_t, 4>& to, std::uint16_t port, int count,
                                 std::chrono::milliseconds over) {
    using Clock = std::chrono::steady_clock;
    struct Pending {
        int socket;
        Clock::time_point started;
        int index;
    };
    std::vector<double> took(std::size_t(count), -1);
    std::vector<Pending> pending;
    const auto target = address(to, port);
    const auto begin = Clock::now();
    int started = 0;
    const auto collect = [&](int milliseconds) {
        std::vector<pollfd> polled;
        for (const auto& p : pending) polled.push_back({p.socket, POLLOUT, 0});
        if (::poll(polled.data(), polled.size(), milliseconds) <= 0) return;
        const auto now = Clock::now();
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!polled[i].revents) {
                still.push_back(pending[i]);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(pending[i].socket, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) took[std::size_t(pending[i].index)] = std::chrono::duration<double, std::milli>(now - pending[i].started).count();
            ::close(pending[i].socket);
        }
        pending = std::move(still);
    };
    while (started < count) {
        const auto due = begin + over * started / count;
        if (Clock::now() < due) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (pending.empty()) std::this_thread::sleep_until(due);
            else collect(int(std::max<std::int64_t>(wait, 0)));
            continue;
        }
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto now = Clock::now();
        if (socket >= 0) {
            if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                took[std::size_t(started)] = std::chrono::duration<double, std::milli>(Clock::now() - now).count();
                ::close(socket);
            } else if (errno == EINPROGRESS) {
                pending.push_back({socket, now, started});
            } else {
                ::close(socket);
            }
        }
        ++started;
        if (!pending.empty()) collect(0);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!pending.empty() && Clock::now() < deadline)
        collect(int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()) + 1);
    for (const auto& p : pending) ::close(p.socket);
    return took;
}

// A user alone may start new flows beyond the limit's rate: while the queues keep up, none of its
// connections is dropped (each would wait a second for its resend). The limit's burst within a second,
// and the same rate kept up for three (a fixed limit's bucket of burst plus rate per second runs dry).
TEST(PacketQueueService, AUserAloneIsQueuedNotDroppedByTheLimit) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // Room for every socket of a burst at once, should they stall.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
        ::setrlimit(RLIMIT_NOFILE, &files);
        Service service;
        const NetfilterRulesConfiguration rules;
        if (auto failed = service.start(rules); !failed.empty()) return failed;
        // Its own listener, taking connections as they come so its backlog never refuses one.
        constexpr std::uint16_t burstPort = listenerPort + 1;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto any = address("0.0.0.0", burstPort);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 4096) != 0) {
            ::close(listener);
            return "listen";
        }
        std::atomic<bool> done{false};
        std::thread acceptor([&] {
            while (!done.load()) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(accepted);
            }
        });
        struct Burst {
            int seconds;
            int connections;
        };
        const int burst = int(rules.newFlowBurstPerUser);
        std::string failures;
        for (const Burst& b : {Burst{1, burst}, Burst{3, 3 * burst}}) {
            bool lifted = false;
            for (int wait = 0; wait < 500 && !(lifted = newFlowLimitLifted()); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string name = std::to_string(b.connections) + " in " + std::to_string(b.seconds) + " s: ";
            if (!lifted) {
                failures += name + "the limit was never lifted while nothing waited; ";
                break;
            }
            const auto took = connectBurst(allowedName.address, burstPort, b.connections, std::chrono::seconds(b.seconds));
            int failed = 0, slow = 0;
            double slowest = 0;
            for (const double milliseconds : took) {
                if (milliseconds < 0) ++failed;
                else if (milliseconds > 900) ++slow;
                slowest = std::max(slowest, milliseconds);
            }
            if (failed || slow)
                failures += name + std::to_string(failed) + " failed, " + std::to_string(slow) + " took over 900 ms (slowest " +
                            std::to_string(int(slowest)) + " ms); ";
        }
        done = true;
        acceptor.join();
        ::close(listener);
        return failures;
    }, std::chrono::seconds(120));
}

// Ping sockets (open to users) and UDP-Lite are filtered as any other flow: queued, their owner found,
// and refused by a rule on their address.
TEST(PacketQueueService, PingAndUDPLiteFlowsAreDecidedLikeAnyOther) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // Ping sockets for every group, in this namespace only.
        if (runCommand({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}).exitStatus != 0)
            return "skip: cannot allow ping sockets";
        Service service;
        if (auto failed = service.start(); !failed.empty()) return failed;
        const auto start = processStartTime(::getpid());
        const auto ownToken = FilterFlow::auditToken(::getpid(), std::uint32_t(start.value_or(0)));

        // An echo request through a ping socket: answered when allowed, not when refused.
        // The first flow's owner may take a scan of every process: answers are awaited for seconds.
        const auto ping = [](const std::array<std::uint8_t, 4>& to, int milliseconds) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (socket < 0) return -1;
            const std::uint8_t echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};
            const auto target = address(to, 0);
            bool answered = false;
            if (::sendto(socket, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) == sizeof echo) {
                pollfd p{socket, POLLIN, 0};
                std::uint8_t buffer[64];
                answered = ::poll(&p, 1, milliseconds) == 1 && ::recv(socket, buffer, sizeof buffer, 0) >= 8 && buffer[0] == 0;
            }
            ::close(socket);
            return answered ? 1 : 0;
        };
        if (int answered = ping(allowedName.address, 5000); answered != 1) {
            if (answered < 0) return "skip: no ping socket";
            const auto flow = service.flowTo(allowedName.address);
            return "allowed ping unanswered (" +
                   (flow ? "queued, protocol " + std::to_string(flow->first.socketProtocol) + ", verdict " +
                               std::to_string(int(flow->second))
                         : std::string("not queued")) +
                   ")";
        }
        if (ping(blockedAddress, 2000) != 0) return "blocked ping answered";
        for (const auto& [to, verdict] : {std::pair{allowedName.address, NewFlowVerdict::allow}, std::pair{blockedAddress, NewFlowVerdict::drop}}) {
            auto flow = service.flowTo(to);
            for (int wait = 0; wait < 100 && !flow; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                flow = service.flowTo(to);
            }
            if (!flow || flow->first.socketProtocol != IPPROTO_ICMP) return "ping not queued";
            if (flow->second != verdict) return "ping verdict";
            if (testing::withoutExecGeneration(flow->first.sourceProcessAuditToken) != ownToken) return "ping socket's owner not found";
        }

        // UDP-Lite to a blocked address never arrives.
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
        struct Close {
            int a, b;
            ~Close() {
                ::close(a);
                ::close(b);
            }
        } closeAtEnd{server, client};
        const auto any = address("0.0.0.0", 7302);
        if (::bind(server, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return "skip: no UDP-Lite";
        const auto target = address(blockedAddress, 7302);
        (void)::sendto(client, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 0) return "UDP-Lite to the blocked address arrived";
        auto flow = service.flowTo(blockedAddress);
        for (int wait = 0; wait < 100 && !(flow && flow->first.socketProtocol == IPPROTO_UDPLITE); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            flow = service.flowTo(blockedAddress);
        }
        if (!flow || flow->first.socketProtocol != IPPROTO_UDPLITE || flow->second != NewFlowVerdict::drop)
            return "UDP-Lite not queued and refused";
        if (testing::withoutExecGeneration(flow->first.sourceProcessAuditToken) != ownToken) return "UDP-Lite socket's owner not found";
        return "";
    });
}

}  // namespace packet_queue_service_tests
}  // namespace harrowmet
