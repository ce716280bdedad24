// The application loads the whole policy catalog once at start-up: the global rows, every
// registered application's three section rows and the locks.
#include <string>

#include <benchmark/benchmark.h>

#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Support/Uuid.h"
#include "StorageBenchSupport.h"

namespace {

using namespace harrowmet;
using bench::FileStack;
using bench::run;

// Each call draws a new random id, so two calls with the same n give equal hosts but distinct
// rules. rule(7) matches host7.example.com on port 443. The parse result is dereferenced directly,
// so the built name has to be a valid domain.
NetworkRule rule(int n) {
    return NetworkRule(Uuid::random(), HostMatcher::domain(*DomainName::parse("host" + std::to_string(n) + ".example.com"), true),
                       PortMatcher::single(443), NetworkProtocol::tcp, NetworkDirection::outbound);
}

/// `apps` applications, each with a network section of four rules, a file section of two rules and
/// a child-process section; every tenth with a lock.
PolicyCatalog catalog(int apps) {
    PolicyCatalog out(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {rule(0)}, {rule(1)}),
                                   GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent),
                      {}, ForcedPolicy::none(), {});
    for (int i = 0; i < apps; ++i) {
        // The running number keeps identities distinct while the vendor part repeats: i = 40 gives
        // com.vendor3.app40. Distinct keys matter because emplace leaves out a duplicate, which
        // would make the catalog smaller than asked for.
        const AppIdentity identity("com.vendor" + std::to_string(i % 37) + ".app" + std::to_string(i), "TEAM123456",
                                   "com.vendor.app" + std::to_string(i));
        // Neighbouring applications share hosts: application 5 uses host5 to host8, application 6
        // host6 to host9.
        OwnNetworkPolicy network(NetworkMode::askOnNewAddress, {rule(i), rule(i + 1), rule(i + 2)}, {rule(i + 3)}, true,
                                 true);
        OwnFilePolicy file(FileAccessGrant::readWrite,
                           {FileRule(Uuid::random(), FilePath("/home/user/app" + std::to_string(i)), true,
                                     FileAccessGrant::fullAccess),
                            FileRule(Uuid::random(), FilePath("/home/user/.ssh"), true, FileAccessGrant::noAccess)},
                           true);
        out.apps.emplace(identity, AppPolicy(identity, AppNetworkPolicy::own(std::move(network)),
                                             AppFilePolicy::own(std::move(file)),
                                             AppChildProcessPolicy::own(ChildProcessPolicy::ask)));
        // 1000 applications get 100 locks; application 0 has one too, so even catalog(1) holds a
        // lock.
        if (i % 10 == 0) out.forcedByApp.emplace(identity, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    }
    return out;
}

void BM_LoadCatalog(benchmark::State& state) {
    FileStack store;
    run(store.stack.policies->replaceCatalog(catalog(static_cast<int>(state.range(0)))));
    // Filling the store happens before the loop, so only loading is timed.
    for (auto _ : state) benchmark::DoNotOptimize(run(store.stack.policies->loadCatalog()));
    // Counts applications rather than loads, so the reported rate is applications per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadCatalog)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SaveAppPolicy(benchmark::State& state) {
    FileStack store;
    const PolicyCatalog one = catalog(1);
    // catalog(1) holds exactly one application, so begin() is valid. Each round then saves this
    // same identity.
    const AppPolicy policy = one.apps.begin()->second;
    for (auto _ : state) run(store.stack.policies->saveAppPolicy(policy));
}
BENCHMARK(BM_SaveAppPolicy)->Unit(benchmark::kMicrosecond);

}  // namespace
