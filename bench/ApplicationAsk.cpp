// An ask that the current policy answers never waits for the user: the services' call is decoded,
// the application's identity looked up, its policy resolved and decided, and the reply written, all
// on the main loop. These measure that path on a heavy user's catalog (300 applications, 7000 rules)
// and registry (300 records), with a real event loop, from the call's arrival to its reply.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "MainLoopBenchSupport.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "PolicyCatalogBenchSupport.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "Storage/StorageStack.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

constexpr int applicationCount = 300;

class NullDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

Task<EnforcementSettings> benchSettings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

/// The application's arrangement: store, registry and ask centre on the main loop (the benchmark's
/// thread), the database on its queue, the receiver handing asks to the centre.
struct Bench {
    std::string root;
    RunLoopExecutor main;
    SystemClock clock;
    StorageStack storage;
    PolicyCatalog catalog = makeCatalog(applicationCount);
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<AskCenter> center;
    std::shared_ptr<AppXPCReceiver> receiver;

    Bench() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root = pattern;
        AppBundleInspector::Environment environment;
        environment.systemApplicationFolders = {root + "/applications"};
        environment.userApplicationFolder = root + "/user-applications";
        environment.homeDirectory = root;
        auto inspector = std::make_shared<AppBundleInspector>(environment, std::make_shared<TableIdentitySource>());

        storage = run(StorageStack::inMemory(Date::now));
        run(storage.policies->replaceCatalog(catalog));
        for (int i = 0; i < applicationCount; ++i) run(storage.apps->upsert(identity(i), "App " + std::to_string(i), std::nullopt));

        store = std::make_unique<PolicyStore>(
            catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/alice"))),
            PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), std::make_shared<NullDistributor>(),
            0, nullptr, main, clock);
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main);
        run(registry->load());
        if (registry->records().size() != applicationCount) throw std::runtime_error("registry not loaded");
        center = std::make_unique<AskCenter>(*store, registry.get(), benchSettings, main, clock);
        receiver = std::make_shared<AppXPCReceiver>(main);
        receiver->setAskHandler(center->askHandler());
    }
    ~Bench() {
        receiver.reset();
        center.reset();
        registry.reset();
        store.reset();
        main.runUntil([] { return false; }, std::chrono::milliseconds(20));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    /// A network ask for application `i` that one of its own allow rules answers.
    std::string allowedAsk(int i) const {
        const AppIdentity app = identity(i);
        const OwnNetworkPolicy* own = catalog.apps.at(app).network.ownPolicy();
        const std::string host = own->whitelist.at(1).host.as<HostMatcher::Domain>()->name.name;  // [0] carries an expiry
        const AskRequest request(app.bundleIdentifier(), app.teamIdentifier(), host, std::string("192.0.2.10"), 443,
                                 NetworkProtocol::tcp, NetworkDirection::outbound, AskKind::network, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        return xpc::encodePayload(request);
    }

    /// One call through the receiver, from its arrival to its reply.
    XPCReplyData ask(const std::string& payload) {
        XPCReplyData reply;
        bool replied = false;
        receiver->requestVerdict(payload, [&](XPCReplyData data) {
            reply = std::move(data);
            replied = true;
        });
        if (!main.runUntil([&] { return replied; }, std::chrono::seconds(10))) throw std::runtime_error("no reply");
        return reply;
    }

    /// Runs what the main loop has queued (the publication after an edit) for a while.
    void settle() { main.runUntil([] { return false; }, std::chrono::milliseconds(5)); }

    template <class T>
    T run(Task<T> task) {
        return bench::runOnMainLoop(main, std::move(task));
    }
};

/// Reports the 50th and 99th percentiles of the iterations' times, in microseconds.
void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

void checkAllowed(benchmark::State& state, const XPCReplyData& reply) {
    if (!reply || xpc::decodePayload<AskResponse>(*reply).verdict != NetworkVerdict::allow)
        state.SkipWithError("the ask was not answered by policy");
}

// Asks from the applications in turn, each answered by one of its own allow rules.
void BM_AskAnsweredByPolicy300Apps(benchmark::State& state) {
    Bench bench;
    std::vector<std::string> payloads;
    for (int i = 0; i < applicationCount; ++i) payloads.push_back(bench.allowedAsk(i));
    std::vector<double> micros;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const XPCReplyData reply = bench.ask(payloads[next++ % payloads.size()]);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        checkAllowed(state, reply);
    }
    reportPercentiles(state, micros);
}
BENCHMARK(BM_AskAnsweredByPolicy300Apps)->Unit(benchmark::kMicrosecond);

// The first ask after a change of the rules (the edit and its publication not timed). The edit
// frees many small blocks, which glibc merges at the next large allocation, whoever makes it: with
// 0 the ask pays for that merge, with 1 it is done before the ask.
void BM_AskAnsweredByPolicyAfterAnEdit300Apps(benchmark::State& state) {
    Bench bench;
    const std::string payload = bench.allowedAsk(7);
    const AppIdentity other = identity(8);
    bool toggle = false;
    std::vector<double> micros;
    for (auto _ : state) {
        state.PauseTiming();
        toggle = !toggle;
        const ChildProcessPolicy child = toggle ? ChildProcessPolicy::block : ChildProcessPolicy::followParent;
        bench.run(bench.store->updateAppPolicy(other, [child](AppPolicy& p) { p.childProcess = AppChildProcessPolicy::own(child); }));
        bench.settle();
        if (state.range(0) == 1) benchmark::DoNotOptimize(std::make_unique<char[]>(64 * 1024));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const XPCReplyData reply = bench.ask(payload);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        checkAllowed(state, reply);
    }
    reportPercentiles(state, micros);
}
BENCHMARK(BM_AskAnsweredByPolicyAfterAnEdit300Apps)->ArgName("mergedFirst")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The largest part of the verdict: one application's policy resolved from the catalog.
void BM_ResolveOneApplicationsPolicy300Apps(benchmark::State& state) {
    const PolicyCatalog catalog = makeCatalog(applicationCount);
    const EffectivePolicyResolver resolver(FilePathMatchingOptions::default_);
    const AppIdentity app = identity(7);
    for (auto _ : state) benchmark::DoNotOptimize(catalog.effectivePolicy(app, resolver));
}
BENCHMARK(BM_ResolveOneApplicationsPolicy300Apps)->Unit(benchmark::kMicrosecond);

}  // namespace
