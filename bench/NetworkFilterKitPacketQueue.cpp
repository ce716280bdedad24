// What the network service costs new connections on a real packet queue, in one run inside a private
// network namespace on loopback: new TCP flows per second and the mean connect time with no queue
// rules, with a bare NFQUEUE responder that accepts everything, and through the whole service (packet
// queue source, decision by address first, socket owner, host name, classification and decision against
// a 1000-application snapshot). The service is measured with its owner known (the same process connecting again) and
// with a new owner each time (every connection from a new child process: owner scan and first
// classification). The service runs twice per round: with the owners its kernel programs record at
// connect time (when they load here) and with the sock_diag and /proc look-up (the "proc" counters).
// The set-ups take turns for a few rounds and each reports its median round, as the machine may be
// busy with other work meanwhile. Needs root; reports the service/bare ratios (the rate ratio is the
// median of each round's own ratio).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "PacketQueueBenchSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "PolicyCatalogBenchSupport.h"

namespace harrowmet {
namespace {

constexpr std::uint16_t port = 7410;
constexpr int rounds = 5;
constexpr int connections = 600;
constexpr int newOwners = 20;

class DiscardingAppLink final : public AppLink {
public:
    void requestVerdict(std::string, Duration, Reply reply) override { reply(std::nullopt); }
    void deliverActivityEvents(std::string) override {}
    void invalidate() override {}
};

/// The service as harrowmet-netfilterd runs it, on the packet queue, holding a 1000-application snapshot.
struct Service {
    SystemClock clock;
    SerialQueue queue{"bench-netfilter"};
    std::shared_ptr<PacketQueueFlowSource> source;
    std::shared_ptr<FilterDataProvider> provider;
    std::atomic<int> dropped{0};

