// Flow decisions of the network filter with warm classification caches against a 1000-application
// snapshot: throughput on one thread, and the 99th percentile of one decision.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkFilterKit/Flow/ScriptedFlowSource.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "PolicyCatalogBenchSupport.h"

namespace harrowmet {
namespace {

// Times how fast a FilterDataProvider decides new flows once the processes behind them have been
// classified. Filter invents a table of processes with one flow each, answers process look-ups
// from that table, and mirrors a compiled snapshot into the provider. It then decides every flow
// once and aborts unless each is allowed, so a broken set-up cannot pass for a fast one. Both
// benchmarks build their own Filter and walk its flows in a ring, one for throughput and one for
// the spread of single decisions.
constexpr int applications = 1000;
constexpr int processes = 64;

class DiscardingAppLink final : public AppLink {
public:
    // Replies within the call itself and without a verdict, so nothing waits for a person to
    // answer.
    void requestVerdict(std::string, Duration, Reply reply) override { reply(std::nullopt); }
    void deliverActivityEvents(std::string) override {}
    void invalidate() override {}
};

/// The first whitelist rule of each application that never expires (see bench::makeCatalog).
std::vector<int> allowedRuleNumbers() {
    std::vector<int> first;
    // Has to follow the numbering of bench::makeCatalog: 16 rules for each application and one
    // more for every fifth. Application 0 gives 10001 and moves the count to 10017, so application
    // 1 gives 10018 and application 2 gives 10034.
    int rule = 10'000;
    for (int a = 0; a < applications; ++a) {
        first.push_back(rule + 1);
        rule += 16;
        if (a % 5 == 0) ++rule;
    }
    return first;
}

struct Filter {
    SystemClock clock;
    SerialQueue queue{"bench-filter"};
    std::map<std::int32_t, ProcessIdentity> table;
    std::shared_ptr<ScriptedFlowSource> source = std::make_shared<ScriptedFlowSource>();
    std::shared_ptr<FilterDataProvider> provider;
    std::vector<FilterFlow> flows;

    Filter() {
        const std::vector<int> rules = allowedRuleNumbers();
        for (int i = 0; i < processes; ++i) {
            // Steps of 15 spread the flows over the catalog: processes 0, 1 and 63 start from
            // applications 0, 15 and 945.
            int app = (i * 15) % applications;
            if (app % 10 == 9) ++app;  // an application known by bundle, not by path
            const std::string bundle = "com.vendor" + std::to_string(app) + ".app";
            const std::int32_t pid = 1000 + i;
            table.emplace(pid, ProcessIdentity(pid, 1, FilePath("/opt/vendor" + std::to_string(app) + "/bin/app"), bundle,
                                               bundle, "TEAM" + std::to_string(app % 7), false, CodeIdentity::unknown,
                                               std::nullopt, std::nullopt, false));
            FilterFlow flow;
            flow.identifier = static_cast<std::uint64_t>(i);
            // The inspector and the ancestry look-up below also answer 77, so the token and both
            // look-ups agree about the process. Change the three together.
            flow.sourceProcessAuditToken = FilterFlow::auditToken(pid, 77);
            // The last octet is the process index, which keeps the addresses distinct for up to
            // 256 processes.
            flow.remoteFlowEndpoint = FlowEndpoint{std::array<std::uint8_t, 4>{203, 0, 113, static_cast<std::uint8_t>(i)}, 443};
            // The host name carries the rule number that allows it: application 15 has 10244, so
            // its flow goes to host10244.example.com.
            flow.remoteHostname = "host" + std::to_string(rules[static_cast<std::size_t>(app)]) + ".example.com";
            // 6 is the IP protocol number of TCP.
            flow.socketProtocol = 6;
            flows.push_back(std::move(flow));
        }
        // The look-ups below keep this plain pointer to a member, so the table must stay where it
        // is for as long as they can be called, and a Filter must not be copied or moved.
        const auto* processTable = &table;
        AuditTokenInspector inspector(
            [processTable](std::int32_t pid) -> std::optional<ProcessInspector::Inspection> {
                auto found = processTable->find(pid);
                // A process outside the table is reported as not found; the operating system is
                // not asked.
                if (found == processTable->end()) return std::nullopt;
                return ProcessInspector::Inspection{found->second, 77};
            },
            [](const FilePath&) -> std::optional<ExecutableIdentity> { return std::nullopt; });
        auto ancestry = std::make_shared<AncestryBuilder>(
            [processTable](std::int32_t pid) -> std::optional<ProcessIdentity> {
                auto found = processTable->find(pid);
                if (found == processTable->end()) return std::nullopt;
                return found->second;
            },
            [](std::int32_t) -> std::optional<std::int64_t> { return 77; });

        const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
        // Compiled from as many applications as allowedRuleNumbers() walks, or the rule numbers in
        // the host names would not line up with the catalog.
        SnapshotEnvelope envelope(compiler.compile(bench::makeCatalog(applications), 7, bench::generatedAt),
                                  EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
        provider = FilterDataProvider::make(source, FlowClassifier(std::move(inspector), std::move(ancestry)),
                                            std::make_shared<SnapshotHolder>(queue),
                                            ProviderIPC::Environment{clock, queue, queue, queue,
                                                                     std::filesystem::temp_directory_path() /
                                                                         "harrowmet-bench-netfilter-none",
                                                                     "", nullptr, std::nullopt});
        // The filter is started and given its policy before the first decision, because the loop
        // below expects that policy to allow every flow.
        provider->startFilter();
        provider->ipc()->mirror(envelope);
        provider->ipc()->acceptAppConnection(std::make_shared<DiscardingAppLink>());
        // Warm the classification caches: every decision below finds its process cached.
        for (const auto& flow : flows)
            if (provider->handleNewFlow(flow) != NewFlowVerdict::allow) std::abort();
    }
    // Stops the filter while the queue, clock and table are still alive, since members are
    // destroyed only after this body.
    ~Filter() { provider->stopFilter(0); }
};

void BM_FlowDecisionCachedAttribution(benchmark::State& state) {
    Filter filter;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.provider->handleNewFlow(filter.flows[i]));
        // Wraps after the last flow, so successive decisions concern different processes and not
        // one repeated entry.
        i = (i + 1) % filter.flows.size();
    }
    // One decision per iteration, so the reported items per second are decisions per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowDecisionCachedAttribution);

void BM_FlowDecisionLatency(benchmark::State& state) {
    Filter filter;
    std::vector<double> samples;
    // Reserved ahead so that storing a sample does not allocate during the run.
    samples.reserve(200'000);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(filter.provider->handleNewFlow(filter.flows[i]));
        const auto end = std::chrono::steady_clock::now();
        // Stored after the end time is taken, so the push is not in the sample. The capacity check
        // keeps the vector from growing.
        if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        i = (i + 1) % filter.flows.size();
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["p50_us"] = samples[samples.size() / 2];
        // With 200,000 samples this is index 198,000 of the sorted list; the integer division
        // keeps the index below the size for any count above zero.
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
        state.counters["max_us"] = samples.back();
    }
}
// A fixed count that matches the reserved room, so every decision of a run is sampled.
BENCHMARK(BM_FlowDecisionLatency)->Iterations(200'000);

}  // namespace
}  // namespace harrowmet
