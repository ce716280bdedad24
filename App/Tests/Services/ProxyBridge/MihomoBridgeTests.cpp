/*
 * Drives the bridge through its connection loop, settings, enforcement and configuration patching
 * without threads or real time in most cases. The fixture gives it scripted clients, in-memory
 * stores and a temporary home, and one manual executor serves as main, request and feed queue, so
 * after `run` the work is done up to the next wait on the clock. A test usually sets answers,
 * frames and files, calls `make`, runs a command, and moves the virtual clock by five seconds for
 * a reconnect. Checks read the recorded statuses, sent requests, logs and files.
 */
#include "Application/Services/ProxyBridge/MihomoBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Application/Services/ProxyBridge/ProxyFiles.h"
#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"
#include "FirewallCore/Network/DomainName.h"
#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using namespace harrowmet::testing;
using Status = MihomoBridge::Status;

// `host` has to be a valid domain name, as the parse result is dereferenced directly. In the
// provider file the rule for `blocked.test` becomes `DOMAIN,blocked.test`.
NetworkRule blockRule(const std::string& host) {
    return NetworkRule(Uuid::random(), HostMatcher::domain(*DomainName::parse(host), false), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any);
}

// Builds the JSON of one feed frame. The process path is derived from the host, so two connections
// to one host share a path and therefore one attribution; an empty list gives a valid frame
// without connections.
std::string frameOf(const std::vector<std::pair<std::string, std::string>>& idAndHost) {
    Json connections = Json::array();
    for (const auto& [id, host] : idAndHost)
        connections.push_back({{"id", id}, {"metadata", {{"host", host}, {"destinationPort", "443"}, {"processPath", "/usr/bin/" + host}}}});
    return Json{{"connections", connections}}.dump();
}

// Holds the environment and records what the bridge does with it. `make` is separate from
// construction so that a test can first write files and settings or set `core`; the callbacks
// capture `this`, so later changes to `core` and `input` are seen by the bridge.
class MihomoBridgeTest : public ::testing::Test {
protected:
    ManualExecutor main;
    VirtualClock clock;
    // The aliasing constructor with an empty owner: the pointer leads to `main` but does not own
    // it, so no copy of it will ever delete the member.
    std::shared_ptr<Executor> sameThread{std::shared_ptr<Executor>(), &main};
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<ScriptedControllerClient> client = std::make_shared<ScriptedControllerClient>();
    std::shared_ptr<ScriptedFeedConnector> feeds = std::make_shared<ScriptedFeedConnector>();
    ProxyTempFolder home;
    // Empty stands for no running core found.
    std::optional<ProxyControllerDiscovery::RunningCore> core;
    std::vector<ActivityBatch> batches;
    std::vector<std::string> resolved;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLogs{logs};
    // An empty optional, which a test can set, stands for rules that are not known yet; that
    // differs from an input with no rules.
    std::optional<ProxyEnforcementInput> input = ProxyEnforcementInput{{blockRule("blocked.test")}, {}, {}};
    std::unique_ptr<MihomoBridge> bridge;
    std::vector<Status> statuses;
    Subscription statusWatch;

    void make(bool managesLocalConfig = true) {
        MihomoBridge::Environment environment{.main = main,
                                              .clock = clock,
                                              .requests = sameThread,
                                              .feed = sameThread,
                                              .client = client,
                                              .feedConnector = feeds,
                                              .home = home.path};
        environment.runningCore = [this] { return core; };
        environment.resolveAttribution = [this](const std::string& path) {
            // Kept so that a test can count the lookups and see what the cache saved.
            resolved.push_back(path);
            return ProxyConnectionMapper::Attribution{"app:" + path, std::nullopt};
        };
        bridge = std::make_unique<MihomoBridge>(settings, secrets, [this](ActivityBatch b) { batches.push_back(std::move(b)); },
                                                managesLocalConfig, std::move(environment));
        bridge->enforcementInput = [this] { return input; };
        statusWatch = bridge->observe([this] {
            // Notifications that leave the status unchanged add nothing, so neighbours in the list
            // differ and a test can look for one status directly after another.
            if (statuses.empty() || !(statuses.back() == bridge->status())) statuses.push_back(bridge->status());
        });
    }
    // Waits on the clock are not run by this; they need `clock.advance`.
    void run(Task<void> task) {
        spawn(main, std::move(task));
        main.runUntilIdle();
    }
    // Compares the whole message, so a changed count or word in it makes the check fail.
    bool logged(const std::string& message) const {
        for (const auto& m : logs->messages())
            if (m == message) return true;
        return false;
    }
    // The bridge goes first, while the executor, the clock and the members its callbacks use still
    // exist; then what it left queued is run.
    void TearDown() override {
        bridge.reset();
        main.runUntilIdle();
    }
};

