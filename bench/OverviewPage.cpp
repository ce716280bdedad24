// The overview page with 300 registered applications, a third with their own policies, some locked,
// a local proxy set (so every redraw resolves each application's effective network policy): the
// model's content alone, one full redraw of the page painted offscreen, and opening the page.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>

#include <chrono>
#include <memory>
#include <string>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Overview/OverviewView.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/StorageStack.h"

namespace harrowmet {
namespace {

template <class T>
Task<void> capture(Task<T> task, std::optional<T>* out, bool* done) {
    out->emplace(co_await std::move(task));
    *done = true;
}
// A void task has no result to keep, so the flag alone tells the waiting loop that it has ended.
// The flag is written through a pointer and must outlive the coroutine.
Task<void> captureVoid(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

// Reports protection as active and running. No method emits changed_, so observers can subscribe
// but no notice from here sets off a redraw during the timing.
class StillProtection final : public ProtectionControl {
public:
    ExtensionStatus status(ExtensionKind) const override { return ExtensionStatus::active(); }
    EndpointClientState endpointClient() const override { return EndpointClientState::running(); }
    bool isEndpointEnforcementEnabled() const override { return true; }
    bool belongsToAnotherUser() const override { return false; }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    Task<void> refresh() override { co_return; }
    void install(ExtensionKind) override {}
    // Calls back before returning, so a caller sees the switch finished at once although nothing
    // changed.
    void setFilterEnabled(bool, std::function<void()> done) override { done(); }
    bool hasEndpointSwitch() const override { return true; }
    void setEndpointEnabled(bool, std::function<void()> done) override { done(); }
    // Ends with no answer and does not wait out the duration it is given.
    Task<std::optional<std::uint64_t>> probeFilterVersion(Duration) override { co_return std::nullopt; }
    Task<std::optional<std::uint64_t>> probeEndpointVersion(Duration) override { co_return std::nullopt; }
    Task<std::optional<ExtensionHealth>> probeEndpointHealth(Duration) override { co_return std::nullopt; }
    void recordEndpointHealth(const std::optional<ExtensionHealth>&) override {}

private:
    Signal<> changed_;
};

class SetProxy final : public ProxyCoverage {
public:
    std::optional<LocalProxy> localProxy() const override { return LocalProxy{"127.0.0.1", 7890, {}}; }
    // Only the policy varies here; the first two arguments are fixed. The calculation still runs
    // on every call, so its cost stays in the measurement.
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override { return exposureOf(true, false, policy); }
    bool isActivelyEnforcing() const override { return false; }
    bool isBridgeConnected() const override { return false; }
    std::optional<std::string> unsupportedCoreName() const override { return std::nullopt; }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    void refresh(bool) override {}

private:
    Signal<> changed_;
};

// The objects behind one page. The models and views made from services() refer to its members, so
// a World must outlive them, as it does when declared first in a benchmark.
struct World {
    RunLoopExecutor main;
    VirtualClock clock;
    StorageStack storage;
    std::shared_ptr<AppBundleInspector> inspector =
        std::make_shared<AppBundleInspector>(AppBundleInspector::Environment{}, std::make_shared<TableIdentitySource>());
    // Held by pointer because the registry and the store can only be built once storage and
    // catalog have been filled in the constructor.
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<PolicyStore> store;
    StillProtection protection;
    SetProxy proxy;

    template <class T>
    T run(Task<T> task) {
        // An optional lets the result start out empty, so T needs no default constructor.
        std::optional<T> out;
        bool done = false;
        spawn(main, capture(std::move(task), &out, &done));
        // Drives the loop on this thread until the coroutine raises the flag, with two minutes as
        // the upper limit.
        main.runUntil([&] { return done; }, std::chrono::minutes(2));
        return std::move(*out);
    }
    void runVoid(Task<void> task) {
        bool done = false;
        spawn(main, captureVoid(std::move(task), &done));
        main.runUntil([&] { return done; }, std::chrono::minutes(2));
    }

    explicit World(int applications) {
        // Comes first because the loop below writes every application into this storage.
        storage = run(StorageStack::inMemory());
        const FileAccessTemplates templates{FilePath("/home/bench")};
        PolicyCatalog catalog(GlobalPolicy::productDefault(templates), {}, ForcedPolicy::none(), {});
        ProtectionPresets presets(templates);
        for (int i = 0; i < applications; ++i) {
            const AppIdentity identity("org.example.App" + std::to_string(i), std::string("TEAM") + std::to_string(i % 7));
            run(storage.apps->upsert(identity, "Application " + std::to_string(i),
                                     "/usr/share/applications/app" + std::to_string(i) + ".desktop"));
            // Takes 0, 3, 6 and so on, which is 100 of 300 applications.
            if (i % 3 == 0) {
                AppPolicy policy = AppPolicy::followGlobal(identity);
                // Odd numbers get the standard preset and even ones noNetwork: application 3 is
                // standard and application 6 has no network, 50 of each among 300.
                catalog.apps.insert_or_assign(
                    identity, presets.apply(i % 2 ? ProtectionPreset::standard : ProtectionPreset::noNetwork, policy));
            }
            // Locks the network of applications 0, 50, 100, 150, 200 and 250. Of these, 0 and 150
            // also have a policy of their own.
            if (i % 50 == 0) {
                ForcedPolicy lock = ForcedPolicy::none();
                lock.network.isIsolated = true;
                catalog.forcedByApp.insert_or_assign(identity, lock);
            }
        }
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        // Runs after all the upserts, so the registry finds the whole set in storage.
        runVoid(registry->load());
        // The catalog is handed over only when its policies and locks are complete.
        store = std::make_unique<PolicyStore>(catalog, storage.policies, presets,
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<InProcessSnapshotDistributor>(main), 0, nullptr, main, clock);
        store->publishCurrentSnapshot();
    }
    ~World() {
        store.reset();
        registry.reset();
    }
    OverviewServices services() {
        OverviewServices s{*store, *registry, protection, main};
        // The proxy is optional in the services and set apart from the references; with it, the
        // page has an exposure to work out for each application.
        s.proxy = &proxy;
        return s;
    }
};

void OverviewContent300(benchmark::State& state) {
    World w(300);
    // Built outside the loop, so only content() is timed.
    OverviewModel model(w.services());
    for (auto _ : state) benchmark::DoNotOptimize(model.content());
    // Shown beside the time, so a change in the prepared data can be told from a change in speed.
    state.counters["undermined"] = static_cast<double>(model.underminedCount());
}
BENCHMARK(OverviewContent300)->Unit(benchmark::kMillisecond);

void OverviewRedrawAndPaint300(benchmark::State& state) {
    World w(300);
    OverviewView view(w.services());
    view.resize(900, 1000);
    view.show();
    // Handles the events that showing the view has queued, so they do not fall into the first
    // timed redraw.
    QApplication::processEvents();
    for (auto _ : state) {
        view.refreshNow();
        // grab() renders the widget into a pixmap, which brings painting into the time without a
        // screen.
        benchmark::DoNotOptimize(view.grab());
    }
}
BENCHMARK(OverviewRedrawAndPaint300)->Unit(benchmark::kMillisecond);

/// Opening the page: its widgets made, laid out and painted once.
void OverviewOpen300(benchmark::State& state) {
    World w(300);
    for (auto _ : state) {
        // Made and destroyed within each iteration, so tearing the widgets down is timed too.
        OverviewView view(w.services());
        view.resize(900, 1000);
        benchmark::DoNotOptimize(view.grab());
    }
}
BENCHMARK(OverviewOpen300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet

// The platform variable is set before QApplication reads it, and the final 0 of setenv keeps a
// value the user has already chosen.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt removes the arguments it recognises from argc and argv, which leaves the rest for the
    // benchmark library.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Whatever neither Qt nor the benchmark library took is an error and ends the program with
    // status 1 before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
