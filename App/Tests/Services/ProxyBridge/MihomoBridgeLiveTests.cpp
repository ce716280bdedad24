// The bridge end to end against the fake controller on 127.0.0.1: real libcurl requests and a real
// WebSocket feed on threads of their own, the main executor pumped by the test.

#include <gtest/gtest.h>

#include <thread>

#include "Application/Services/ProxyBridge/MihomoBridge.h"
#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"
#include "FirewallCore/Network/DomainName.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Services/ProxyBridge/FakeMihomoController.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using namespace harrowmet::testing;

// The order of steps is the point: enforcing patches the file, the controller does not know the
// provider until `restart` loads that file, the next sync is accepted, and only then is the feed
// switched on, so that its first frame already meets an active provider.
TEST(MihomoBridgeLiveTest, PatchesRefreshesAfterTheCoreRestartsAndSeversABlockedConnectionOnce) {
    ProxyTempFolder home;
    const fs::path coreHome = home.path / ".config/mihomo";
    const fs::path config = home.write(".config/mihomo/config.yaml", "mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n");
    FakeMihomoController fake(coreHome);
    fake.setSecret("s3cret");
    // Short enough for about ten frames to arrive in the 200 ms wait further down.
    fake.setInterval(std::chrono::milliseconds(20));
    // The id with a slash checks the percent-encoding of the DELETE path, and the port comes once
    // as a string and once as a number. Only the first host matches the rule.
    fake.setSnapshot(R"({"connections":[{"id":"c/1","metadata":{"host":"blocked.test","destinationPort":"443","network":"tcp"},"chains":["DIRECT"]},)"
                     R"({"id":"c2","metadata":{"host":"fine.test","destinationPort":443}}]})");

    ManualExecutor main;
    VirtualClock clock;
    auto settings = std::make_shared<MemorySettings>();
    auto secrets = std::make_shared<MemorySecrets>();
    secrets->items["proxyBridge.secret"] = "s3cret";
    MihomoBridge::Environment environment{.main = main,
                                          .clock = clock,
                                          .requests = std::make_shared<SerialQueue>("test-requests"),
                                          .feed = std::make_shared<SerialQueue>("test-feed"),
                                          .client = std::make_shared<CurlProxyControllerClient>(),
                                          .feedConnector = std::make_shared<BeastProxyFeedConnector>(),
                                          .home = home.path};
    // Names the file that `restart` loads later, and the folder the controller measures provider
    // paths against; with another home the patched path would not be declared.
    environment.runningCore = [&] { return ProxyControllerDiscovery::RunningCore{1, config, coreHome}; };
    auto bridge = std::make_unique<MihomoBridge>(settings, secrets, [](ActivityBatch) {}, true, std::move(environment));
    const NetworkRule rule(Uuid::random(), HostMatcher::domain(*DomainName::parse("blocked.test"), false), PortMatcher::any(),
                           NetworkProtocol::any, NetworkDirection::any);
    bridge->enforcementInput = [&] { return std::optional<ProxyEnforcementInput>(ProxyEnforcementInput{{rule}, {}, {}}); };

    // Replies from the two queues make progress on `main` only while this runs. It gives up after
    // 20 seconds and returns the condition's value then, so a hang becomes a failed assertion. The
    // last `runUntilIdle` lets work queued in the final sleep take effect before that value is
    // read.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        main.runUntilIdle();
        return done();
    };

    spawn(main, bridge->setEndpoint(fake.endpoint()));
    spawn(main, bridge->setEnforcing(true));
    // The configuration is patched, but the core has not loaded it yet: it does not know the provider.
    ASSERT_TRUE(pumpUntil([&] { return bridge->isProviderActive() == false; }));
    // `isProviderActive` is an optional: the comparison with `false` above holds only after a
    // refresh was turned down, not while the answer is still unknown.
    EXPECT_TRUE(bridge->needsCoreRestart());
    EXPECT_TRUE(ProxyYAMLPatcher::providerPath(readFile(config)).has_value());

    ASSERT_TRUE(fake.restart(config));
    spawn(main, bridge->syncEnforcement());
    ASSERT_TRUE(pumpUntil([&] { return bridge->isProviderActive() == true; }));
    EXPECT_FALSE(bridge->needsCoreRestart());
    // The rule went from the bridge's input through the provider file and back from the
    // controller's own read of that file.
    EXPECT_EQ(fake.seen().loadedRules, (std::vector<std::string>{"DOMAIN,blocked.test"}));

    spawn(main, bridge->setEnabled(true));
    ASSERT_TRUE(pumpUntil([&] { return !fake.seen().deletedIds.empty(); }));
    EXPECT_TRUE(bridge->isActivelyEnforcing());
    // Several more frames list it again: no second DELETE.
    const int frames = fake.seen().feedsOpened;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // Only passes the time, so the result is not looked at.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
    // The count is of feeds opened, not of frames: no reconnect took place, so the repeated
    // listings came over one connection.
    EXPECT_EQ(fake.seen().feedsOpened, frames);
    EXPECT_EQ(fake.seen().deletedIds, (std::vector<std::string>{"c/1"}));
    for (const auto& header : fake.seen().authorizations) EXPECT_EQ(header, "Bearer s3cret");

    spawn(main, bridge->setEnabled(false));
    // The loop has to end before the bridge is destroyed; the last `runUntilIdle` then runs what
    // is still queued on the executor.
    pumpUntil([&] { return !bridge->isLoopRunning(); });
    bridge.reset();
    main.runUntilIdle();
}

}  // namespace
}  // namespace harrowmet
