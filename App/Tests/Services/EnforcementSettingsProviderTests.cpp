/*
 * Checks how separately stored settings are merged into one EnforcementSettings value, and how
 * that value travels with a published snapshot. Each test seeds storage through the harness,
 * builds a provider over h.settings and a list of built-in exclusions, and drives the returned
 * task with h.run. The last test puts a provider behind a PolicyStore: the store publishes into a
 * sink, the sink asks the provider for the settings at that moment, and the test decodes the bytes
 * the sink kept.
 */
#include "Application/Services/Policy/EnforcementSettingsProvider.h"

#include <memory>

#include "Application/Services/Policy/PolicyStore.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace enforcement_settings_provider_tests {

using namespace harrowmet::testing;

// The order counts, because the tests compare whole lists and missing built-ins are appended in
// this order.
const std::vector<MonitoringExclusion> builtIn = {
    MonitoringExclusion(AppIdentity("com.qemtor.harrowmet", std::string("TEAM")), FilePath("/usr/bin/harrowmet")),
    MonitoringExclusion(AppIdentity("com.qemtor.harrowmet.network", std::string("TEAM")), std::nullopt),
    MonitoringExclusion(AppIdentity("com.qemtor.harrowmet.endpointsecurity", std::string("TEAM")), std::nullopt),
};

TEST(EnforcementSettingsProvider, WithNothingStoredGivesTheDefaultsAndTheBuiltInExclusions) {
    ServiceHarness h;
    EnforcementSettingsProvider provider(h.settings, builtIn);
    const EnforcementSettings settings = h.run(provider.settings());
    EXPECT_EQ(settings, EnforcementSettings(15, NetworkVerdict::block, true, builtIn, true));
}

TEST(EnforcementSettingsProvider, TakesTheSwitchAndTheExclusionsFromTheirOwnKeys) {
    ServiceHarness h;
    const MonitoringExclusion user(appIdentity("editor"), std::nullopt);
    // The excluded app and the switch inside this stored value are decoys: both must come from
    // their own keys. The timeout, the fallback verdict and trustsAndHidesApple do come from here.
    h.run(h.storage.settings->set<EnforcementSettings>(
        EnforcementSettings(30, NetworkVerdict::allow, false, {MonitoringExclusion(appIdentity("ignored"), std::nullopt)},
                            false),
        SettingsKeys::enforcementSettings()));
    // builtIn[1] overlaps the built-in list on purpose. Two stored entries plus three built-ins
    // must give four results, not five.
    h.run(h.storage.settings->set<std::vector<MonitoringExclusion>>(std::vector<MonitoringExclusion>{builtIn[1], user},
                                                                    SettingsKeys::monitoringExcludedApps()));
    EnforcementSettingsProvider provider(h.settings, builtIn);

    // The switch has no stored key yet, so it takes its default of true although the value stored
    // above says false.
    const EnforcementSettings settings = h.run(provider.settings());
    EXPECT_EQ(settings.askTimeoutSeconds, 30);
    EXPECT_EQ(settings.askFallbackVerdict, NetworkVerdict::allow);
    EXPECT_FALSE(settings.trustsAndHidesApple);
    EXPECT_TRUE(settings.isEndpointEnforcementEnabled);  // the stored form's switch is not the switch
    // The stored list in its order, a built-in entry it holds only once, then the missing built-ins.
    EXPECT_EQ(settings.excludedApps, (std::vector<MonitoringExclusion>{builtIn[1], user, builtIn[0], builtIn[2]}));

    h.run(h.storage.settings->set<bool>(false, SettingsKeys::endpointEnabled()));
    // The same provider object sees the change, so settings() has to read storage on each call and
    // not keep an earlier answer.
    EXPECT_FALSE(h.run(provider.settings()).isEndpointEnforcementEnabled);
}

TEST(EnforcementSettingsProvider, AFailedReadCountsAsNothingStored) {
    ServiceHarness h;
    // The three keys are put in three different states: a readable switch, a list that cannot be
    // decoded and, below, a settings read that throws. Each must fall back on its own without
    // dragging the others along.
    h.run(h.storage.settings->set<bool>(false, SettingsKeys::endpointEnabled()));
    h.run(h.storage.settings->storeJSON(std::string(SettingsKeyNames::monitoringExcludedApps), "{\"not\":\"a list\"}"));
    h.settings->failures.failNext("read:" + std::string(SettingsKeyNames::enforcementSettings),
                                  std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    EnforcementSettingsProvider provider(h.settings, builtIn);
    // The third argument is the switch, still false as stored. The timeout, the verdict and the
    // last argument are defaults, and the undecodable list leaves just the built-ins.
    EXPECT_EQ(h.run(provider.settings()), EnforcementSettings(15, NetworkVerdict::block, false, builtIn, true));
}

TEST(EnforcementSettingsProvider, AStoredTimeoutNoTimerMayWaitKeepsTheDefault) {
    ServiceHarness h;
    // A timeout of 0 seconds is stored and must come back as 15.
    h.run(h.storage.settings->set<EnforcementSettings>(EnforcementSettings(0, NetworkVerdict::allow, true, {}, true),
                                                       SettingsKeys::enforcementSettings()));
    EnforcementSettingsProvider provider(h.settings, {});
    EXPECT_EQ(h.run(provider.settings()).askTimeoutSeconds, 15);
}

/// What a service-bound distributor does with each publication: asks the provider once and sends the
/// snapshot with those settings as one envelope (here: kept as the bytes that would be sent).
class EnvelopeSink final : public SnapshotDistributor {
public:
    explicit EnvelopeSink(EnforcementSettingsProvider provider) : provider_(std::move(provider)) {}
    // One encoded envelope for each publication, oldest first.
    std::vector<std::string> sent;

    Task<void> publish(PolicySnapshot snapshot) override {
        // Asking here, and not in the constructor, is what lets a setting changed between two
        // publications show up in the second one.
        EnforcementSettings settings = co_await provider_.settings();
        sent.push_back(SnapshotEnvelope(std::move(snapshot), std::move(settings)).encoded());
    }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }

private:
    EnforcementSettingsProvider provider_;
};

TEST(EnforcementSettingsProvider, ChangedSettingsTravelWithTheNextSnapshot) {
    ServiceHarness h;
    auto sink = std::make_shared<EnvelopeSink>(EnforcementSettingsProvider(h.settings, builtIn));
    // The 9 is the version the store counts on from, so the two publications carry 10 and 11.
    PolicyStore store(emptyCatalog(), h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(), sink, 9,
                      h.settings, h.main, h.clock);
    store.publishCurrentSnapshot();
    // The first publication has to finish before the switch changes, or its envelope could already
    // carry the new value.
    h.settle();
    h.run(h.storage.settings->set<bool>(false, SettingsKeys::endpointEnabled()));
    // No policy has changed, so this call alone has to bring about the second publication.
    store.republishEnforcementSettings();
    h.settle();

    ASSERT_EQ(sink->sent.size(), 2u);
    const SnapshotEnvelope first = SnapshotEnvelope::decode(sink->sent[0]);
    const SnapshotEnvelope second = SnapshotEnvelope::decode(sink->sent[1]);
    EXPECT_EQ(first.version(), 10u);
    EXPECT_TRUE(first.settings.isEndpointEnforcementEnabled);
    EXPECT_EQ(second.version(), 11u);  // higher, so both services take it
    EXPECT_FALSE(second.settings.isEndpointEnforcementEnabled);
    EXPECT_EQ(second.settings.excludedApps, builtIn);
}

}  // namespace enforcement_settings_provider_tests
}  // namespace harrowmet
