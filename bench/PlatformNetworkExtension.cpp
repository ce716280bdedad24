// What the packet queue costs new connections, in one run inside a private network namespace on
// loopback: new TCP flows per second and the mean connect time with no queue rules, with a bare NFQUEUE
// responder that accepts everything, with the queue alone (verdict cache) and with the full platform
// path (verdict cache, socket owner from sock_diag and /proc, host name look-up). The set-ups take turns
// for a few rounds and each reports its median round (the machine may be busy meanwhile). Needs root;
// reports the full/bare ratio. Also what a new flow's read of the DNS reply copies waiting costs when
// none is waiting, the usual case (the reply log's reader thread running meanwhile). And what finding
// a new TCP flow's connect-time owner costs: from the copies of the ring against the map look-up, and
// what the connect-time programs add to every connect (no queue rules), against a connect without them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "PacketQueueBenchSupport.h"
#include "Platform/NetworkExtension/ConnectTimeOwners.h"
#include "Platform/NetworkExtension/DNSAnswers.h"
#include "Platform/NetworkExtension/DNSReplyLog.h"
#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace {

using namespace harrowmet;
constexpr std::uint16_t port = 7400;
constexpr int rounds = 5;
constexpr int connections = 600;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_NewFlows(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    bench::LoopbackListener listener(port);
    // One process makes every connection, faster than a user's rate limit allows: lifted here.
    NetfilterRulesConfiguration configuration;
    configuration.newFlowsPerSecondPerUser = 10'000'000;
    configuration.newFlowBurstPerUser = 10'000'000;
    NetfilterRules rules(configuration);
    std::vector<double> none, bare, queueOnly, full, ratio;
    bool failed = false;
    int found = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto noRules = bench::connectLoop(port, connections);
            const auto installed = rules.install();
            if (auto* error = std::get_if<std::string>(&installed)) {
                state.SkipWithError(("rules: " + *error).c_str());
                return;
            }
            bench::ConnectTimes bareTimes, queueTimes, fullTimes;
            {
                bench::BareResponder responder(rules.configuration().queueNumber, rules.configuration().queueCount);
                bareTimes = bench::connectLoop(port, connections);
            }
            {
                // The queue alone, no socket or owner look-up: tells the queue's cost from the look-ups'.
                auto opened = PacketQueue::open({});
                if (auto* queue = std::get_if<std::unique_ptr<PacketQueue>>(&opened)) {
                    (*queue)->start([](const QueuedFlow&) { return PacketVerdict::accept; });
                    queueTimes = bench::connectLoop(port, connections);
                    (*queue)->stop();
                }
            }
            {
                SocketOwnerLookup owners;
                PacketQueue::Options options;
                options.socketOf = [&owners](const PacketTuple& tuple, std::optional<std::uint32_t>) -> std::optional<std::uint64_t> {
                    if (auto socket = owners.socketOf(tuple)) return socket->inode;
                    return std::nullopt;
                };
                auto opened = PacketQueue::open(std::move(options));
                if (auto* queue = std::get_if<std::unique_ptr<PacketQueue>>(&opened)) {
                    DNSAnswerTable answers;
                    std::atomic<int> owned{0};
                    (*queue)->start([&](const QueuedFlow& flow) {
                        if (flow.socket && owners.ownerOfInode(*flow.socket, flow.uid.value_or(0))) ++owned;
                        (void)answers.hostname({flow.tuple.remoteAddress.data(), flow.tuple.addressLength()},
                                               DNSAnswerTable::Clock::now());
                        return PacketVerdict::accept;
                    });
                    fullTimes = bench::connectLoop(port, connections);
                    (*queue)->stop();
                    found += owned.load();
                }
            }
            rules.remove();
            if (noRules.failed || bareTimes.failed || queueTimes.failed || fullTimes.failed ||
                queueTimes.perConnection == 0 || fullTimes.perConnection == 0) {
                failed = true;
                break;
            }
            none.push_back(noRules.connect);
            bare.push_back(bareTimes.connect);
            queueOnly.push_back(queueTimes.connect);
            full.push_back(fullTimes.connect);
            ratio.push_back(bareTimes.perConnection / fullTimes.perConnection);
        }
    }
    if (failed) {
        state.SkipWithError("a connection failed");
        return;
    }
    state.counters["noRulesConnectUs"] = median(none) * 1e6;
    state.counters["bareConnectUs"] = median(bare) * 1e6;
    state.counters["queueOnlyConnectUs"] = median(queueOnly) * 1e6;
    state.counters["fullConnectUs"] = median(full) * 1e6;
    state.counters["fullOverBareRate"] = median(ratio);
    state.counters["ownersFound"] = found;
}
BENCHMARK(BM_NewFlows)->Iterations(1)->Unit(benchmark::kMillisecond);

