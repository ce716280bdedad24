#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Platform/CodeSigning/CodeSigningReader.h"
#include "SharedModels/ProcessInspection/AncestryBuilder.h"
#include "SharedModels/ProcessInspection/ProcessInspector.h"

namespace harrowmet {
namespace {

// A platform process to look at (/usr/bin/sleep), ended by pid when the benchmarks finish.
struct SleepingChild {
    pid_t pid = 0;
    SleepingChild() {
        static const std::string path = std::filesystem::canonical("/usr/bin/sleep").string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) pid = 0;
    }
    ~SleepingChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

SleepingChild& child() {
    static SleepingChild c;
    return c;
}

struct Setup {
    std::shared_ptr<CodeSigningReader> code = std::make_shared<CodeSigningReader>();
    ProcessInspector inspector{std::make_shared<ProcReader>(), code};
};

// First sight: /proc reads, readlink, stat of the file and its folders, dpkg index hit. The index
// itself is loaded once beforehand, as in a running service.
void ProcessIdentityFirstSight(benchmark::State& state) {
    Setup setup;
    const auto pid = child().pid;
    if (pid <= 0 || !setup.inspector.identity(pid) || !setup.inspector.identity(pid)->isPlatformBinary()) {
        state.SkipWithError("no platform child process");
        return;
    }
    for (auto _ : state) {
        setup.code->clearCache();
        benchmark::DoNotOptimize(setup.inspector.identity(pid));
    }
}
BENCHMARK(ProcessIdentityFirstSight)->Unit(benchmark::kMicrosecond);

// The same process seen again by the inspector: /proc is read again, the code identity comes from
// its cache.
void ProcessIdentitySeenAgainInspector(benchmark::State& state) {
    Setup setup;
    const auto pid = child().pid;
    if (!setup.inspector.identity(pid)) {
        state.SkipWithError("no child process");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(setup.inspector.identity(pid));
}
BENCHMARK(ProcessIdentitySeenAgainInspector)->Unit(benchmark::kMicrosecond);

// Code identity of a process whose file was judged before: readlink, two stats, one lookup.
void CodeIdentityOfProcessCacheHit(benchmark::State& state) {
    Setup setup;
    const auto pid = child().pid;
    if (!setup.code->identityOfProcess(pid)) {
        state.SkipWithError("no child process");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(setup.code->identityOfProcess(pid));
}
BENCHMARK(CodeIdentityOfProcessCacheHit)->Unit(benchmark::kMicrosecond);

// A process seen again under its (pid, start ticks) key: the cached tree with the caller's identity.
void ProcessIdentityCacheHit(benchmark::State& state) {
    Setup setup;
    auto builder = AncestryBuilder::over(setup.inspector);
    const auto seen = setup.inspector.inspect(child().pid);
    if (!seen) {
        state.SkipWithError("no child process");
        return;
    }
    builder->tree(seen->identity, seen->startTimeTicks);
    for (auto _ : state) benchmark::DoNotOptimize(builder->tree(seen->identity, seen->startTimeTicks));
    state.counters["ancestors"] = static_cast<double>(builder->tree(seen->identity, seen->startTimeTicks).count() - 1);
}
BENCHMARK(ProcessIdentityCacheHit)->Unit(benchmark::kMicrosecond);

// A new tree whose ancestors are all cached: one start-time read per ancestor.
void AncestryWithCachedAncestors(benchmark::State& state) {
    Setup setup;
    auto builder = AncestryBuilder::over(setup.inspector);
    const auto seen = setup.inspector.inspect(child().pid);
    if (!seen) {
        state.SkipWithError("no child process");
        return;
    }
    std::uint64_t version = 0;
    builder->tree(seen->identity, version);
    for (auto _ : state) benchmark::DoNotOptimize(builder->tree(seen->identity, ++version));
    state.counters["ancestors"] = static_cast<double>(builder->tree(seen->identity, 0).count() - 1);
}
BENCHMARK(AncestryWithCachedAncestors)->Unit(benchmark::kMicrosecond);

void ProcStatRead(benchmark::State& state) {
    ProcReader reader;
    const auto pid = child().pid;
    for (auto _ : state) benchmark::DoNotOptimize(reader.stat(pid));
}
BENCHMARK(ProcStatRead)->Unit(benchmark::kMicrosecond);

void ProcStatParse(benchmark::State& state) {
    const std::string line =
        "4242 (a) (b) S 7 8 9 34817 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 200 18446744073709551615 1 1 0 0 0 0 "
        "0 0 0 0 0 17 3 0 0 0 0 0\n";
    for (auto _ : state) benchmark::DoNotOptimize(ProcReader::parseStat(line));
}
BENCHMARK(ProcStatParse);

void DpkgIndexLoad(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) count = DpkgIndex::load("/var/lib/dpkg/info")->count();
    state.counters["paths"] = static_cast<double>(count);
}
BENCHMARK(DpkgIndexLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace harrowmet