TEST_F(MihomoBridgeTest, UnreachableControllerFailsAndRetriesEveryFiveSeconds) {
    client->answer = [](const ControllerRequest&) { return ControllerReply{std::nullopt, "", "connection refused"}; };
    make();
    run(bridge->setEnabled(true));
    EXPECT_EQ(bridge->status(), Status::failed("connection refused"));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status::connecting()), statuses.end());
    EXPECT_EQ(client->count("GET", "version"), 1);
    clock.advance(std::chrono::milliseconds(4900), main);
    // At 4.9 seconds there is still one attempt; the next 100 ms complete the five seconds and
    // bring the second.
    EXPECT_EQ(client->count("GET", "version"), 1);
    clock.advance(std::chrono::milliseconds(100), main);
    EXPECT_EQ(client->count("GET", "version"), 2);
    EXPECT_TRUE(logged("Proxy bridge connection ended; retrying"));

    // The controller comes up: the next attempt connects, then the feed ends and the loop goes on.
    client->answer = ScriptedControllerClient().answer;
    // The one queued frame is read and then the feed ends, so this attempt passes through
    // connected and lands on "feed closed" within a single advance.
    feeds->push(frameOf({}));
    clock.advance(std::chrono::seconds(5), main);
    // Looked up in the history, as the status has already moved on.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status::connected("v1.18.0")), statuses.end());
    EXPECT_EQ(bridge->status(), Status::failed("feed closed"));
    EXPECT_TRUE(logged("Proxy bridge connected to mihomo v1.18.0"));

    run(bridge->setEnabled(false));
    EXPECT_EQ(bridge->status(), Status::disabled());
    EXPECT_FALSE(bridge->isLoopRunning());
    clock.advance(std::chrono::seconds(30), main);
    // Two failed attempts and the one that connected. The 30 seconds after switching off would
    // have held room for several more.
    EXPECT_EQ(client->count("GET", "version"), 3);
}

TEST_F(MihomoBridgeTest, UnauthorizedSticksAcrossOtherFailures) {
    client->answer = [](const ControllerRequest&) { return ControllerReply{401, R"({"message":"Unauthorized"})", ""}; };
    make();
    run(bridge->setEnabled(true));
    EXPECT_EQ(bridge->status(), Status::failed("unauthorized"));
    client->answer = [](const ControllerRequest&) { return ControllerReply{std::nullopt, "", "timed out"}; };
    clock.advance(std::chrono::seconds(5), main);
    // Proves that the second attempt was made; without it the unchanged status below would say
    // nothing.
    EXPECT_EQ(client->count("GET", "version"), 2);
    // The timeout does not replace the message, since the refused secret is what the user has to
    // act on.
    EXPECT_EQ(bridge->status(), Status::failed("unauthorized"));
}

TEST_F(MihomoBridgeTest, SecretOnDiskIsTriedOnlyAfterAnUnauthorizedAnswer) {
    home.write(".config/mihomo/config.yaml", "external-controller: 127.0.0.1:9090\nsecret: 'disk'\n");
    // Any secret but the one on disk gets a 500, and the one on disk a 200. Ending in "unexpected
    // controller answer" therefore shows that the disk secret was not tried after a 500.
    client->answer = [](const ControllerRequest& r) {
        if (r.secret != std::optional<std::string>("disk")) return ControllerReply{500, "", ""};
        return ControllerReply{200, "not json", ""};
    };
    make();
    run(bridge->setEnabled(true));
    EXPECT_EQ(bridge->status(), Status::failed("unexpected controller answer"));
    EXPECT_FALSE(bridge->hasSecret());

    // The same exchange with 401 in place of 500: now the secret from the configuration is tried
    // and accepted.
    client->answer = [](const ControllerRequest& r) {
        if (r.secret != std::optional<std::string>("disk")) return ControllerReply{401, "", ""};
        return ControllerReply{200, "not json", ""};
    };
    feeds->push(frameOf({}));
    clock.advance(std::chrono::seconds(5), main);
    // The version answer was not JSON, so the version is shown as a question mark, and the
    // connection still counts.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status::connected("?")), statuses.end());
    EXPECT_TRUE(bridge->hasSecret());
    // A secret from disk that worked is kept in the store.
    EXPECT_EQ(secrets->items.at("proxyBridge.secret"), "disk");
}

