// The application registers every application it sees and reads the whole registry when it loads the
// policy catalog; settings are read and written one key at a time. All of it goes through the one
// serialised connection, so each call pays a hop to the database queue and back.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "StorageBenchSupport.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"

namespace {

using namespace harrowmet;
using bench::FileStack;
using bench::run;

void BM_SettingsWriteAndRead(benchmark::State& state) {
    FileStack store;
    const auto key = SettingsKeys::lastSnapshotVersion();
    std::uint64_t version = 0;
    for (auto _ : state) {
        run(store.stack.settings->set<std::uint64_t>(++version, key));
        benchmark::DoNotOptimize(run(store.stack.settings->value(key)));
    }
}
BENCHMARK(BM_SettingsWriteAndRead)->Unit(benchmark::kMicrosecond);

// The cost of one call without the disk: the hop to the queue and back plus the statement.
void BM_SettingsReadInMemory(benchmark::State& state) {
    StorageStack stack = run(StorageStack::inMemory());
    const auto key = SettingsKeys::lastSnapshotVersion();
    run(stack.settings->set<std::uint64_t>(42, key));
    for (auto _ : state) benchmark::DoNotOptimize(run(stack.settings->value(key)));
}
BENCHMARK(BM_SettingsReadInMemory)->Unit(benchmark::kMicrosecond);

void BM_AppUpsertExisting(benchmark::State& state) {
    FileStack store;
    const AppIdentity identity("com.example.editor", "TEAM123456", "com.example.editor");
    for (auto _ : state) benchmark::DoNotOptimize(run(store.stack.apps->upsert(identity, "Editor", "/opt/editor")));
}
BENCHMARK(BM_AppUpsertExisting)->Unit(benchmark::kMicrosecond);

void BM_AllRecords(benchmark::State& state) {
    FileStack store;
    const auto count = state.range(0);
    run(store.stack.database->transaction([count](SQLiteConnection& c) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string bundle = "com.vendor" + std::to_string(i % 37) + ".app" + std::to_string(i);
            SQLiteAppRegistryRepository::upsertRow(c, AppIdentity(bundle, i % 3 ? std::optional<std::string>("TEAM") : std::nullopt),
                                                   "App " + std::to_string(i), "/opt/" + bundle, Date::now());
        }
    }));
    for (auto _ : state) benchmark::DoNotOptimize(run(store.stack.apps->allRecords()));
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AllRecords)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_OpenExistingStore(benchmark::State& state) {
    FileStack store;
    const auto path = store.folder / "harrowmet.sqlite";
    for (auto _ : state) benchmark::DoNotOptimize(run(StorageStack::open(path)));
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond);

}  // namespace
