// Both services take every new snapshot envelope off the socket, write it to their disk cache and
// read the cache back at start; the application encodes one for every policy change.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "PolicyCatalogBenchSupport.h"
#include "SharedModels/Snapshot/SnapshotCache.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;
namespace fs = std::filesystem;

/// The 300-application, 7000-rule snapshot with settings naming a few trusted applications.
SnapshotEnvelope envelope300Apps(std::uint64_t version = 1) {
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    std::vector<MonitoringExclusion> excluded;
    for (int i = 0; i < 3; ++i) excluded.emplace_back(identity(i), FilePath("/opt/trusted" + std::to_string(i)));
    return SnapshotEnvelope(compiler.compile(makeCatalog(300), version, generatedAt),
                            EnforcementSettings(15, NetworkVerdict::block, true, std::move(excluded), true));
}

/// The same envelope under another version (the snapshot's contents shared, its indexes rebuilt).
SnapshotEnvelope withVersion(const SnapshotEnvelope& e, std::uint64_t version) {
    return SnapshotEnvelope(PolicySnapshot(version, e.snapshot.generatedAt(), e.snapshot.defaultPolicy(),
                                           e.snapshot.appPolicies()),
                            e.settings);
}

/// A throw-away folder on the machine's disk (not a memory file system, where fsync costs nothing).
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_EnvelopeEncode300Apps(benchmark::State& state) {
    const SnapshotEnvelope envelope = envelope300Apps();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = envelope.encoded();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EnvelopeEncode300Apps)->Unit(benchmark::kMillisecond);

void BM_EnvelopeDecode300Apps(benchmark::State& state) {
    const std::string text = envelope300Apps().encoded();
    for (auto _ : state) benchmark::DoNotOptimize(SnapshotEnvelope::decode(text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EnvelopeDecode300Apps)->Unit(benchmark::kMillisecond);

// The earlier reader on nlohmann's SAX events, kept as the reference.
void BM_EnvelopeDecodeBySaxEvents300Apps(benchmark::State& state) {
    const std::string text = envelope300Apps().encoded();
    for (auto _ : state) benchmark::DoNotOptimize(SnapshotEnvelope::decodeBySaxEvents(text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EnvelopeDecodeBySaxEvents300Apps)->Unit(benchmark::kMillisecond);

// Both readers in alternating rounds on the same text (a busy machine slows both alike): the median
// of each and the ratio of the medians (SAX events / On-Demand: how many times faster).
void BM_EnvelopeReadersSideBySide300Apps(benchmark::State& state) {
    const std::string text = envelope300Apps().encoded();
    std::vector<double> sax, onDemand;
    const auto time = [&](auto&& read) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    bool saxFirst = true;
    for (auto _ : state) {
        if (saxFirst) sax.push_back(time([&] { return SnapshotEnvelope::decodeBySaxEvents(text); }));
        onDemand.push_back(time([&] { return SnapshotEnvelope::decode(text); }));
        if (!saxFirst) sax.push_back(time([&] { return SnapshotEnvelope::decodeBySaxEvents(text); }));
        saxFirst = !saxFirst;
    }
    const auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double s = median(sax), o = median(onDemand);
    state.counters["sax_ms"] = s;
    state.counters["ondemand_ms"] = o;
    state.counters["ratio"] = o > 0 ? s / o : 0;
}
BENCHMARK(BM_EnvelopeReadersSideBySide300Apps)->Unit(benchmark::kMillisecond)->Iterations(30);

// A newer envelope replacing the cache: encode, write, fsync, rename, fsync of the folder.
void BM_CacheStoreNewer300Apps(benchmark::State& state) {
    const ScratchFolder folder;
    const SnapshotCache cache(folder.path() / "policy-snapshot.json");
    const SnapshotEnvelope base = envelope300Apps();
    std::uint64_t version = 1;
    cache.store(withVersion(base, version));
    for (auto _ : state) {
        state.PauseTiming();
        const SnapshotEnvelope next = withVersion(base, ++version);
        state.ResumeTiming();
        if (!cache.store(next)) state.SkipWithError("not stored");
    }
}
BENCHMARK(BM_CacheStoreNewer300Apps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second service offered the envelope the first one has just cached: the file is another
// writer's, so it is read and decoded to learn its version, and nothing is written.
void BM_CacheStoreSameVersionOtherWriter300Apps(benchmark::State& state) {
    const ScratchFolder folder;
    const fs::path file = folder.path() / "policy-snapshot.json";
    const SnapshotEnvelope envelope = envelope300Apps();
    SnapshotCache(file).store(envelope);
    const fs::path copy = folder.path() / "copy";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        fs::rename(copy, file);  // a new file, as the other service's store leaves it
        state.ResumeTiming();
        if (SnapshotCache(file).store(envelope)) state.SkipWithError("stored");
    }
}
BENCHMARK(BM_CacheStoreSameVersionOtherWriter300Apps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheLoad300Apps(benchmark::State& state) {
    const ScratchFolder folder;
    const SnapshotCache cache(folder.path() / "policy-snapshot.json");
    cache.store(envelope300Apps());
    for (auto _ : state) benchmark::DoNotOptimize(cache.load());
}
BENCHMARK(BM_CacheLoad300Apps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
