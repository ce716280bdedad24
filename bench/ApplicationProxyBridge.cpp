// The proxy bridge's two hot paths: a rule edit reaching the core (7000 rules compiled, the provider
// file written, the refresh sent to a loopback controller), and one feed frame of 5000 connections
// decoded and diffed (by the feed's reader, by a reader of its own, and by the earlier tree reader).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "Application/Services/ProxyBridge/MihomoBridge.h"
#include "FirewallCore/Network/DomainName.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

class MemorySettings final : public SettingsRepository {
public:
    std::map<std::string, std::string> rows;
    Task<std::optional<std::string>> storedJSON(std::string name) override {
        const auto it = rows.find(name);
        if (it == rows.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<void> storeJSON(std::string name, std::optional<std::string> json) override {
        if (json) rows[name] = *json;
        co_return;
    }
};

class NoSecrets final : public SecretsStore {
public:
    std::optional<std::string> secret(std::string_view) override { return std::nullopt; }
    void setSecret(const std::optional<std::string>&, std::string_view) override {}
    std::vector<std::string> accounts() override { return {}; }
};

void BM_RuleEditReachesTheProvider(benchmark::State& state) {
    char pattern[] = "/tmp/harrowmet-proxy-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    httplib::Server server;
    int refreshes = 0;
    server.Put("/providers/rules/harrowmet-block", [&](const httplib::Request&, httplib::Response& response) {
        ++refreshes;
        response.status = 204;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    ManualExecutor main;
    VirtualClock clock;
    std::shared_ptr<Executor> sameThread(std::shared_ptr<Executor>(), &main);
    MihomoBridge bridge(std::make_shared<MemorySettings>(), std::make_shared<NoSecrets>(), {}, true,
                        MihomoBridge::Environment{.main = main,
                                                  .clock = clock,
                                                  .requests = sameThread,
                                                  .feed = sameThread,
                                                  .client = std::make_shared<CurlProxyControllerClient>(),
                                                  .feedConnector = std::make_shared<BeastProxyFeedConnector>(),
                                                  .home = home});
    bridge.enforcementInput = [] {
        ProxyEnforcementInput input;
        for (int i = 0; i < static_cast<int>(7000); ++i)
            input.globalBlacklist.emplace_back(Uuid::random(),
                                               HostMatcher::domain(*DomainName::parse("host" + std::to_string(i) + ".example.com"), true),
                                               PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
        return std::optional<ProxyEnforcementInput>(std::move(input));
    };
    // The input is built by the policy side; what is measured here is compile, write and refresh.
    const std::optional<ProxyEnforcementInput> input = bridge.enforcementInput();
    bridge.enforcementInput = [&input] { return input; };
    spawn(main, bridge.setEndpoint("127.0.0.1:" + std::to_string(port)));
    spawn(main, bridge.setEnforcing(true));
    main.runUntilIdle();
    for (auto _ : state) {
        spawn(main, bridge.syncEnforcement());
        main.runUntilIdle();
    }
    state.counters["refreshes"] = refreshes;
    state.counters["active"] = bridge.isProviderActive() == true;
    server.stop();
    serving.join();
    fs::remove_all(home);
}
BENCHMARK(BM_RuleEditReachesTheProvider)->Unit(benchmark::kMillisecond);

std::string frameOf(int connections, int offset) {
    std::string out = R"({"downloadTotal":1,"uploadTotal":2,"connections":[)";
    for (int i = 0; i < connections; ++i) {
        if (i) out += ',';
        const std::string id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i + offset);
        out += R"({"id":")" + id + R"(","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"93.184.216.)" +
               std::to_string(i % 250) + R"(","sourcePort":"5)" + std::to_string(i % 10000) +
               R"(","destinationPort":"443","host":"host)" + std::to_string(i) +
               R"(.example.com","dnsMode":"normal","processPath":"/usr/lib/firefox/firefox","process":"firefox","sniffHost":""},)"
               R"("upload":1234,"download":5678,"start":"2024-01-01T00:00:00Z","chains":["DIRECT"],"rule":"MATCH","rulePayload":""})";
    }
    out += "]}";
    return out;
}

/// One frame after another decoded by `decode` and diffed against the one before. Each frame has
/// 5000 connections of which 50 are new since the one before.
template <class Decode>
void feedFrames(benchmark::State& state, Decode&& decode) {
    const std::string a = frameOf(5000, 0);
    const std::string b = frameOf(5000, 50);
    ProxyConnectionDiff diff;
    (void)diff.newConnections(decode(std::string_view(a)));
    bool flip = true;
    std::size_t fresh = 0;
    for (auto _ : state) {
        const ProxyConnectionsSnapshot snapshot = decode(std::string_view(flip ? b : a));
        fresh = diff.newConnections(snapshot).size();
        benchmark::DoNotOptimize(fresh);
        flip = !flip;
    }
    state.counters["new"] = static_cast<double>(fresh);
    state.counters["frameBytes"] = static_cast<double>(a.size());
}

// As the feed reads its frames: one reader for all of them.
void BM_FeedSnapshotDecodedAndDiffed(benchmark::State& state) {
    ProxyConnectionsReader reader;
    feedFrames(state, [&reader](std::string_view frame) { return reader.read(frame); });
}
BENCHMARK(BM_FeedSnapshotDecodedAndDiffed)->Unit(benchmark::kMillisecond);

// Each frame on a parser and buffer of its own.
void BM_FeedSnapshotDecodedAloneAndDiffed(benchmark::State& state) {
    feedFrames(state, [](std::string_view frame) { return ProxyConnectionsSnapshot::decode(frame); });
}
BENCHMARK(BM_FeedSnapshotDecodedAloneAndDiffed)->Unit(benchmark::kMillisecond);

// The tree reader, for comparison.
void BM_FeedSnapshotDecodedByTreeAndDiffed(benchmark::State& state) {
    feedFrames(state, [](std::string_view frame) { return ProxyConnectionsSnapshot::decodeByTree(frame); });
}
BENCHMARK(BM_FeedSnapshotDecodedByTreeAndDiffed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
