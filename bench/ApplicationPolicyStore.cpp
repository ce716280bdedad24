// Every change of the user's rules goes through the policy store: written to the database, compiled
// into a new snapshot and published. These measure that path on a heavy user's catalog (300
// applications, 7000 rules) with the real in-memory database and a real event loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "PolicyCatalogBenchSupport.h"
#include "Storage/StorageStack.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

/// Counts publications and checks that versions arrive in order.
class CountingDistributor final : public SnapshotDistributor {
public:
    std::uint64_t lastVersion = 0;
    bool inOrder = true;

    Task<void> publish(PolicySnapshot snapshot) override {
        if (snapshot.version() <= lastVersion) inOrder = false;
        lastVersion = snapshot.version();
        co_return;
    }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

Task<void> markDone(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

/// The application's arrangement: the main loop on the benchmark's thread, the database on its
/// queue, the store persisting its version, publications to an in-process sink.
struct Bench {
    RunLoopExecutor main;
    SystemClock clock;
    StorageStack storage;
    std::shared_ptr<CountingDistributor> distributor = std::make_shared<CountingDistributor>();
    std::unique_ptr<PolicyStore> store;

    Bench() {
        const PolicyCatalog catalog = makeCatalog(300);
        storage = run(StorageStack::inMemory(Date::now));
        run(storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(
            catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/alice"))),
            PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), distributor, 0,
            storage.settings, main, clock);
    }
    ~Bench() {
        store.reset();
        main.runUntil([] { return false; }, std::chrono::milliseconds(50));  // let the last writes land
    }

    template <class T>
    T run(Task<T> task) {
        std::optional<T> value;
        bool done = false;
        spawn(main, capture(std::move(task), &value, &done));
        waitFor(done);
        return std::move(*value);
    }
    void run(Task<void> task) {
        bool done = false;
        spawn(main, markDone(std::move(task), &done));
        waitFor(done);
    }
    /// Until the snapshot of the latest compilation has been published.
    void waitForPublication() {
        if (!main.runUntil([this] { return distributor->lastVersion == store->snapshotVersion(); },
                           std::chrono::seconds(30)))
            throw std::runtime_error("publication timed out");
    }

private:
    template <class T>
    static Task<void> capture(Task<T> task, std::optional<T>* value, bool* done) {
        T result = co_await std::move(task);
        value->emplace(std::move(result));
        *done = true;
    }
    void waitFor(const bool& done) {
        if (!main.runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("task timed out");
    }
};

// One recompilation as an edit triggers it (compile, snapshot, callbacks, timer, version write
// queued) until its snapshot is published.
void BM_RecompileOnEdit300Apps7000Rules(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        bench.store->publishCurrentSnapshot();
        bench.waitForPublication();
    }
}
BENCHMARK(BM_RecompileOnEdit300Apps7000Rules)->Unit(benchmark::kMillisecond);

// One edit end to end: the catalog changed in memory, the application's policy written to the
// database, the catalog compiled and the snapshot published.
void BM_EditEndToEnd300Apps7000Rules(benchmark::State& state) {
    Bench bench;
    const AppIdentity app = identity(7);
    bool toggle = false;
    for (auto _ : state) {
        toggle = !toggle;
        const ChildProcessPolicy child = toggle ? ChildProcessPolicy::block : ChildProcessPolicy::followParent;
        bench.run(bench.store->updateAppPolicy(app, [child](AppPolicy& p) { p.childProcess = AppChildProcessPolicy::own(child); }));
        bench.waitForPublication();
    }
}
BENCHMARK(BM_EditEndToEnd300Apps7000Rules)->Unit(benchmark::kMillisecond);

// 50 preset edits submitted at once, as batch triage does: all written, compiled and published,
// every version in order.
void BM_Burst50PresetEdits300Apps7000Rules(benchmark::State& state) {
    Bench bench;
    constexpr ProtectionPreset presets[] = {ProtectionPreset::standard, ProtectionPreset::relaxed};
    int round = 0;
    for (auto _ : state) {
        const ProtectionPreset preset = presets[round++ % 2];
        std::vector<Task<void>> edits;
        for (int i = 0; i < 50; ++i) edits.push_back(bench.store->applyPreset(preset, identity(i)));
        for (auto& edit : edits) bench.run(std::move(edit));
        bench.waitForPublication();
    }
    if (!bench.distributor->inOrder) state.SkipWithError("versions were published out of order");
}
BENCHMARK(BM_Burst50PresetEdits300Apps7000Rules)->Unit(benchmark::kMillisecond);

}  // namespace