/// `count` connections to 127.0.0.1:port from the local ports first, first + 1, ... (so each is a flow
/// of its own, which the kernel's choice of ports does not promise), each closed with a reset.
bench::ConnectTimes connectFromPorts(std::uint16_t first, int count) {
    bench::ConnectTimes times;
    double connecting = 0;
    const auto remote = bench::loopbackAddress(port);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count && !times.failed; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto local = bench::loopbackAddress(std::uint16_t(first + i));
        const auto begun = std::chrono::steady_clock::now();
        times.failed = ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                       ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0;
        connecting += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        linger abort{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(socket);
    }
    times.perConnection = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
    times.connect = connecting / count;
    return times;
}

// New flows through one queue whose verdict table is full of verdicts still kept (filled by as many
// connections first) against the same queue with room in its table: a full table must not make every
// new flow pay for looking for verdicts that ran out when none has. Reports the full/room ratio of the
// time per connection and per connect(), and the table scans made.
void BM_NewFlowsWithVerdictTableFull(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    constexpr std::size_t capacity = 8192;
    bench::LoopbackListener listener(port);
    NetfilterRulesConfiguration configuration;
    configuration.newFlowsPerSecondPerUser = 10'000'000;
    configuration.newFlowBurstPerUser = 10'000'000;
    configuration.queueCount = 1;  // every flow meets the one table
    NetfilterRules rules(configuration);
    const auto installed = rules.install();
    if (auto* error = std::get_if<std::string>(&installed)) {
        state.SkipWithError(("rules: " + *error).c_str());
        return;
    }
    auto measure = [&](bool fill, std::uint64_t& sweeps) -> bench::ConnectTimes {
        PacketQueue::Options options;
        options.queueNumber = configuration.queueNumber;
        options.queueCount = 1;
        options.cacheCapacity = fill ? capacity : capacity * 4;
        auto opened = PacketQueue::open(std::move(options));
        auto* queue = std::get_if<std::unique_ptr<PacketQueue>>(&opened);
        if (!queue) return {0, 0, true};
        (*queue)->start([](const QueuedFlow&) { return PacketVerdict::accept; });
        // Below the kernel's own ports: the filling flows, then the timed ones, each new to the table.
        if (fill && connectFromPorts(10000, int(capacity)).failed) return {0, 0, true};
        const auto times = connectFromPorts(std::uint16_t(10000 + capacity), connections);
        sweeps += (*queue)->sweepCount();
        (*queue)->stop();
        return times;
    };
    std::vector<double> perConnection, connect;
    std::uint64_t sweeps = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto full = measure(true, sweeps);
            const auto room = measure(false, sweeps);
            if (full.failed || room.failed || room.perConnection == 0 || room.connect == 0) {
                rules.remove();
                state.SkipWithError("a connection failed");
                return;
            }
            perConnection.push_back(full.perConnection / room.perConnection);
            connect.push_back(full.connect / room.connect);
        }
    }
    rules.remove();
    state.counters["fullOverRoomPerConnection"] = median(perConnection);
    state.counters["fullOverRoomConnect"] = median(connect);
    state.counters["tableScans"] = double(sweeps);
}
BENCHMARK(BM_NewFlowsWithVerdictTableFull)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DNSReplyLogReadPendingNothingWaiting(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    auto opened = DNSReplyLog::open(NetfilterRulesConfiguration{}.dnsLogGroup, NetfilterRulesConfiguration{}.dnsReplyLogGroup,
                                    std::make_shared<DNSAnswerTable>());
    if (!std::holds_alternative<std::unique_ptr<DNSReplyLog>>(opened)) {
        state.SkipWithError("cannot open the DNS reply log");
        return;
    }
    auto& log = *std::get<std::unique_ptr<DNSReplyLog>>(opened);
    log.start();
    for (auto _ : state) benchmark::DoNotOptimize(log.readPending(64));
    log.stop();
}
BENCHMARK(BM_DNSReplyLogReadPendingNothingWaiting)->Unit(benchmark::kNanosecond);

