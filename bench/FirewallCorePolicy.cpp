// Compiling the catalog runs on every policy edit; decoding the snapshot on every update in both
// enforcers; the governing-application lookup on every launch, file operation and flow they decide.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "PolicyCatalogBenchSupport.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};

void BM_Compile300Apps7000Rules(benchmark::State& state) {
    const PolicyCatalog catalog = makeCatalog(300, static_cast<int>(state.range(0)));
    std::uint64_t version = 0;
    for (auto _ : state) benchmark::DoNotOptimize(compiler.compile(catalog, ++version, generatedAt));
}
// Argument: rules in each global list. 10 gives the 7000-rule catalog; 100 a catalog whose global
// lists dominate (every entry then carries 400 rules).
BENCHMARK(BM_Compile300Apps7000Rules)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Without expired rules the compiler skips copying the catalog.
void BM_Compile300AppsNothingExpired(benchmark::State& state) {
    const PolicyCatalog catalog = makeCatalog(300);
    for (auto _ : state) benchmark::DoNotOptimize(compiler.compile(catalog, 1, generatedAt.addingTimeInterval(-1)));
}
BENCHMARK(BM_Compile300AppsNothingExpired)->Unit(benchmark::kMillisecond);

// The snapshot as it travels: to and from its text, one entry at a time.
void BM_EncodeSnapshot300Apps(benchmark::State& state) {
    const PolicySnapshot snapshot = compiler.compile(makeCatalog(300, static_cast<int>(state.range(0))), 1, generatedAt);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = JsonCodec<PolicySnapshot>::encodeText(snapshot, JsonChannel::xpc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshot300Apps)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_DecodeSnapshot300Apps(benchmark::State& state) {
    const PolicySnapshot snapshot = compiler.compile(makeCatalog(300, static_cast<int>(state.range(0))), 1, generatedAt);
    const std::string text = JsonCodec<PolicySnapshot>::encodeText(snapshot, JsonChannel::xpc);
    for (auto _ : state) benchmark::DoNotOptimize(JsonCodec<PolicySnapshot>::decodeText(text, JsonChannel::xpc));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeSnapshot300Apps)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The same through a tree of the whole document, for comparison.
void BM_EncodeSnapshotViaTree300Apps(benchmark::State& state) {
    const PolicySnapshot snapshot = compiler.compile(makeCatalog(300), 1, generatedAt);
    for (auto _ : state) benchmark::DoNotOptimize(encode(snapshot, JsonChannel::xpc).dump());
}
BENCHMARK(BM_EncodeSnapshotViaTree300Apps)->Unit(benchmark::kMillisecond);

void BM_DecodeSnapshotViaTree300Apps(benchmark::State& state) {
    const std::string text = encode(compiler.compile(makeCatalog(300), 1, generatedAt), JsonChannel::xpc).dump();
    for (auto _ : state) benchmark::DoNotOptimize(decode<PolicySnapshot>(Json::parse(text), JsonChannel::xpc));
}
BENCHMARK(BM_DecodeSnapshotViaTree300Apps)->Unit(benchmark::kMillisecond);

// The halves of the tree path: our codecs to and from the JSON tree, and the JSON library's
// writer and parser for the text.
void BM_EncodeSnapshotTree300Apps(benchmark::State& state) {
    const PolicySnapshot snapshot = compiler.compile(makeCatalog(300), 1, generatedAt);
    for (auto _ : state) benchmark::DoNotOptimize(encode(snapshot, JsonChannel::xpc));
}
BENCHMARK(BM_EncodeSnapshotTree300Apps)->Unit(benchmark::kMillisecond);

void BM_DumpSnapshotText300Apps(benchmark::State& state) {
    const Json tree = encode(compiler.compile(makeCatalog(300), 1, generatedAt), JsonChannel::xpc);
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_DumpSnapshotText300Apps)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotText300Apps(benchmark::State& state) {
    const std::string text = encode(compiler.compile(makeCatalog(300), 1, generatedAt), JsonChannel::xpc).dump();
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_ParseSnapshotText300Apps)->Unit(benchmark::kMillisecond);

void BM_DecodeSnapshotTree300Apps(benchmark::State& state) {
    const Json tree = encode(compiler.compile(makeCatalog(300), 1, generatedAt), JsonChannel::xpc);
    for (auto _ : state) benchmark::DoNotOptimize(decode<PolicySnapshot>(tree, JsonChannel::xpc));
}
BENCHMARK(BM_DecodeSnapshotTree300Apps)->Unit(benchmark::kMillisecond);

/// A snapshot of n applications with empty policies: the lookup depends only on the indexes.
PolicySnapshot lookupSnapshot(int n) {
    const EffectivePolicy base = compiler.compile(makeCatalog(0, 0), 1, generatedAt).defaultPolicy();
    PolicySnapshot::AppPolicies policies;
    policies.reserve(n);
    for (int i = 0; i < n; ++i) policies.emplace(identity(i), base);
    return PolicySnapshot(1, generatedAt, base, std::move(policies));
}

ProcessIdentity processOf(const AppIdentity& app) {
    if (app.isExecutablePathIdentity())
        return ProcessIdentity(4242, 1, FilePath(app.bundleIdentifier()), std::nullopt, std::nullopt, std::nullopt,
                               false, CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt);
    return ProcessIdentity(4242, 1, FilePath("/Applications/Vendor.app/Contents/MacOS/Vendor"), app.bundleIdentifier(),
                           app.signingIdentifier(), app.teamIdentifier(), false,
                           CodeIdentity(SignerType::developerID, true), std::nullopt, std::nullopt, std::nullopt);
}

void BM_GoverningIdentityBundle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const PolicySnapshot snapshot = lookupSnapshot(n);
    const ProcessIdentity process = processOf(identity(n / 2 + (n / 2 % 10 == 9 ? 1 : 0)));
    for (auto _ : state) benchmark::DoNotOptimize(snapshot.governingIdentity(process));
}
BENCHMARK(BM_GoverningIdentityBundle)->Arg(10)->Arg(1000)->Arg(100000);

void BM_GoverningIdentityPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const PolicySnapshot snapshot = lookupSnapshot(n);
    const ProcessIdentity process = processOf(identity(9));
    for (auto _ : state) benchmark::DoNotOptimize(snapshot.governingIdentity(process));
}
BENCHMARK(BM_GoverningIdentityPath)->Arg(10)->Arg(1000)->Arg(100000);

// An unknown process: every index is consulted and the default policy governs.
void BM_PolicyForUnknownProcess(benchmark::State& state) {
    const PolicySnapshot snapshot = lookupSnapshot(static_cast<int>(state.range(0)));
    const ProcessIdentity process = processOf(AppIdentity("org.unknown.app", std::string("X"), std::string("org.unknown.app")));
    for (auto _ : state) benchmark::DoNotOptimize(&snapshot.policy(process));
}
BENCHMARK(BM_PolicyForUnknownProcess)->Arg(1000);

}  // namespace