// One bridge goes through the rows, so each accepted endpoint is the current one for the next row.
// The first row trims to the default and is no change.
TEST_F(MihomoBridgeTest, EndpointTable) {
    make();
    const struct {
        const char* typed;
        std::optional<std::string> stored;  // none: refused with the invalid key
    } cases[] = {
        {"  127.0.0.1:9090\t", "127.0.0.1:9090"},  // the current one: nothing happens
        {"localhost", std::nullopt},
        {":9090", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:70000", std::nullopt},
        {"192.168.1.2:9090", std::nullopt},
        {"[::1]:9090", "[::1]:9090"},
        {"127.0.0.1:+9090", "127.0.0.1:+9090"},
        {"0.0.0.0:9090", "0.0.0.0:9090"},
    };
    for (const auto& c : cases) {
        // Taken for each row, to show that a refused endpoint writes nothing.
        const int writesBefore = settings->writes;
        const std::string before = bridge->settings().endpoint;
        run(bridge->setEndpoint(c.typed));
        if (!c.stored) {
            ASSERT_TRUE(bridge->lastError().has_value()) << c.typed;
            EXPECT_EQ(bridge->lastError()->messageKey, "settings.proxyBridge.endpoint.invalid");
            EXPECT_EQ(bridge->settings().endpoint, before);
            EXPECT_EQ(settings->writes, writesBefore);
        } else {
            EXPECT_EQ(bridge->settings().endpoint, *c.stored) << c.typed;
        }
    }
    EXPECT_EQ(settings->writes, 3);
}

TEST_F(MihomoBridgeTest, SecretsSettingsAndAStoreThatFails) {
    make();
    EXPECT_TRUE(bridge->setSecret("abc"));
    EXPECT_TRUE(bridge->isSecretConfigured());
    // Setting an empty secret clears the stored one and counts as a success.
    EXPECT_TRUE(bridge->setSecret(""));
    EXPECT_FALSE(bridge->hasSecret());
    secrets->failsWrites = true;
    EXPECT_FALSE(bridge->setSecret("abc"));
    EXPECT_EQ(bridge->lastError()->messageKey, "error.generic");
    bool loggedFailure = false;
    // Only the beginning is compared, so the rest of the message is free to vary.
    for (const auto& m : logs->messages()) loggedFailure |= m.starts_with("Storing proxy controller secret failed");
    EXPECT_TRUE(loggedFailure);
    secrets->failsReads = true;
    // A store that cannot be read counts as having no secret; the failure does not reach the
    // caller.
    EXPECT_FALSE(bridge->hasSecret());
}

TEST_F(MihomoBridgeTest, LoadFallsBackToDefaultsAndAnEnabledBridgeRestartsOnANewSecret) {
    // The row has `isEnabled` but not the other fields. The settings come out as the plain
    // defaults, so the one field that is there is not taken over either.
    settings->rows["proxyBridge.settings"] = R"({"isEnabled":true})";
    make();
    run(bridge->load());
    EXPECT_EQ(bridge->settings(), ProxyBridgeSettings{});
    // With the feed refused, the bridge stays in its retry loop and is still enabled when the new
    // secret comes.
    feeds->refuses = true;
    run(bridge->setEnabled(true));
    EXPECT_EQ(settings->rows.at("proxyBridge.settings").find("\"endpoint\":\"127.0.0.1:9090\"") != std::string::npos, true);
    statuses.clear();
    EXPECT_TRUE(bridge->setSecret("new"));
    // `setSecret` returns before the restart has happened; the restart runs on the executor.
    main.runUntilIdle();
    const auto off = std::find(statuses.begin(), statuses.end(), Status::disabled());
    ASSERT_NE(off, statuses.end());
    // Both assertions guard the access to the element after `off`.
    ASSERT_NE(off + 1, statuses.end());
    // Connecting has to follow disabled directly: the loop was stopped and started again, not
    // merely left to its next retry.
    EXPECT_EQ(*(off + 1), Status::connecting());
}

TEST_F(MihomoBridgeTest, WithoutLocalConfigNothingConnectsAndNothingIsWritten) {
    make(false);
    run(bridge->setEnabled(true));
    // The wish is stored although nothing runs, so the setting and the status differ here on
    // purpose.
    EXPECT_TRUE(bridge->settings().isEnabled);
    EXPECT_EQ(bridge->status(), Status::disabled());
    run(bridge->setEnforcing(true));
    run(bridge->setEnforcing(false));
    EXPECT_FALSE(fs::exists(bridge->providerFilePath()));
    EXPECT_TRUE(client->sent.empty());
}

TEST_F(MihomoBridgeTest, SyncWritesTheProviderAndLearnsWhetherTheCoreKnowsIt) {
    make();
    std::optional<int> refreshStatus = 204;
    // Captures `refreshStatus` by reference, so each later assignment changes the next answer
    // without a new script.
    client->answer = [&](const ControllerRequest&) { return ControllerReply{refreshStatus, "", "refused"}; };
    run(bridge->setEnforcing(true));
    const fs::path file = home.path / ".config/mihomo/harrowmet-block.yaml";
    EXPECT_EQ(bridge->providerFilePath(), file);
    EXPECT_EQ(readFile(file), ProxyFiles::providerFileText({"DOMAIN,blocked.test"}));
    EXPECT_EQ(bridge->isProviderActive(), true);
    EXPECT_TRUE(logged("Proxy enforcement synced: 1 block rules"));

    refreshStatus = 404;
    run(bridge->syncEnforcement());
    EXPECT_EQ(bridge->isProviderActive(), false);
    EXPECT_TRUE(logged("Proxy core does not know the Harrowmet rule provider (404); enforcement not applied"));
    EXPECT_TRUE(logged("Proxy enforcement written, core not refreshed: 1 block rules"));
    // Enforcing is switched on, but a provider the core does not know blocks nothing, so it does
    // not count as active.
    EXPECT_FALSE(bridge->isActivelyEnforcing());

    refreshStatus.reset();  // no core listening: nothing changes
    run(bridge->syncEnforcement());
    // Without an answer there is nothing new to learn, and the earlier result of the 404 stays.
    EXPECT_EQ(bridge->isProviderActive(), false);

    refreshStatus = 503;
    run(bridge->setEnforcing(false));
    // Switching off writes a provider file without rules instead of deleting the file, so a
    // configuration that names it can still load it.
    EXPECT_EQ(readFile(file), ProxyFiles::providerFileText({}));
    EXPECT_EQ(bridge->isProviderActive(), std::nullopt);

    input.reset();  // no snapshot yet
    run(bridge->setEnforcing(true));
    // With no input there are no rules to write, and the file still holds the empty list, not the
    // earlier block rule.
    EXPECT_EQ(readFile(file), ProxyFiles::providerFileText({}));
}

TEST_F(MihomoBridgeTest, NeverOverwritesAFileThatIsNotItsOwn) {
    make();
    const fs::path config = home.write("core/config.yaml", "rules: []\n");
    // Two kinds of foreign file: a YAML file with other content, and an empty file that does not
    // have the provider's extension.
    for (const fs::path& foreign : {config, home.write("core/list.txt", "")}) {
        // Enforcing is stored as on, with the foreign file as the provider path, so that `load`
        // brings in a state which the sync then has to refuse.
        settings->rows["proxyBridge.settings"] =
            encode(ProxyBridgeSettings{false, true, "127.0.0.1:9090", foreign.string()}, JsonChannel::database).dump();
        run(bridge->load());
        run(bridge->syncEnforcement());
        EXPECT_TRUE(bridge->lastEnforcementError().has_value()) << foreign;
        EXPECT_EQ(bridge->isProviderActive(), std::nullopt);
    }
    EXPECT_EQ(readFile(config), "rules: []\n");
    // The refusal comes before the refresh: the core is not told to reload a file that was not
    // written.
    EXPECT_EQ(client->count("PUT", ""), 0);
}

TEST_F(MihomoBridgeTest, SeversABlockedConnectionOnceAndRecordsOnlyNewConnectionsAfterTheFirstFrame) {
    make();
    run(bridge->setEnforcing(true));
    // Severing depends on an active provider, so without this the DELETE counts below would fail
    // for another reason.
    ASSERT_EQ(bridge->isProviderActive(), true);
    bool deletesFail = true;
    client->answer = [&](const ControllerRequest& r) {
        if (r.path == "version") return ControllerReply{200, R"({"version":"v1"})", ""};
        if (r.method == "DELETE") return ControllerReply{deletesFail ? std::optional<int>(500) : 204, "", ""};
        return ControllerReply{204, "", ""};
    };
    // The first frame is the baseline: c1 and c2 were there before and are not recorded. In the
    // second, c3 and c4 are new, which gives one batch with two events. When the frames run out
    // the feed ends and the loop waits to retry.
    feeds->push(frameOf({{"c1", "blocked.test"}, {"c2", "fine.test"}}));
    feeds->push(frameOf({{"c1", "blocked.test"}, {"c2", "fine.test"}, {"c3", "fine.test"}, {"c4", "fine.test"}}));
    run(bridge->setEnabled(true));
    // The failed DELETE of the first frame is sent again with the second.
    EXPECT_EQ(client->count("DELETE", "connections/c1"), 2);
    deletesFail = false;
    // The first of these frames brings the DELETE that succeeds, the third in all. The second
    // lists c1 again without another one, and the empty one lets the bridge forget the id.
    feeds->push(frameOf({{"c1", "blocked.test"}}));
    feeds->push(frameOf({{"c1", "blocked.test"}}));
    feeds->push(frameOf({}));
    clock.advance(std::chrono::seconds(5), main);  // reconnects; first frame is a new baseline
    EXPECT_EQ(client->count("DELETE", "connections/c1"), 3);
    EXPECT_EQ(bridge->killedConnectionIDs().size(), 0u);  // forgotten once no frame lists it
    // Still the one batch from the first connection: the frames after the reconnect brought no new
    // connection.
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].events.size(), 2u);
    EXPECT_EQ(batches[0].events[0].subjectIdentifier(), "app:/usr/bin/fine.test");
    EXPECT_EQ(resolved, (std::vector<std::string>{"/usr/bin/fine.test"}));  // one resolution per path
    EXPECT_TRUE(logged("Severed 1 live proxy connection(s) that policy now blocks"));
}

