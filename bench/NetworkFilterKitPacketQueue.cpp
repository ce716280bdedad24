// What the network service costs new connections on a real packet queue, in one run inside a private
// network namespace on loopback: new TCP flows per second and the mean connect time with no queue
// rules, with a bare NFQUEUE responder that accepts everything, and through the whole service (packet
// queue source, socket owner, host name, classification and decision against a 1000-application
// snapshot). The service is measured with its owner known (the same process connecting again) and
// with a new owner each time (every connection from a new child process: owner scan and first
// classification). Needs root; reports the service/bare ratios.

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
constexpr int connections = 1500;
constexpr int newOwners = 40;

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

    explicit Service(const NetfilterRulesConfiguration& rules) {
        PacketQueueFlowSource::Options options;
        options.rules = rules;
        options.manageRules = false;
        auto opened = PacketQueueFlowSource::open(options);
        if (!std::holds_alternative<std::shared_ptr<PacketQueueFlowSource>>(opened)) return;
        source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
        SnapshotEnvelope envelope(compiler.compile(bench::makeCatalog(1000), 7, bench::generatedAt),
                                  EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
        provider = FilterDataProvider::make(
            source, FlowClassifier(), std::make_shared<SnapshotHolder>(queue),
            ProviderIPC::Environment{clock, queue, queue, queue,
                                     std::filesystem::temp_directory_path() / "harrowmet-bench-netfilter-none", "",
                                     nullptr, std::nullopt});
        provider->startFilter();
        provider->ipc()->mirror(envelope);
        provider->ipc()->acceptAppConnection(std::make_shared<DiscardingAppLink>());
        std::weak_ptr<FilterDataProvider> weak = provider;
        source->start([weak, this](const FilterFlow& flow) {
            auto p = weak.lock();
            const auto verdict = p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
            if (verdict != NewFlowVerdict::allow) ++dropped;
            return verdict;
        });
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

void BM_ServiceNewFlows(benchmark::State& state) {
    bench::PrivateNetworkNamespace network;
    if (network.failure()) {
        state.SkipWithError(network.failure());
        return;
    }
    bench::LoopbackListener listener(port);
    NetfilterRules rules;
    bench::ConnectTimes none, bare, service;
    std::pair<double, double> newOwner{0, 0};
    int dropped = 0;
    for (auto _ : state) {
        none = bench::connectLoop(port, connections);
        const auto installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) {
            state.SkipWithError(("rules: " + *error).c_str());
            return;
        }
        {
            bench::BareResponder responder(rules.configuration().queueNumber);
            bare = bench::connectLoop(port, connections);
        }
        {
            Service running(rules.configuration());
            if (!running.provider) {
                state.SkipWithError("cannot open the packet queue");
                rules.remove();
                return;
            }
            bench::connectOnce(port);  // this process's first flow: its owner and identity then known
            service = bench::connectLoop(port, connections);
            newOwner = connectFromNewProcesses(newOwners);
            dropped = running.dropped.load();
        }
        rules.remove();
    }
    if (none.failed || bare.failed || service.failed || newOwner.first < 0) state.SkipWithError("a connection failed");
    state.counters["noRulesConnectUs"] = none.connect * 1e6;
    state.counters["bareConnectUs"] = bare.connect * 1e6;
    state.counters["serviceConnectUs"] = service.connect * 1e6;
    state.counters["newOwnerConnectUs"] = newOwner.first * 1e6;
    state.counters["newOwnerMaxConnectUs"] = newOwner.second * 1e6;
    state.counters["bareFlowsPerSecond"] = bare.perConnection > 0 ? 1 / bare.perConnection : 0;
    state.counters["serviceFlowsPerSecond"] = service.perConnection > 0 ? 1 / service.perConnection : 0;
    state.counters["serviceOverBareRate"] =
        (bare.perConnection > 0 && service.perConnection > 0) ? bare.perConnection / service.perConnection : 0;
    state.counters["serviceOverBareConnect"] = bare.connect > 0 ? service.connect / bare.connect : 0;
    state.counters["dropped"] = dropped;
}
BENCHMARK(BM_ServiceNewFlows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
