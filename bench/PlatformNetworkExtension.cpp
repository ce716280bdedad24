// What the packet queue costs new connections, in one run inside a private network namespace on
// loopback: new TCP flows per second and the mean connect time with no queue rules, with a bare NFQUEUE
// responder that accepts everything, with the queue alone (verdict cache) and with the full platform
// path (verdict cache, socket owner from sock_diag and /proc, host name look-up). The set-ups take turns
// for a few rounds and each reports its median round (the machine may be busy meanwhile). Needs root;
// reports the full/bare ratio. Also what a new flow's read of the DNS reply copies waiting costs when
// none is waiting, the usual case (the reply log's reader thread running meanwhile).
#include <algorithm>
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "PacketQueueBenchSupport.h"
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
                options.socketOf = [&owners](const PacketTuple& tuple) -> std::optional<std::uint64_t> {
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

void BM_DNSReplyLogReadPendingNothingWaiting(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    auto opened = DNSReplyLog::open(NetfilterRulesConfiguration{}.dnsLogGroup, std::make_shared<DNSAnswerTable>());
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

}  // namespace