TEST_F(MihomoBridgeTest, SeveringRunsAFewBoundedDeletesAtOnceAFrameAtATimeWithOneSummaryLine) {
    make();
    // The counters are atomic because several DELETEs run at once, and shared because the script
    // is kept by the fixture's client, which outlives the variables of this test body.
    auto inFlight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto longestTimeout = std::make_shared<std::atomic<long>>(0);
    client->answer = [inFlight, most, longestTimeout](const ControllerRequest& r) {
        if (r.path == "version") return ControllerReply{200, R"({"version":"v1"})", ""};
        if (r.method != "DELETE") return ControllerReply{204, "", ""};
        const int now = ++*inFlight;
        // Raises the maximum without a lock: a failed exchange loads the current value into
        // `seen`, and the loop ends once that is no smaller than `now`.
        for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        // A slow controller: each answer waits until another DELETE runs beside it (bounded).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // If the DELETEs ran one after another, the first would wait out its two seconds and the
        // check for at least two below would fail, instead of the test hanging.
        while (most->load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (long seen = longestTimeout->load(); r.timeout.count() > seen &&
                                                 !longestTimeout->compare_exchange_weak(seen, r.timeout.count());) {
        }
        --*inFlight;
        return ControllerReply{204, "", ""};
    };
    std::vector<std::pair<std::string, std::string>> blocked;
    for (int i = 0; i < 300; ++i) blocked.emplace_back("c" + std::to_string(i), "blocked.test");
    run(bridge->setEnforcing(true));
    feeds->push(frameOf(blocked));
    // The same 300 connections again: the 256 already severed are skipped, which leaves 300 - 256
    // = 44 for this frame.
    feeds->push(frameOf(blocked));
    run(bridge->setEnabled(true));
    EXPECT_EQ(client->count("DELETE", "connections/"), 300);  // 256 with the first frame, the rest with the next
    EXPECT_GE(most->load(), 2);
    EXPECT_LE(most->load(), static_cast<int>(MihomoBridge::severConcurrency));
    // Compares the longest timeout any DELETE carried, so none of them exceeds the bound.
    EXPECT_EQ(*longestTimeout, MihomoBridge::severTimeout.count());
    EXPECT_TRUE(logged("Severed 256 live proxy connection(s) that policy now blocks"));
    EXPECT_TRUE(logged("Severed 44 live proxy connection(s) that policy now blocks"));
    int severLines = 0;
    // Leaves off the first letter to catch the word with a capital or a small one, so that an
    // extra line for a single connection would be counted too.
    for (const auto& m : logs->messages()) severLines += m.find("evered") != std::string::npos ? 1 : 0;
    EXPECT_EQ(severLines, 2);
}

TEST_F(MihomoBridgeTest, NothingIsSeveredWhileTheProviderIsNotActive) {
    make();
    // The version request succeeds and a DELETE would be accepted; only the 404 for the provider
    // holds the severing back.
    client->answer = [](const ControllerRequest& r) {
        if (r.path == "version") return ControllerReply{200, R"({"version":"v1"})", ""};
        if (r.method == "PUT") return ControllerReply{404, "", ""};
        return ControllerReply{204, "", ""};
    };
    run(bridge->setEnforcing(true));
    feeds->push(frameOf({{"c1", "blocked.test"}}));
    run(bridge->setEnabled(true));
    EXPECT_EQ(client->count("DELETE", ""), 0);
}

TEST_F(MihomoBridgeTest, AttributionCacheIsEmptiedBeforeItWouldPassItsBound) {
    make();
    std::vector<std::pair<std::string, std::string>> many;
    // Each connection has a host of its own, hence a process path of its own and one cache entry.
    for (int i = 0; i < 4090; ++i) many.emplace_back("a" + std::to_string(i), "h" + std::to_string(i));
    auto more = many;
    for (int i = 0; i < 10; ++i) more.emplace_back("b" + std::to_string(i), "n" + std::to_string(i));
    // An empty baseline, so that the 4090 connections of the next frame count as new and are
    // attributed.
    feeds->push(frameOf({}));
    feeds->push(frameOf(many));
    feeds->push(frameOf(more));
    run(bridge->setEnabled(true));
    // 4090 entries and ten more would make 4100. The cache is emptied before the ten are added;
    // emptying it midway through them would leave fewer than ten.
    EXPECT_EQ(bridge->attributionCacheSize(), 10u);
}

TEST_F(MihomoBridgeTest, PatchesTheRunningCoresConfigurationOnceWithABackup) {
    const fs::path coreHome = home.path / "core";
    // Uses CRLF line ends, so that the comparisons below also show whether patching and removal
    // keep them.
    const fs::path config = home.write("core/config.yaml", "mixed-port: 7890\r\nrules:\r\n  - MATCH,DIRECT\r\n");
    ::chmod(config.c_str(), 0640);
    core = ProxyControllerDiscovery::RunningCore{1, config, coreHome};
    make();
    run(bridge->setEnforcing(true));
    const std::string patched = readFile(config);
    EXPECT_TRUE(ProxyYAMLPatcher::verifiesAsIntegrated(patched, (coreHome / "harrowmet-block.yaml").string())) << patched;
    // The provider file moves into the running core's home folder, as the core declares a file
    // provider only from inside it.
    EXPECT_EQ(bridge->settings().providerFilePath, (coreHome / "harrowmet-block.yaml").string());
    EXPECT_TRUE(fs::exists(coreHome / "harrowmet-block.yaml"));
    EXPECT_TRUE(logged("Integrated the Harrowmet rule provider into the proxy config (backup written)"));
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // The rewritten configuration keeps the mode it had, unlike the backup below.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(coreHome)) {
        if (entry.path().filename().string().starts_with("config.yaml.harrowmet-backup-")) {
            ++backups;
            EXPECT_EQ(readFile(entry.path()), "mixed-port: 7890\r\nrules:\r\n  - MATCH,DIRECT\r\n");
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            // It holds the controller secret and proxy passwords: the owner's alone.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
    EXPECT_EQ(backups, 1);
    EXPECT_TRUE(settings->rows.at("proxyBridge.settings").find("harrowmet-block.yaml") != std::string::npos);
    // The refresh was accepted (the scripted core already knows the provider): no restart pending.
    EXPECT_FALSE(bridge->needsCoreRestart());

    // Uninstall takes the lines out again, backing the file up first.
    clock.advance(std::chrono::seconds(2), main);
    run(bridge->uninstallCleanup());
    // Equal byte for byte, line ends included, to the text before the patch.
    EXPECT_EQ(readFile(config), "mixed-port: 7890\r\nrules:\r\n  - MATCH,DIRECT\r\n");
    EXPECT_FALSE(bridge->settings().isEnforcing);
    // The provider file stays, without rules.
    EXPECT_EQ(readFile(coreHome / "harrowmet-block.yaml"), ProxyFiles::providerFileText({}));
}

TEST_F(MihomoBridgeTest, RemovalWithinTheSecondOfThePatchWorksAndOnlyTheLastBackupStays) {
    const fs::path coreHome = home.path / "core";
    const std::string original = "mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n";
    const fs::path config = home.write("core/config.yaml", original);
    core = ProxyControllerDiscovery::RunningCore{1, config, coreHome};
    make();
    run(bridge->setEnforcing(true));
    const std::string patched = readFile(config);
    // If nothing had been patched, the comparison after the removal would pass without showing
    // anything.
    ASSERT_NE(patched, original);
    run(bridge->uninstallCleanup());  // the clock has not moved: the same second
    EXPECT_EQ(readFile(config), original);
    EXPECT_FALSE(bridge->lastError().has_value());
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(coreHome))
        if (entry.path().filename().string().starts_with("config.yaml.harrowmet-backup-")) backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    // The one backup left is the removal's, which holds the patched text; the one from the patch,
    // with the original text, is gone.
    EXPECT_EQ(readFile(backups[0]), patched);
}

TEST_F(MihomoBridgeTest, AConfigurationOfAnotherUserIsNeitherPatchedNorHandedToThisUser) {
    // Root could write to the file in any case, so leaving it alone is the bridge's own decision
    // and not a permission error.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string original = "rules:\n  - MATCH,DIRECT\n";
    const fs::path config = home.write("core/config.yaml", original);
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    core = ProxyControllerDiscovery::RunningCore{1, config, home.path / "core"};
    make();
    run(bridge->setEnforcing(true));
    EXPECT_EQ(readFile(config), original);
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // Replacing the file with a new one would have made this user its owner, even with the same
    // content.
    EXPECT_EQ(info.st_uid, 65534u);
    ASSERT_TRUE(bridge->lastError().has_value());
    EXPECT_EQ(bridge->lastError()->messageKey, "settings.proxyBridge.configUnsupported");
    // Nothing was changed, so there is nothing a restart of the core would load.
    EXPECT_FALSE(bridge->needsCoreRestart());
}

TEST_F(MihomoBridgeTest, AConfigurationItCannotPatchIsLeftAloneWithAnErrorShown) {
    // The rules are a flow list on one line, which the patcher does not take; the same rule as a
    // block list is patched in the tests above.
    const fs::path config = home.write("core/config.yaml", "rules: [MATCH,DIRECT]\n");
    core = ProxyControllerDiscovery::RunningCore{1, config, home.path / "core"};
    make();
    run(bridge->setEnforcing(true));
    EXPECT_EQ(readFile(config), "rules: [MATCH,DIRECT]\n");
    ASSERT_TRUE(bridge->lastError().has_value());
    EXPECT_EQ(bridge->lastError()->messageKey, "settings.proxyBridge.configUnsupported");
    EXPECT_FALSE(bridge->needsCoreRestart());
}

TEST_F(MihomoBridgeTest, AdoptsAnExistingIntegrationAndStillPatchesAnotherRunningConfiguration) {
    const std::string m(ProxyYAMLPatcher::marker);
    const fs::path coreHome = home.path / ".config/mihomo";
    // An integration as an earlier patch leaves it, with the marker on each added line, but with a
    // provider file name that differs from the default. A path that was merely computed anew would
    // therefore show.
    home.write(".config/mihomo/config.yaml", "rules:\n  - RULE-SET,harrowmet-block,REJECT  " + m +
                                                 "\nrule-providers:  " + m + "\n  harrowmet-block:  " + m +
                                                 "\n    path: '" + (coreHome / "adopted.yaml").string() + "'  " + m + "\n");
    // The core runs with a second file in the same folder, which has no integration yet.
    const fs::path running = home.write(".config/mihomo/other.yaml", "rules:\n  - MATCH,DIRECT\n");
    core = ProxyControllerDiscovery::RunningCore{1, running, coreHome};
    make();
    run(bridge->setEnforcing(true));
    EXPECT_EQ(bridge->settings().providerFilePath, (coreHome / "adopted.yaml").string());
    // The running configuration is patched with the adopted path, not with the default one, so
    // both configurations read the same provider file.
    EXPECT_EQ(ProxyYAMLPatcher::providerPath(readFile(running)), (coreHome / "adopted.yaml").string());
    EXPECT_TRUE(fs::exists(coreHome / "adopted.yaml"));
}

}  // namespace
}  // namespace harrowmet