/// The tuple of a connected IPv4 TCP socket's packets.
PacketTuple tcpTuple(int socket) {
    PacketTuple tuple;
    tuple.family = AF_INET;
    tuple.protocol = IPPROTO_TCP;
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length);
    std::memcpy(tuple.localAddress.data(), &local.sin_addr, 4);
    std::memcpy(tuple.remoteAddress.data(), &remote.sin_addr, 4);
    tuple.localPort = ntohs(local.sin_port);
    tuple.remotePort = ntohs(remote.sin_port);
    return tuple;
}

// Each new connection's owner found once from the ring's copies (find) and once from the map alone
// (findInMap), in turns, each timed on its own: the mean nanoseconds of each.
void BM_ConnectTimeOwnerOfNewFlow(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    auto opened = ConnectTimeOwners::open({});
    if (auto* why = std::get_if<std::string>(&opened)) {
        state.SkipWithError(why->c_str());
        return;
    }
    const auto& owners = *std::get<std::unique_ptr<ConnectTimeOwners>>(opened);
    bench::LoopbackListener listener(port);
    const auto address = bench::loopbackAddress(port);
    double ring = 0, map = 0;
    std::int64_t found = 0, flows = 0;
    for (auto _ : state) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            state.SkipWithError("connect failed");
            return;
        }
        const PacketTuple tuple = tcpTuple(socket);
        const auto time = [&](bool fromRing) {
            const auto start = std::chrono::steady_clock::now();
            const auto record = fromRing ? owners.find(tuple) : owners.findInMap(tuple);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (fromRing ? ring : map) += seconds;
            found += record.has_value();
        };
        const bool ringFirst = flows % 2 == 0;
        time(ringFirst);
        time(!ringFirst);
        ++flows;
        linger abort{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(socket);
    }
    if (found != 2 * flows) {
        state.SkipWithError("a flow had no record");
        return;
    }
    state.counters["ringNs"] = ring / double(flows) * 1e9;
    state.counters["mapNs"] = map / double(flows) * 1e9;
}
BENCHMARK(BM_ConnectTimeOwnerOfNewFlow)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The mean connect() time with the connect-time programs attached and without them, in turns of 2000
// connections (no queue rules, so nothing else is measured): what every connection on the machine pays
// for the programs. Each connection's owner is then looked up, untimed, as the service looks up every
// new flow's, so the programs' ring is read as it is in the service. Reports the medians and their ratio.
void BM_ConnectTimeProgramsPerConnect(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    bench::LoopbackListener listener(port);
    std::vector<double> without, with;
    for (auto _ : state) {
        for (int round = 0; round < 2 * rounds - 1; ++round) {
            bench::connectLoop(port, 50);
            const auto bare = bench::connectLoop(port, 2000);
            auto opened = ConnectTimeOwners::open({});
            if (auto* why = std::get_if<std::string>(&opened)) {
                state.SkipWithError(why->c_str());
                return;
            }
            const auto& owners = *std::get<std::unique_ptr<ConnectTimeOwners>>(opened);
            const bench::AfterConnect lookUp = [&](int socket) { return owners.find(tcpTuple(socket)).has_value(); };
            bench::connectLoop(port, 50, lookUp);
            const auto recorded = bench::connectLoop(port, 2000, lookUp);
            if (bare.failed || recorded.failed) {
                state.SkipWithError("a connection failed or was not recorded");
                return;
            }
            without.push_back(bare.connect * 1e6);
            with.push_back(recorded.connect * 1e6);
        }
    }
    state.counters["withoutProgramsConnectUs"] = median(without);
    state.counters["withProgramsConnectUs"] = median(with);
    state.counters["withOverWithout"] = median(with) / median(without);
}
BENCHMARK(BM_ConnectTimeProgramsPerConnect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
