// Attribution runs on every launch, file operation and new flow the enforcers decide: watch its
// cost over deep ancestries against a snapshot of realistic size.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "FirewallCore/Process/ProcessPolicyResolver.h"

namespace {

using namespace harrowmet;

EffectivePolicy policyFor(std::optional<AppIdentity> app) {
    return EffectivePolicy(std::move(app),
                           EffectiveNetworkPolicy(Sourced(NetworkMode::allowByDefault, PolicySource::global), false, {}, {}),
                           EffectiveFilePolicy(Sourced(FileAccessGrant::fullAccess, PolicySource::global), {}, {},
                                               FilePathMatchingOptions::default_),
                           Sourced(ChildProcessPolicy::followParent, PolicySource::global));
}

// 1000 applications: three in four known by bundle identifier and team, the rest by executable path.
const PolicySnapshot& thousandApps() {
    static const PolicySnapshot snapshot = [] {
        PolicySnapshot::AppPolicies apps;
        for (int i = 0; i < 1000; ++i) {
            AppIdentity id = i % 4 ? AppIdentity("com.example.app" + std::to_string(i), "TEAM" + std::to_string(i % 50))
                                   : AppIdentity("/usr/local/bin/tool" + std::to_string(i));
            apps.insert_or_assign(id, policyFor(id));
        }
        return PolicySnapshot(1, Date::fromSecondsSince1970(1'700'000'000), policyFor(std::nullopt), std::move(apps));
    }();
    return snapshot;
}

// A chain of `depth` processes whose root is the main executable of a known application and whose
// other members the snapshot does not know: the walk and the origin search go all the way up.
ProcessTree treeOfDepth(int depth) {
    ProcessTree tree;
    tree.recordExec(ProcessIdentity(1, 0, FilePath("/Applications/App501.app/Contents/MacOS/App501"),
                                    std::string("com.example.app501"), std::string("com.example.app501"),
                                    std::string("TEAM1"), false, CodeIdentity(SignerType::developerID, true),
                                    std::nullopt, std::nullopt, std::nullopt));
    for (int pid = 2; pid <= depth; ++pid)
        tree.recordExec(ProcessIdentity(pid, pid - 1, FilePath("/usr/bin/worker" + std::to_string(pid)), std::nullopt,
                                        std::string("worker" + std::to_string(pid)), std::nullopt, false,
                                        CodeIdentity(SignerType::unsigned_, false), pid - 1, std::nullopt, true));
    return tree;
}

void BM_Attribution(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const ProcessTree tree = treeOfDepth(depth);
    const PolicySnapshot& snapshot = thousandApps();
    const ProcessPolicyResolver::TrustTest neverTrusted = [](const ProcessIdentity&) { return false; };
    for (auto _ : state) {
        auto a = ProcessPolicyResolver::attribution(depth, tree, snapshot, neverTrusted);
        benchmark::DoNotOptimize(a);
    }
    const auto check = ProcessPolicyResolver::attribution(depth, tree, snapshot, neverTrusted);
    if (!check.governingApp() || !check.isInherited()) state.SkipWithError("expected the root's application");
}
BENCHMARK(BM_Attribution)->Arg(8)->Arg(64);

void BM_DecideExec(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const ProcessTree tree = treeOfDepth(depth);
    const PolicySnapshot& snapshot = thousandApps();
    const ProcessIdentity child(9999, depth, FilePath("/usr/bin/curl"), std::nullopt, std::string("curl"), std::nullopt,
                                true, CodeIdentity(SignerType::platform, true), depth, std::nullopt, true);
    for (auto _ : state) benchmark::DoNotOptimize(ProcessPolicyResolver::decideExec(child, depth, tree, snapshot));
}
BENCHMARK(BM_DecideExec)->Arg(8)->Arg(64);

}  // namespace
