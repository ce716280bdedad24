// The network decision: every new flow goes through it, so it must stay cheap however long the
// application's rule lists grow.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"

namespace harrowmet {
namespace {

Uuid idFor(std::size_t i) {
    Uuid::Bytes b{};
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    return Uuid(b);
}

// A realistic mix of hosts, none of which matches the request, so every rule is tried: mostly
// domains, then addresses, networks and keywords.
HostMatcher hostFor(std::size_t i) {
    switch (i % 10) {
        case 6: return HostMatcher::address(IPv4Address{0x0a000000u + static_cast<std::uint32_t>(i)});
        case 7: return *HostMatcher::fromUserInput("10." + std::to_string(i % 250) + ".0.0/16");
        case 8: return HostMatcher::keyword("tracker" + std::to_string(i));
        default: return *HostMatcher::fromUserInput("service" + std::to_string(i) + ".example.org");
    }
}

EffectiveNetworkPolicy policyWith(std::size_t ruleCount) {
    std::vector<Sourced<NetworkRule>> whitelist, blacklist;
    for (std::size_t i = 0; i < ruleCount; ++i) {
        NetworkRule rule(idFor(i), hostFor(i), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
        auto& list = i % 2 == 0 ? blacklist : whitelist;
        list.emplace_back(std::move(rule), i % 3 == 0 ? PolicySource::global : PolicySource::app);
    }
    return EffectiveNetworkPolicy(Sourced<NetworkMode>(NetworkMode::askOnNewAddress, PolicySource::global), false,
                                  std::move(whitelist), std::move(blacklist));
}

void decide(benchmark::State& state, const char* domain) {
    const EffectiveNetworkPolicy policy = policyWith(static_cast<std::size_t>(state.range(0)));
    NetworkAccessRequest request;
    request.remoteDomain = domain;
    request.remoteAddress = *IPAddress::parse("93.184.216.34");
    request.remotePort = 443;
    request.transport = NetworkProtocol::tcp;
    request.direction = NetworkDirection::outbound;
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    for (auto _ : state) {
        NetworkDecision d = policy.decide(request, now);
        benchmark::DoNotOptimize(d);
    }
}

void BM_NetworkDecision(benchmark::State& state) { decide(state, "api.Example.com"); }
void BM_NetworkDecisionInternationalHost(benchmark::State& state) { decide(state, "www.b\u00FCcher.de"); }

BENCHMARK(BM_NetworkDecision)->Arg(100)->Arg(1000);
BENCHMARK(BM_NetworkDecisionInternationalHost)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace harrowmet