    Service(const NetfilterRulesConfiguration& rules, const SnapshotEnvelope& envelope, FlowOwnerMethod owners) {
        PacketQueueFlowSource::Options options;
        options.rules = rules;
        options.manageRules = false;
        options.owners = owners;
        auto opened = PacketQueueFlowSource::open(options);
        if (!std::holds_alternative<std::shared_ptr<PacketQueueFlowSource>>(opened)) return;
        source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        provider = FilterDataProvider::make(
            source, FlowClassifier(), std::make_shared<SnapshotHolder>(queue),
            ProviderIPC::Environment{clock, queue, queue, queue,
                                     std::filesystem::temp_directory_path() / "harrowmet-bench-netfilter-none", "",
                                     nullptr, std::nullopt});
        provider->startFilter();
        provider->ipc()->mirror(envelope);
        provider->ipc()->acceptAppConnection(std::make_shared<DiscardingAppLink>());
        std::weak_ptr<FilterDataProvider> weak = provider;
        // Flows are offered to the decisions by address first, as harrowmet-netfilterd does.
        PacketQueueFlowSource::AddressHandlers byAddress{
            [weak, this](const FilterFlow& flow) -> std::optional<NewFlowVerdict> {
                auto p = weak.lock();
                const auto verdict = p ? p->decideByAddress(flow) : std::optional<NewFlowVerdict>(NewFlowVerdict::allow);
                if (verdict && *verdict != NewFlowVerdict::allow) ++dropped;
                return verdict;
            },
            [weak](const FilterFlow& flow, NewFlowVerdict verdict) {
                if (auto p = weak.lock()) p->recordDecidedByAddress(flow, verdict);
            }};
        source->start(
            [weak, this](const FilterFlow& flow) {
                auto p = weak.lock();
                const auto verdict = p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
                if (verdict != NewFlowVerdict::allow) ++dropped;
                return verdict;
            },
            std::move(byAddress));
    }
    ~Service() {
        if (source) source->stop();
        if (provider) provider->stopFilter(0);
    }
};

struct ChildConnect {
    double seconds = -1;
};

int connectInChild(void* argument) {
    static_cast<ChildConnect*>(argument)->seconds = bench::connectOnce(port);
    return 0;
}

/// Each connection from a child process of its own: the mean and the largest connect() time. The
/// child shares this process's memory (CLONE_VM, the parent waiting as with vfork), so no page of the
/// service running here turns copy-on-write while the child lives, which fork() would cost it.
std::pair<double, double> connectFromNewProcesses(int count) {
    std::vector<char> stack(256 * 1024);
    double sum = 0, largest = 0;
    for (int i = 0; i < count; ++i) {
        ChildConnect result;
        const pid_t child = ::clone(connectInChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &result);
        if (child < 0) return {-1, -1};
        ::waitpid(child, nullptr, 0);
        if (result.seconds < 0) return {-1, -1};
        sum += result.seconds;
        largest = std::max(largest, result.seconds);
    }
    return {sum / count, largest};
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ServiceNewFlows(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    const SnapshotEnvelope envelope(compiler.compile(bench::makeCatalog(1000), 7, bench::generatedAt),
                                    EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
    bench::LoopbackListener listener(port);
    // This one process makes every connection, faster than any user's rate limit allows: the limit is
    // lifted here so the rounds time the queue and the decisions, not the limiter's drops.
    NetfilterRulesConfiguration configuration;
    configuration.newFlowsPerSecondPerUser = 10'000'000;
    configuration.newFlowBurstPerUser = 10'000'000;
    NetfilterRules rules(configuration);
    // The machine is shared: the three set-ups take turns, and each reports its median round.
    std::vector<double> noneRate, bareRate, serviceRate, noneConnect, bareConnect, serviceConnect, ratio;
    std::vector<double> newOwnerMean, newOwnerLargest;
    std::vector<double> procRate, procConnect, procRatio, procNewOwnerMean;
    std::string method;
    bool failed = false;
    int dropped = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds && !failed; ++round) {
            const auto none = bench::connectLoop(port, connections);
            const auto installed = rules.install();
            if (auto* error = std::get_if<std::string>(&installed)) {
                state.SkipWithError(("rules: " + *error).c_str());
                return;
            }
            bench::ConnectTimes bare, service, proc;
            {
                bench::BareResponder responder(rules.configuration().queueNumber, rules.configuration().queueCount);
                bare = bench::connectLoop(port, connections);
            }
            {
                Service running(rules.configuration(), envelope, FlowOwnerMethod::proc);
                if (!running.provider) {
                    rules.remove();
                    state.SkipWithError("cannot open the packet queue");
                    return;
                }
                bench::connectOnce(port);
                proc = bench::connectLoop(port, connections);
                const auto newOwner = connectFromNewProcesses(newOwners);
                procNewOwnerMean.push_back(newOwner.first);
                failed = newOwner.first < 0;
            }
            {
                Service running(rules.configuration(), envelope, FlowOwnerMethod::automatic);
                method = running.source ? running.source->ownerMethod() : "";
                if (!running.provider) {
                    rules.remove();
                    state.SkipWithError("cannot open the packet queue");
                    return;
                }
                bench::connectOnce(port);  // this process's first flow: its owner and identity then known
                service = bench::connectLoop(port, connections);
                const auto newOwner = connectFromNewProcesses(newOwners);
                newOwnerMean.push_back(newOwner.first);
                newOwnerLargest.push_back(newOwner.second);
                dropped += running.dropped.load();
                failed = failed || newOwner.first < 0;
            }
            rules.remove();
            failed = failed || none.failed || bare.failed || service.failed || proc.failed;
            procRate.push_back(1 / proc.perConnection);
            procRatio.push_back(bare.perConnection / proc.perConnection);
            procConnect.push_back(proc.connect * 1e6);
            noneRate.push_back(1 / none.perConnection);
            bareRate.push_back(1 / bare.perConnection);
            serviceRate.push_back(1 / service.perConnection);
            ratio.push_back(bare.perConnection / service.perConnection);
            noneConnect.push_back(none.connect * 1e6);
            bareConnect.push_back(bare.connect * 1e6);
            serviceConnect.push_back(service.connect * 1e6);
        }
    }
    if (failed) {
        state.SkipWithError("a connection failed");
        return;
    }
    state.counters["noRulesConnectUs"] = median(noneConnect);
    state.counters["bareConnectUs"] = median(bareConnect);
    state.counters["serviceConnectUs"] = median(serviceConnect);
    state.counters["serviceOverBareConnect"] = median(serviceConnect) / median(bareConnect);
    state.counters["newOwnerConnectUs"] = median(newOwnerMean) * 1e6;
    state.counters["newOwnerMaxConnectUs"] = *std::max_element(newOwnerLargest.begin(), newOwnerLargest.end()) * 1e6;
    state.counters["bareFlowsPerSecond"] = median(bareRate);
    state.counters["serviceFlowsPerSecond"] = median(serviceRate);
    state.counters["serviceOverBareRate"] = median(ratio);
    state.counters["dropped"] = dropped;
    state.counters["procConnectUs"] = median(procConnect);
    state.counters["procOverBareConnect"] = median(procConnect) / median(bareConnect);
    state.counters["procFlowsPerSecond"] = median(procRate);
    state.counters["procOverBareRate"] = median(procRatio);
    state.counters["procNewOwnerConnectUs"] = median(procNewOwnerMean) * 1e6;
    state.SetLabel(method);
}
BENCHMARK(BM_ServiceNewFlows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
