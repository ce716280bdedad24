/*
 * Checks how a proxy on this machine is found and what it means for the network policy.
 * Environment variables, KDE's configuration and GNOME's GSettings are each turned into one
 * `ProxySettings` map, which `localProxy` reduces to a loopback endpoint and the kinds it serves.
 * `RecognizedProxyCore` tells the proxy program from the paths of running executables, and
 * `ProxyMonitor` joins both results using two executors. `ProxyCoverage` then rates proxy and
 * policy together. The macro has to stand before the GIO includes, because gsettingsbackend.h
 * stops with an error without it.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include "Application/Services/ProxyBridge/LocalProxy.h"
#include "Application/Services/ProxyBridge/ProxyMonitor.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

using namespace ProxyExposure;
using Kind = LocalProxy::Kind;

// Takes setting values of any type, so that a table row can also pass a wrong one, such as a port
// given as a string.
ProxySettings httpOn(ProxySettingValue enable, ProxySettingValue host, ProxySettingValue port) {
    return {{"HTTPEnable", enable}, {"HTTPProxy", host}, {"HTTPPort", port}};
}

TEST(ProxyExposureTest, LoopbackHosts) {
    for (const char* yes : {"LOCALHOST", "proxy.localhost", "127.4.5.6", "::1", " 127.0.0.1 "}) EXPECT_TRUE(isLoopback(yes)) << yes;
    for (const char* no : {"192.168.1.2", "::ffff:127.0.0.1", "localhost.", "", "localhostx", "128.0.0.1"})
        EXPECT_FALSE(isLoopback(no)) << no;
}

TEST(ProxyExposureTest, LocalProxyTable) {
    // Types are strict: only the integer 1 switches a proxy on, so the string "1" and the boolean
    // true give none, and neither does a port held as a string. A host outside loopback or a
    // missing port gives none either.
    const struct {
        ProxySettings settings;
        std::optional<LocalProxy> proxy;
    } cases[] = {
        {httpOn(std::int64_t{1}, std::string("127.0.0.1"), std::int64_t{7890}), LocalProxy{"127.0.0.1", 7890, {Kind::http}}},
        {httpOn(std::int64_t{0}, std::string("127.0.0.1"), std::int64_t{7890}), std::nullopt},
        {httpOn(std::string("1"), std::string("127.0.0.1"), std::int64_t{7890}), std::nullopt},
        {httpOn(true, std::string("127.0.0.1"), std::int64_t{7890}), std::nullopt},
        {httpOn(std::int64_t{1}, std::string("127.0.0.1"), std::string("7890")), std::nullopt},
        {httpOn(std::int64_t{1}, std::string("10.0.0.1"), std::int64_t{7890}), std::nullopt},
        {{{"HTTPEnable", std::int64_t{1}}, {"HTTPProxy", std::string("localhost")}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(localProxy(c.settings), c.proxy);

    // HTTP and SOCKS point to loopback, HTTPS to 10.1.1.1. The remote entry is left out without
    // spoiling the others, so the kinds are http and socks.
    ProxySettings both = httpOn(std::int64_t{1}, std::string("127.0.0.1"), std::int64_t{7890});
    both["SOCKSEnable"] = std::int64_t{1};
    both["SOCKSProxy"] = std::string("127.0.0.1");
    both["SOCKSPort"] = std::int64_t{7891};
    both["HTTPSEnable"] = std::int64_t{1};
    both["HTTPSProxy"] = std::string("10.1.1.1");
    both["HTTPSPort"] = std::int64_t{7890};
    const auto proxy = localProxy(both);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->kinds, (std::set<Kind>{Kind::http, Kind::socks}));
    // There is one endpoint even though SOCKS listens on 7891: HTTP's port is the one reported.
    EXPECT_EQ(proxy->endpoint(), "127.0.0.1:7890");
}

TEST(ProxyExposureTest, AddressesEnvironmentAndKioslaverc) {
    EXPECT_EQ(parseProxyAddress("http://user:pw@127.0.0.1:7890/"), (std::pair<std::string, std::int64_t>{"127.0.0.1", 7890}));
    EXPECT_EQ(parseProxyAddress("socks5://[::1]:7891"), (std::pair<std::string, std::int64_t>{"::1", 7891}));
    // KDE separates host and port with a blank, as in the configuration text further down.
    EXPECT_EQ(parseProxyAddress("http://127.0.0.1 7890"), (std::pair<std::string, std::int64_t>{"127.0.0.1", 7890}));
    // A port is required, must be a number and must not exceed 65535. The bare "::1" is refused
    // too, so its last group is not taken for port 1; an IPv6 host needs brackets.
    for (const char* bad : {"", "http://127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1"})
        EXPECT_EQ(parseProxyAddress(bad), std::nullopt) << bad;

    const auto env = environmentSettings({{"HTTP_PROXY", "http://10.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:7890"},
                                          {"all_proxy", "socks5h://localhost:7891"}});
    EXPECT_EQ(localProxy(env), (LocalProxy{"127.0.0.1", 7890, {Kind::http, Kind::socks}}));

    // `ProxyType=0` stands in another section and must not switch the proxy off; the 1 under
    // "[Proxy Settings]" decides. The empty `socksProxy` adds no kind.
    const std::string rc = "[General]\nProxyType=0\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n"
                           "httpsProxy=http://127.0.0.1:7890\nsocksProxy=\n";
    EXPECT_EQ(localProxy(kdeSettings(rc, {})), (LocalProxy{"127.0.0.1", 7890, {Kind::http, Kind::https}}));
    // Type 0 means no proxy, even though an address is still stored beside it.
    EXPECT_TRUE(kdeSettings("[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 7890\n", {}).empty());
    // With type 4 the addresses come from the environment passed as second argument, and one
    // without a scheme is accepted.
    EXPECT_EQ(localProxy(kdeSettings("[Proxy Settings]\nProxyType=4\n", {{"https_proxy", "127.0.0.1:8080"}})),
              (LocalProxy{"127.0.0.1", 8080, {Kind::https}}));
}

TEST(ProxyExposureTest, GnomeSettingsThroughGSettingsAndAMissingSchema) {
    // GLib ends the process when a settings object is created for a schema that is not installed,
    // so `gnomeSettings` has to find that out first and return an empty map.
    testing::ProxyTempFolder empty;
    EXPECT_TRUE(gnomeSettings(empty.path.string(), nullptr).empty());  // no compiled schemas at all

    // Looks the schema up before using it, so that a machine without GNOME skips the test and does
    // not crash in it.
    GSettingsSchemaSource* system = g_settings_schema_source_new_from_directory("/usr/share/glib-2.0/schemas", nullptr, FALSE, nullptr);
    GSettingsSchema* schema = system ? g_settings_schema_source_lookup(system, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) {
        if (system) g_settings_schema_source_unref(system);
        GTEST_SKIP() << "the GNOME proxy schema is not installed here";
    }
    // Keeps values in memory, so the desktop settings of whoever runs the test are neither read
    // nor changed. `gnomeSettings` gets the same backend and therefore sees what is written here.
    GSettingsBackend* backend = g_memory_settings_backend_new();
    GSettings* settings = g_settings_new_full(schema, backend, nullptr);
    EXPECT_TRUE(gnomeSettings("/usr/share/glib-2.0/schemas", backend).empty());  // mode "none"
    g_settings_set_string(settings, "mode", "manual");
    GSettings* socks = g_settings_get_child(settings, "socks");
    g_settings_set_string(socks, "host", "127.0.0.1");
    g_settings_set_int(socks, "port", 7891);
    EXPECT_EQ(localProxy(gnomeSettings("/usr/share/glib-2.0/schemas", backend)), (LocalProxy{"127.0.0.1", 7891, {Kind::socks}}));
    // Each of these holds a reference obtained above. The checks in between are EXPECT, so a
    // failed one still reaches the releases.
    g_object_unref(socks);
    g_object_unref(settings);
    g_object_unref(backend);
    g_settings_schema_unref(schema);
    g_settings_schema_source_unref(system);
}

TEST(RecognizedProxyCoreTest, RecognitionTable) {
    using R = RecognizedProxyCore;
    // The order of the paths does not decide. mihomo in the second place wins over Surge in the
    // first, and the Stash application wins over a bare sing-box listed before it. Application
    // bundles are matched with case, so "surge.app" is unknown, while the executable name
    // "SING-BOX" is recognised.
    const struct {
        std::vector<std::string> paths;
        std::optional<R> core;
    } cases[] = {
        {{"/Applications/Surge.app/Contents/MacOS/Surge", "/opt/homebrew/bin/mihomo"}, R::mihomo()},
        {{"/x/FlClash.app/Contents/MacOS/core"}, R::mihomo()},
        {{"/usr/bin/verge-mihomo"}, R::mihomo()},
        {{"/usr/local/bin/sing-box", "/Applications/Stash.app/Contents/MacOS/Stash"}, R::unsupported("Stash")},
        {{"/applications/surge.app/Contents/MacOS/surge"}, std::nullopt},
        {{"/usr/bin/SING-BOX"}, R::unsupported("sing-box")},
        {{}, std::nullopt},
        {{"/usr/bin/bash", "/usr/bin/firefox"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(R::recognize(c.paths), c.core);
    EXPECT_NE(R::unsupported("a"), R::unsupported("b"));
}

TEST(RecognizedProxyCoreTest, ListsThisProcessAmongTheRunningExecutables) {
    char self[4096];
    // `readlink` does not end the buffer with a null character, so the string below is built from
    // the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    const auto paths = RecognizedProxyCore::runningExecutablePaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), std::string(self, static_cast<std::size_t>(n))), paths.end());
}

TEST(ProxyMonitorTest, RefreshRecognisesOnlyWhenAskedAndAProxyIsSet) {
    ManualExecutor main;
    ManualExecutor background;
    ProxySettings settings = httpOn(std::int64_t{1}, std::string("127.0.0.1"), std::int64_t{7890});
    int listings = 0;
    // The first callback captures by reference, so a later change to `settings` is seen by the
    // next refresh. The second counts how often the process list is asked for.
    ProxyMonitor monitor(main, background, [&] { return settings; }, [&] {
        ++listings;
        return std::vector<std::string>{"/usr/bin/sing-box"};
    });
    int notified = 0;
    auto watch = monitor.observe([&] { ++notified; });
    // Neither executor runs by itself, and work on one can queue work on the other. Draining both
    // in turn ten times lets a refresh finish.
    auto run = [&](bool recognizes) {
        spawn(main, monitor.refresh(recognizes));
        for (int i = 0; i < 10; ++i) {
            main.runUntilIdle();
            background.runUntilIdle();
        }
    };
    run(false);
    EXPECT_EQ(monitor.localProxy(), (LocalProxy{"127.0.0.1", 7890, {Kind::http}}));
    EXPECT_EQ(listings, 0);
    run(true);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(monitor.unsupportedCoreName(false), "sing-box");
    // The core is still recognised here; passing true only keeps its name from being reported.
    EXPECT_EQ(monitor.unsupportedCoreName(true), std::nullopt);
    // One notice came from the first refresh, which found the proxy, and one from the second,
    // which added the core.
    EXPECT_EQ(notified, 2);
    run(true);
    EXPECT_EQ(notified, 2);  // equal values notify nobody

    // The two policies differ only in their mode: the local proxy undermines an allow list, but
    // not a policy that allows by default.
    const EffectiveNetworkPolicy allowList(Sourced<NetworkMode>(NetworkMode::allowListOnly, PolicySource::app), false, {}, {});
    const EffectiveNetworkPolicy open(Sourced<NetworkMode>(NetworkMode::allowByDefault, PolicySource::app), false, {}, {});
    EXPECT_TRUE(monitor.undermines(allowList));
    EXPECT_FALSE(monitor.undermines(open));

    // Without a proxy, asking for recognition lists no processes: the count stays at the 2 from
    // the two earlier `run(true)` calls. The core found before must be forgotten too.
    settings.clear();
    run(true);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(monitor.recognizedCore(), std::nullopt);
    EXPECT_FALSE(monitor.undermines(allowList));
}

}  // namespace
}  // namespace harrowmet

#include "Application/Services/ProxyBridge/ProxyCoverage.h"

namespace harrowmet {
namespace {

TEST(ProxyCoverageTest, ExposureTable) {
    using E = ProxyCoverage::Exposure;
    auto policy = [](NetworkMode mode, bool isolated = false) {
        return EffectiveNetworkPolicy(Sourced<NetworkMode>(mode, PolicySource::app), isolated, {}, {});
    };
    // Without a proxy nothing is exposed, whatever the policy. With one, a policy that allows by
    // default is still not exposed, while a restricting one is undermined until `enforcing` is
    // true and covered from then on.
    const struct {
        bool proxy;
        bool enforcing;
        EffectiveNetworkPolicy policy;
        E exposure;
    } cases[] = {
        {false, false, policy(NetworkMode::blockAll), E::none},
        {true, false, policy(NetworkMode::allowByDefault), E::none},
        {true, false, policy(NetworkMode::blockAll), E::undermined},
        {true, true, policy(NetworkMode::blockAll), E::covered},
        {true, true, policy(NetworkMode::allowByDefault, true), E::covered},
        {true, false, policy(NetworkMode::allowListOnly), E::undermined},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyCoverage::exposureOf(c.proxy, c.enforcing, c.policy), c.exposure);
}

}  // namespace
}  // namespace harrowmet
