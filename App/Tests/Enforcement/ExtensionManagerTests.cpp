/*
 * Tests ExtensionManager, the store of activated builds and the endpoint enforcement switch
 * against in-memory fakes and a virtual clock. A test asks the manager to install or deactivate,
 * takes the recorded request from the fake backend, and plays the system by calling the manager's
 * delegate methods with that request. Results are read from the status, the ready callback, the
 * stored filter preferences, the settings writes and the captured log. Much of the manager's work
 * runs as tasks on the main executor, so a test settles the harness before it checks the outcome.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Application/Enforcement/EndpointEnforcementSwitch.h"
#include "Application/Enforcement/ExtensionManager.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using Kind = ExtensionKind;
using Status = ExtensionStatus;

/// Records submitted requests; the test answers them through the manager's delegate operations.
class FakeBackend final : public SystemExtensionBackend {
public:
    // Nothing here answers by itself, so a request stays in flight until the test calls a delegate
    // method or virtual time expires it.
    std::vector<std::shared_ptr<SystemExtensionRequest>> submitted;
    void submit(std::shared_ptr<SystemExtensionRequest> request) override { submitted.push_back(std::move(request)); }
};

/// The filter switch in memory, with scripted errors.
class FakeFilterManager final : public FilterManager {
public:
    FilterPreferences stored;
    // One error is used up per call, from the front; an empty queue means the call succeeds. A
    // test can thus make the first attempt fail and the second work.
    std::deque<SystemExtensionError> loadErrors;
    std::deque<SystemExtensionError> saveErrors;
    int loads = 0;
    int saves = 0;

    Task<std::variant<FilterPreferences, SystemExtensionError>> loadFromPreferences() override {
        ++loads;
        if (!loadErrors.empty()) {
            SystemExtensionError error = loadErrors.front();
            loadErrors.pop_front();
            co_return error;
        }
        co_return stored;
    }
    Task<std::optional<SystemExtensionError>> saveToPreferences(FilterPreferences preferences) override {
        // Counted before the scripted error is looked at, so failed attempts are included. A
        // failed save leaves the stored preferences as they were.
        ++saves;
        if (!saveErrors.empty()) {
            SystemExtensionError error = saveErrors.front();
            saveErrors.pop_front();
            co_return error;
        }
        stored = std::move(preferences);
        co_return std::nullopt;
    }
};

// The domain matters as much as the code, since the manager reads a request error and a filter
// error with different tables of meaning.
SystemExtensionError requestError(std::int64_t code) { return {SystemExtensionError::requestDomain, code, ""}; }
SystemExtensionError filterError(std::int64_t code) { return {SystemExtensionError::filterDomain, code, ""}; }

class ExtensionManagerTest : public ::testing::Test {
protected:
    testing::ServiceHarness h;
    testing::CapturedLog log;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeFilterManager> filter = std::make_shared<FakeFilterManager>();
    // "9" is the application's own build, which the tests compare with installed and recorded
    // builds.
    std::shared_ptr<ExtensionManager> manager = ExtensionManager::make(h.main, h.clock, backend, filter, "9");
    std::vector<Kind> ready;

    // The hooks are attached after construction and before any request, so no ready report is
    // missed.
    ExtensionManagerTest() {
        manager->onExtensionReady = [this](Kind k) { ready.push_back(k); };
        manager->activatedBuilds = std::make_shared<SettingsActivatedBuildStore>(h.settings);
    }
    // Matches only at the start of the message, so details appended after the prefix, such as an
    // error text, don't affect the count.
    int count(LogLevel level, const std::string& prefix) {
        int n = 0;
        for (const auto& e : log.entries())
            if (e.level == level && e.message.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // The first settle lets queued tasks reach their sleeps, so their timers count from the
    // present time; the second runs what the new time woke.
    void advance(Duration by) {
        h.settle();
        h.clock.advance(by, h.main);
        h.settle();
    }
    // Needs at least one submitted request, as back() on an empty vector is undefined.
    std::shared_ptr<SystemExtensionRequest> last() { return backend->submitted.back(); }
    // A configuration that is both present and enabled is what the manager derives as active;
    // present but disabled gives installed.
    void enableStoredFilter() {
        filter->stored.providerConfiguration = FilterProviderConfiguration{true, false, "com.qemtor.harrowmet.network"};
        filter->stored.isEnabled = true;
    }
};

TEST_F(ExtensionManagerTest, SecondInstallCancelsTheFirstWatchdogAndOnlyTheNewestRecovers) {
    manager->install(Kind::endpointSecurity);
    advance(60s);
    manager->install(Kind::endpointSecurity);
    EXPECT_EQ(backend->submitted.size(), 2u);
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::installing());
    // The time is now 120 s. The second install came at 60 s, so its own watchdog is due at 180 s.
    advance(60s);  // the first watchdog would have fired here
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::installing());
    advance(60s);
    // Exactly one warning at 180 s shows that the first watchdog was cancelled, not just ignored
    // in the status.
    EXPECT_EQ(count(LogLevel::warning, "Activation of com.qemtor.harrowmet.endpointsecurity produced no callback for 120.0 seconds; re-deriving state"), 1);
    // Unknown, then the refresh has no other source for it.
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::notInstalled());
}

TEST_F(ExtensionManagerTest, ARequestAwaitingApprovalNeverReachesStallRecovery) {
    manager->install(Kind::networkFilter);
    manager->requestNeedsUserApproval(last());
    // Five times the 120 s watchdog, so a timer left running after the approval notice would have
    // fired.
    advance(600s);
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::needsUserApproval());
    EXPECT_EQ(count(LogLevel::warning, "Activation of"), 0);
}

TEST_F(ExtensionManagerTest, NewerInstalledBuildIsAVersionMismatchThatSurvivesTheCancellation) {
    for (Kind kind : allExtensionKinds) {
        manager->install(kind);
        auto request = last();
        // The installed build comes first and the application's second: 12 is newer than 9, so the
        // replacement is refused.
        EXPECT_EQ(manager->actionForReplacingExtension(request, {"12", true, false, false}, {"9", false, false, false}),
                  ReplacementAction::cancel);
        // Refusing a replacement makes the system report the request as cancelled. That failure
        // must not overwrite the mismatch, or the reason for the refusal would be lost.
        manager->didFailWithError(request, requestError(SystemExtensionError::requestCanceled));
        h.settle();
        EXPECT_EQ(manager->status(kind), Status::versionMismatch("12", "9"));
    }
    advance(200s);  // the watchdogs were cancelled by the failures
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::versionMismatch("12", "9"));
    EXPECT_TRUE(ready.empty());
}

TEST_F(ExtensionManagerTest, SameRunningNetworkBuildIsKeptAndTheFilterEnabledAgain) {
    manager->install(Kind::networkFilter);
    auto request = last();
    EXPECT_EQ(manager->actionForReplacingExtension(request, {"9", true, false, false}, {"9", false, false, false}),
              ReplacementAction::cancel);
    // Here the cancellation counts as success, because the manager itself chose to keep the
    // running build 9.
    manager->didFailWithError(request, requestError(SystemExtensionError::requestCanceled));
    h.settle();
    EXPECT_EQ(count(LogLevel::notice, "System extension com.qemtor.harrowmet.network: the same build is already active; kept it"), 1);
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::active());
    // Nothing was stored before this test, so the enabled configuration can only come from the
    // manager's own save.
    EXPECT_TRUE(filter->stored.isEnabled);
    EXPECT_EQ(filter->stored.localizedDescription, "Harrowmet");
    ASSERT_TRUE(filter->stored.providerConfiguration);
    EXPECT_TRUE(filter->stored.providerConfiguration->filterSockets);
    EXPECT_FALSE(filter->stored.providerConfiguration->filterPackets);
    EXPECT_EQ(ready, std::vector<Kind>{Kind::networkFilter});

    // The same build disabled, awaiting approval, being removed, or the endpoint service: replaced.
    for (SystemExtensionProperties existing : {SystemExtensionProperties{"9", false, false, false},
                                               SystemExtensionProperties{"9", true, true, false},
                                               SystemExtensionProperties{"9", true, false, true}})
        EXPECT_EQ(manager->actionForReplacingExtension(request, existing, {"9"}), ReplacementAction::replace);
    // The same properties that kept the network filter lead to a replacement for the endpoint
    // service.
    manager->install(Kind::endpointSecurity);
    EXPECT_EQ(manager->actionForReplacingExtension(last(), {"9", true, false, false}, {"9"}), ReplacementAction::replace);
}

TEST_F(ExtensionManagerTest, FinishedNetworkActivationRecordsTheBuildOnceAndEnablesTheFilter) {
    // The second round activates the same build 9 again: it is reported ready and logged again,
    // but not written to settings again.
    for (int round = 0; round < 2; ++round) {
        manager->install(Kind::networkFilter);
        manager->didFinishWithResult(last(), 0);
        h.settle();
    }
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::active());
    int writes = 0;
    for (const auto& w : h.settings->writes)
        if (w.rfind("enforcement.activatedExtensionBuilds=", 0) == 0) ++writes;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(h.run(manager->activatedBuilds->lastActivatedBuild(Kind::networkFilter)), "9");
    EXPECT_EQ(count(LogLevel::notice, "System extension com.qemtor.harrowmet.network activation finished: installed"), 2);

    manager->install(Kind::endpointSecurity);
    // Result 1 asks for a restart, where 0 meant finished. The endpoint kind is therefore missing
    // from the ready list below.
    manager->didFinishWithResult(last(), 1);
    h.settle();
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::requiresReboot());
    EXPECT_EQ(ready, (std::vector<Kind>{Kind::networkFilter, Kind::networkFilter}));
}

TEST_F(ExtensionManagerTest, EndpointActivationDuringItsDeactivationIsNotReady) {
    manager->install(Kind::endpointSecurity);
    auto activation = last();
    manager->deactivate(Kind::endpointSecurity);
    EXPECT_TRUE(manager->isRemovingProtection());
    // The activation finishes while the deactivation is still unanswered. The build is recorded
    // and the status follows, but ready is withheld because the service is on its way out.
    manager->didFinishWithResult(activation, 0);
    h.settle();
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::installed());
    EXPECT_EQ(h.run(manager->activatedBuilds->lastActivatedBuild(Kind::endpointSecurity)), "9");
    EXPECT_TRUE(ready.empty());
}

TEST_F(ExtensionManagerTest, DeactivationWithoutAnswerExpiresAndALateAnswerStaysADeactivation) {
    enableStoredFilter();
    h.run(manager->refresh(false));
    ASSERT_EQ(manager->status(Kind::networkFilter), Status::active());
    h.run(manager->disableFilter());
    manager->deactivate(Kind::networkFilter);
    auto request = last();
    manager->deactivate(Kind::networkFilter);
    // In-flight deactivations are counted per kind, not flagged, so one ending does not hide that
    // another is still open.
    EXPECT_EQ(manager->deactivationsInFlight.value().at(Kind::networkFilter), 2);
    EXPECT_EQ(count(LogLevel::notice, "Deactivation of com.qemtor.harrowmet.network requested"), 2);

    // Both requests were made at the same virtual time, so both expire here, each with its own
    // warning, and the count falls to none.
    advance(120s);
    EXPECT_FALSE(manager->isRemovingProtection());
    EXPECT_EQ(count(LogLevel::warning, "Deactivation of com.qemtor.harrowmet.network produced no callback; re-deriving state"), 2);
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::installed());  // the configuration is there, disabled

    // The service is gone by now; the answer comes after the expiry.
    filter->stored = FilterPreferences{};
    // Taken after the disabling, so the comparison below concerns only the late answer.
    const int savesBefore = filter->saves;
    // Expiry has already cleared the in-flight count, so the request's own action must decide how
    // this is read. Taken for an activation, the result would switch the filter on again and
    // report it ready.
    manager->didFinishWithResult(request, 0);
    h.settle();
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::notInstalled());
    EXPECT_EQ(filter->saves, savesBefore);  // the filter was not switched back on
    EXPECT_FALSE(filter->stored.isEnabled);
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(count(LogLevel::notice, "System extension com.qemtor.harrowmet.network deactivated"), 1);
}

TEST_F(ExtensionManagerTest, FinishedEndpointDeactivationHidesLaterHealthForThirtySeconds) {
    manager->deactivate(Kind::endpointSecurity);
    manager->didFinishWithResult(last(), 0);
    h.settle();
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::notInstalled());
    EXPECT_FALSE(manager->isRemovingProtection());
    advance(10s);
    // Only 10 s after the removal, a report from a client still running must not bring the status
    // back.
    manager->recordEndpointHealth(ExtensionHealth(3, ExtensionHealth::Client::running()));
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::notInstalled());
    advance(30s);
    // Now 40 s have passed, beyond the 30 s window, so the same report is believed again.
    manager->recordEndpointHealth(ExtensionHealth(3, ExtensionHealth::Client::running()));
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::installed());
}

TEST_F(ExtensionManagerTest, FailedActivationsMapToStatuses) {
    manager->install(Kind::endpointSecurity);
    // Code 8 of the request domain maps to the signature message.
    manager->didFailWithError(last(), requestError(8));
    h.settle();
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::failed(enforcementMessage("enforcement.error.signature")));
    EXPECT_EQ(count(LogLevel::error, "System extension request failed (com.qemtor.harrowmet.endpointsecurity)"), 1);

    // A cancelled network filter is derived again instead.
    enableStoredFilter();
    // No replacement was refused beforehand, so the cancellation carries no reason of its own and
    // the status comes from the stored filter, which is enabled.
    manager->install(Kind::networkFilter);
    manager->didFailWithError(last(), requestError(SystemExtensionError::requestCanceled));
    h.settle();
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::active());

    // The identifier belongs to neither extension, so both its failure and its success must leave
    // the known statuses alone.
    auto unknown = std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Action::activate, "com.other", manager);
    manager->didFailWithError(unknown, requestError(1));
    manager->didFinishWithResult(unknown, 0);
    h.settle();
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::active());
}

TEST_F(ExtensionManagerTest, StaleConfigurationIsRetriedOnceThenFails) {
    // The first error triggers a reload and a second save, and the second error ends the attempt:
    // two loads, two saves, then failed.
    filter->saveErrors = {filterError(3), filterError(3)};
    h.run(manager->enableFilter(true));
    EXPECT_EQ(count(LogLevel::notice, "Filter configuration was stale; reloading and saving once more"), 1);
    EXPECT_EQ(filter->loads, 2);
    EXPECT_EQ(filter->saves, 2);
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::failed(enforcementMessage("enforcement.error.filter")));
    EXPECT_EQ(count(LogLevel::error, "Enabling content filter failed"), 1);

    // With a single stale error the retry finds the queue empty and succeeds.
    filter->saveErrors = {filterError(3)};
    h.run(manager->enableFilter(false));
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::active());

    // Only one error is queued, so a retry would succeed and leave the status active. The failed
    // status therefore shows that code 5 is not retried.
    filter->saveErrors = {filterError(5)};
    // Drops reports from earlier attempts, so the check below speaks only for this one.
    ready.clear();
    h.run(manager->enableFilter(false));
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::failed(enforcementMessage("enforcement.error.filterDenied")));
    EXPECT_TRUE(ready.empty());
}

TEST_F(ExtensionManagerTest, DisablingAnAlreadyDisabledFilterSavesAndLogsNothing) {
    h.run(manager->disableFilter());
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::installed());
    EXPECT_EQ(filter->saves, 0);
    EXPECT_EQ(count(LogLevel::notice, "Content filter disabled"), 0);
    // A failed load leaves the previous status in place instead of turning it into a failure.
    filter->loadErrors = {filterError(2)};
    h.run(manager->disableFilter());
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::installed());
}

TEST_F(ExtensionManagerTest, RefreshRules) {
    manager->install(Kind::networkFilter);
    manager->requestNeedsUserApproval(last());
    h.settle();
    // While approval is pending the filter preferences are not even loaded, since they can't tell
    // that state and would overwrite it. The endpoint status is still derived.
    h.run(manager->refresh(false));
    EXPECT_EQ(manager->status(Kind::networkFilter), Status::needsUserApproval());
    EXPECT_EQ(filter->loads, 0);
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::notInstalled());

    // A new manager starts without the pending approval of the first, though both share the same
    // fake filter.
    auto fresh = ExtensionManager::make(h.main, h.clock, backend, filter, "9");
    h.run(fresh->refresh(true));
    // With no configuration stored, this refresh leaves the state open; the full refresh below is
    // what concludes that nothing is installed.
    EXPECT_EQ(fresh->status(Kind::networkFilter), Status::unknown());
    auto done = h.start(fresh->refreshAndUpgradeIfNeeded());
    // The refresh waits on virtual time between attempts, so ten steps of 200 ms, 2 s in all, let
    // it run to its end.
    for (int i = 0; i < 10; ++i) advance(200ms);
    h.pumpUntil([&] { return *done; });
    EXPECT_EQ(fresh->status(Kind::networkFilter), Status::notInstalled());

    enableStoredFilter();
    auto enabled = ExtensionManager::make(h.main, h.clock, backend, filter, "9");
    const int loadsBefore = filter->loads;
    // The filter is enabled, so the first load settles the state and no further one is made.
    h.run(enabled->refreshUntilSettled(10, 200ms));
    EXPECT_EQ(filter->loads - loadsBefore, 1);
    EXPECT_EQ(enabled->status(Kind::networkFilter), Status::active());
}

TEST_F(ExtensionManagerTest, ThreeUnansweredProbesSettleTheEndpointState) {
    EXPECT_EQ(manager->endpointHealthPollInterval(), 1s);
    EXPECT_FALSE(manager->isEndpointProtectionKnownInactive());
    // A missing health value stands for a probe without an answer. The third in a row settles the
    // state, which slows polling from 1 s to 30 s.
    for (int i = 0; i < 3; ++i) manager->recordEndpointHealth(std::nullopt);
    EXPECT_TRUE(manager->isEndpointStateSettled.value());
    EXPECT_EQ(manager->endpointHealthPollInterval(), 30s);
    EXPECT_TRUE(manager->isEndpointProtectionKnownInactive());
}

TEST_F(ExtensionManagerTest, InstalledEndpointUnreachableThreeTimesIsDerivedAgain) {
    // Being reachable is enough to count as installed, without any health report.
    manager->recordEndpointReachable();
    ASSERT_EQ(manager->status(Kind::endpointSecurity), Status::installed());
    for (int i = 0; i < 3; ++i) manager->recordEndpointHealth(std::nullopt);
    // The third miss only starts the new derivation; its result arrives through the main executor.
    h.settle();
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::notInstalled());
}

TEST_F(ExtensionManagerTest, FullDiskAccessPageOpensOnceAndOnlyAfterAnActivationThisLaunch) {
    int opened = 0;
    manager->onEndpointNeedsFullDiskAccess = [&] { ++opened; };
    // No activation has happened in this launch, so the state and the 3 s polling show the missing
    // permission but no page is opened.
    manager->recordEndpointHealth(ExtensionHealth(1, ExtensionHealth::Client::notPermitted()));
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(manager->endpointProtectionState(),
              EndpointProtectionState::of(EndpointProtectionState::Case::needsFullDiskAccess));
    EXPECT_EQ(manager->endpointHealthPollInterval(), 3s);

    manager->install(Kind::endpointSecurity);
    manager->didFinishWithResult(last(), 0);
    h.settle();
    manager->recordEndpointHealth(ExtensionHealth(1, ExtensionHealth::Client::notPermitted()));
    // A repeated report after the activation must not open the page again.
    manager->recordEndpointHealth(ExtensionHealth(1, ExtensionHealth::Client::notPermitted()));
    EXPECT_EQ(opened, 1);
}

TEST_F(ExtensionManagerTest, ClientStartingToRunChecksTheEndpointBuildAgain) {
    manager->recordEndpointHealth(ExtensionHealth(1, ExtensionHealth::Client::starting()));
    h.settle();
    ASSERT_EQ(manager->status(Kind::endpointSecurity), Status::installed());
    // The change from starting to running triggers the build check. No build was ever recorded, so
    // the bundled 9 counts as different and an install follows.
    manager->recordEndpointHealth(ExtensionHealth(1, ExtensionHealth::Client::running()));
    h.settle();
    // Nothing recorded and the service enforcing: the application's build is requested.
    EXPECT_EQ(count(LogLevel::notice, "Bundled com.qemtor.harrowmet.endpointsecurity build 9 differs from the activated one; requesting a replacement"), 1);
    EXPECT_EQ(manager->status(Kind::endpointSecurity), Status::installing());
    EXPECT_TRUE(manager->isEndpointProtectionActive() == false);
}

TEST_F(ExtensionManagerTest, HealthWatchPollsEverySecondUntilSettledThenEveryThirty) {
    int probes = 0;
    ExtensionManager::monitorEndpointHealth(manager, [&probes]() -> Task<std::optional<ExtensionHealth>> {
        // The count rises as soon as the probe is called. The inner coroutine captures nothing, so
        // it does not depend on a closure that might be gone when it resumes.
        ++probes;
        return [](int) -> Task<std::optional<ExtensionHealth>> { co_return std::nullopt; }(0);
    });
    h.settle();
    EXPECT_EQ(probes, 1);
    // Probes run at 0, 1 and 2 s; the next is due 30 s after the third, at 32 s.
    advance(1s);
    advance(1s);
    EXPECT_EQ(probes, 3);  // the third leaves it settled
    // This reaches 31 s, one second short of the fourth probe.
    advance(29s);
    EXPECT_EQ(probes, 3);
    advance(1s);
    EXPECT_EQ(probes, 4);
}

TEST(EndpointProtectionStateTable, FollowsStatusClientAndSwitch) {
    using C = EndpointProtectionState::Case;
    const auto state = [](Status s, EndpointClientState c, bool on) {
        return ExtensionManager::endpointProtectionState(s, c, on);
    };
    // A service that is not installed decides the result alone, even with a running client and the
    // switch on.
    EXPECT_EQ(state(Status::notInstalled(), EndpointClientState::running(), true),
              EndpointProtectionState::extensionStatus(Status::notInstalled()));
    EXPECT_EQ(state(Status::installed(), EndpointClientState::failed("x"), true), EndpointProtectionState::clientFailed("x"));
    EXPECT_EQ(state(Status::installed(), EndpointClientState::unknown(), true), EndpointProtectionState::of(C::starting));
    EXPECT_EQ(state(Status::installed(), EndpointClientState::notEntitled(), true), EndpointProtectionState::of(C::notEntitled));
    EXPECT_EQ(state(Status::installed(), EndpointClientState::running(), true), EndpointProtectionState::of(C::on));
    // Differs from the line above only in the switch, which turns a running client's state from on
    // to off.
    EXPECT_EQ(state(Status::installed(), EndpointClientState::running(), false), EndpointProtectionState::of(C::off));
}

// MARK: Activated builds

TEST(SettingsActivatedBuildStore, BuildsThatCannotNameAServiceAreNeitherRecordedNorRead) {
    testing::ServiceHarness h;
    SettingsActivatedBuildStore store(h.settings);
    // Text with slashes is refused before anything reaches the settings.
    h.run(store.recordActivatedBuild("../../etc", Kind::networkFilter));
    EXPECT_TRUE(h.settings->writes.empty());
    // Writes past the store, which would refuse this value, so that the check on reading is tested
    // by itself.
    h.run(h.settings->set<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"com.qemtor.harrowmet.network", "1/../x"}},
        SettingsKeys::activatedExtensionBuilds()));
    EXPECT_EQ(h.run(store.lastActivatedBuild(Kind::networkFilter)), std::nullopt);
    h.run(store.recordActivatedBuild("1.2.3", Kind::networkFilter));
    EXPECT_EQ(h.run(store.lastActivatedBuild(Kind::networkFilter)), "1.2.3");
    EXPECT_TRUE(isValidBuildText("12.0.a9"));
    EXPECT_FALSE(isValidBuildText(""));
    // 33 characters are too many, though each of them would be allowed.
    EXPECT_FALSE(isValidBuildText(std::string(33, '1')));
    EXPECT_FALSE(isValidBuildText("1-2"));
}

// MARK: Endpoint enforcement switch

class EndpointSwitchTest : public ::testing::Test {
protected:
    testing::ServiceHarness h;
    testing::CapturedLog log;
    std::shared_ptr<ExtensionManager> manager =
        ExtensionManager::make(h.main, h.clock, std::make_shared<FakeBackend>(), std::make_shared<FakeFilterManager>(), "9");
    int republished = 0;
    // Declared last because it is built from the settings, the manager and the executor above,
    // which must exist first.
    EndpointEnforcementSwitch toggle{h.settings, manager, [this] { ++republished; }, h.main};
};

TEST_F(EndpointSwitchTest, LoadReadsTheStoredSwitch) {
    // Nothing is stored yet, so the switch takes its default, which is on.
    h.run(toggle.load());
    EXPECT_TRUE(toggle.isEnabled());
    h.run(h.settings->set<bool>(false, SettingsKeys::endpointEnabled()));
    h.run(toggle.load());
    EXPECT_FALSE(toggle.isEnabled());
    // Loading also passes the value on to the manager, which keeps its own copy.
    EXPECT_FALSE(manager->isEndpointEnforcementEnabled.value());
}

TEST_F(EndpointSwitchTest, PauseThenImmediateResumeEndsOn) {
    // Holds the first write open so that the second call arrives while the first is unfinished.
    h.settings->writeGate.close();
    auto off = h.start(toggle.set(false));
    // The visible value is still on at this point. Comparing with it now would drop this call as
    // no change and leave the switch off once the first write completes.
    auto on = h.start(toggle.set(true));
    h.settle();
    EXPECT_TRUE(toggle.isEnabled());  // nothing applied while the write is held
    h.settings->writeGate.open();
    h.pumpUntil([&] { return *off && *on; });
    h.settle();
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_TRUE(manager->isEndpointEnforcementEnabled.value());
    // Both writes take place, in the order of the calls, and each applied change republishes once.
    EXPECT_EQ(h.settings->writes,
              (std::vector<std::string>{"enforcement.endpointEnabled=false", "enforcement.endpointEnabled=true"}));
    EXPECT_EQ(republished, 2);
    EXPECT_EQ(h.run(h.settings->value(SettingsKeys::endpointEnabled())), std::optional<bool>(true));
}

TEST_F(EndpointSwitchTest, SameValueDoesNothingAndAFailedWriteChangesNothing) {
    h.run(toggle.set(true));
    EXPECT_TRUE(h.settings->writes.empty());
    EXPECT_EQ(republished, 0);

    // Fails one write only, so the identical call further down succeeds.
    h.settings->failures.failNext("write:enforcement.endpointEnabled", std::make_exception_ptr(std::runtime_error("disk")));
    h.run(toggle.set(false));
    // The value changes only after a successful write, so memory and settings stay in step and
    // nothing is republished.
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_EQ(republished, 0);
    EXPECT_TRUE(log.contains(LogLevel::error, "Saving the file & program protection switch failed"));

    h.run(toggle.set(false));
    EXPECT_FALSE(toggle.isEnabled());
    EXPECT_EQ(republished, 1);
    EXPECT_TRUE(log.contains(LogLevel::notice, "File & program protection turned off"));

    // Gives up the fixture's reference; the switch must still save and republish afterwards.
    manager.reset();
    h.run(toggle.set(true));
    EXPECT_EQ(republished, 2);
}

}  // namespace
}  // namespace harrowmet
