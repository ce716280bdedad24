/*
 * Checks that removing protection carries on past a failing step and reports what is left behind.
 * Scripted steps append their names to one list and then succeed, fail, throw or stay silent; the
 * removal runs on a simulated clock, so a missing answer costs no real waiting. A table pairs
 * scripts with the expected call order, report and completeness. A second test puts a real
 * ExtensionManager behind the deactivate step, with a backend that merely collects requests, and
 * answers them by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Application/Services/Protection/ProtectionUninstall.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace protection_uninstall_tests {

using namespace std::chrono_literals;
using Report = UninstallReport;
using FilterResult = ProtectionUninstall::FilterResult;
using Outcome = ProtectionUninstall::DeactivationOutcome;

/// How each scripted step behaves in one case.
struct Script {
    // The defaults describe a removal in which everything succeeds, so a case changes just the
    // step it is about. False leaves the endPause step unset rather than making it fail.
    bool hasPauser = true;
    bool proxyThrows = false;
    std::optional<FilterResult> filter = FilterResult::off;  // none: the step throws
    std::optional<bool> helperRemovesRules = true;           // none: no helper
    std::optional<Outcome> network = Outcome::removed;       // none: no answer
    std::optional<Outcome> endpoint = Outcome::removed;
    std::optional<LoginItemError::Case> loginItemError;
};

/// Runs the removal over recording steps: the calls in order and the report.
struct Removal {
    std::vector<std::string> calls;
    Report report;
};

// Records the name before throwing, so a failing step still shows up in the call order. The
// arguments are copied into the coroutine frame and stay usable after the calling lambda has
// returned.
Task<void> noteAndThrow(std::vector<std::string>* calls, std::string name, bool throws) {
    calls->push_back(std::move(name));
    if (throws) throw std::runtime_error("bridge settings unwritable");
    co_return;
}

Task<FilterResult> filterStep(std::vector<std::string>* calls, std::optional<FilterResult> result) {
    calls->push_back("disableFilter");
    if (!result) throw std::runtime_error("filter switch broke");
    co_return *result;
}

Task<bool> helperStep(std::vector<std::string>* calls, bool result) {
    calls->push_back("removeFilterRules");
    co_return result;
}

// Hands the result of a spawned task to plain test code. The report is written before the flag, so
// a set flag means the report can be read; both targets must outlive the task.
Task<void> captureReport(Task<Report> task, Report* into, bool* done) {
    *into = co_await std::move(task);
    *done = true;
}

// Turns a script into removal steps, runs them and returns what was recorded. The steps keep a
// pointer into run and a reference to script, so both have to live until the spawned task has
// finished.
Removal runScript(testing::ServiceHarness& h, const Script& script) {
    Removal run;
    std::vector<std::string>* calls = &run.calls;
    ProtectionUninstall::Steps steps;
    if (script.hasPauser) steps.endPause = [calls] { return noteAndThrow(calls, "endPause", false); };
    steps.stopProxyEnforcement = [calls, &script] { return noteAndThrow(calls, "stopProxy", script.proxyThrows); };
    steps.disableFilter = [calls, &script] { return filterStep(calls, script.filter); };
    if (script.helperRemovesRules)
        steps.removeFilterRules = [calls, &script] { return helperStep(calls, *script.helperRemovesRules); };
    steps.deactivate = [calls, &script](ExtensionKind kind) {
        calls->push_back(std::string("deactivate ") + std::string(rawValue(kind)));
        // An outcome returned unresolved plays a service that never answers, which makes the
        // removal sit out its wait.
        OneShot<Outcome> outcome;
        const std::optional<Outcome>& answer = kind == ExtensionKind::networkFilter ? script.network : script.endpoint;
        if (answer) outcome.resolve(*answer);
        return outcome;
    };
    steps.unregisterLoginItem = [calls, &script]() -> std::optional<LoginItemError> {
        calls->push_back("unregisterLoginItem");
        if (script.loginItemError) return LoginItemError(*script.loginItemError, "scripted");
        return std::nullopt;
    };
    steps.forgetLoginItemFlag = [calls] { return noteAndThrow(calls, "forgetFlag", false); };

    bool done = false;
    spawn(h.main, captureReport(ProtectionUninstall::run(std::move(steps), h.clock), &run.report, &done));
    h.settle();
    if (!done) {
        // Waiting for an outcome that never comes: the removal reports once its wait is over.
        h.clock.advance(ProtectionUninstall::deactivationWait - 1ms, h.main);
        h.settle();
        EXPECT_FALSE(done) << "reported before the wait was over";
        // Stopping one millisecond short and then adding it pins the limit exactly. One wait has
        // to cover both services: with neither answering, two waits in a row would leave done
        // false here.
        h.clock.advance(1ms, h.main);
        h.settle();
    }
    EXPECT_TRUE(done);
    return run;
}

const std::string network = "deactivate " + std::string(rawValue(ExtensionKind::networkFilter));
const std::string endpoint = "deactivate " + std::string(rawValue(ExtensionKind::endpointSecurity));

TEST(ProtectionUninstall, RunsEveryStepInOrderAndReportsWhatIsLeft) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> calls;
        Report report;
        bool complete;
    };
    const std::vector<std::string> all{"endPause", "stopProxy", "disableFilter", network, endpoint,
                                       "unregisterLoginItem", "forgetFlag"};
    // The helper's step sits between the filter switch and the deactivations, and is expected just
    // when the filter service is unreachable and a helper exists.
    const std::vector<std::string> withHelper{"endPause", "stopProxy", "disableFilter", "removeFilterRules", network,
                                              endpoint, "unregisterLoginItem", "forgetFlag"};
    const auto report = [](Report::Filter f, Report::Service n, Report::Service e, Report::LoginItem l, bool pause = true) {
        Report r;
        r.endedPause = pause;
        r.filter = f;
        r.networkService = n;
        r.endpointService = e;
        r.loginItem = l;
        return r;
    };
    const auto script = [](auto change) {
        Script s;
        change(s);
        return s;
    };
    using F = Report::Filter;
    using S = Report::Service;
    using L = Report::LoginItem;
    // Some rules here are easy to break. A failing proxy step leaves no trace in the report and
    // still counts as complete. A filter step that throws is reported like one that failed, and
    // neither brings in the helper; that takes unreachable. Rules removed by the helper count as
    // complete, rules left do not. A login item that was never registered is complete, one that
    // cannot be removed is not, and forgetFlag runs either way.
    const std::vector<Case> cases = {
        {"everything removed", {}, all, report(F::off, S::removed, S::removed, L::removed), true},
        {"no pauser: that step is skipped", script([](Script& s) { s.hasPauser = false; }),
         {"stopProxy", "disableFilter", network, endpoint, "unregisterLoginItem", "forgetFlag"},
         report(F::off, S::removed, S::removed, L::removed, false), true},
        {"the bridge fails: the rest still runs", script([](Script& s) { s.proxyThrows = true; }), all,
         report(F::off, S::removed, S::removed, L::removed), true},
        {"the filter stays on", script([](Script& s) { s.filter = FilterResult::failed; }), all,
         report(F::failed, S::removed, S::removed, L::removed), false},
        {"the filter step throws", script([](Script& s) { s.filter = std::nullopt; }), all, report(F::failed, S::removed, S::removed, L::removed), false},
        {"service unreachable: the helper removes its rules", script([](Script& s) { s.filter = FilterResult::unreachable; }), withHelper,
         report(F::rulesRemovedByHelper, S::removed, S::removed, L::removed), true},
        {"service unreachable, the helper fails", script([](Script& s) { s.filter = FilterResult::unreachable; s.helperRemovesRules = false; }),
         withHelper, report(F::rulesLeft, S::removed, S::removed, L::removed), false},
        {"service unreachable, no helper", script([](Script& s) { s.filter = FilterResult::unreachable; s.helperRemovesRules = std::nullopt; }), all,
         report(F::rulesLeft, S::removed, S::removed, L::removed), false},
        {"the network service's removal is refused", script([](Script& s) { s.network = Outcome::failed; }), all,
         report(F::off, S::failed, S::removed, L::removed), false},
        {"no answer for the network service: the endpoint's still counts", script([](Script& s) { s.network = std::nullopt; }), all,
         report(F::off, S::noAnswer, S::removed, L::removed), false},
        {"no answer for either", script([](Script& s) { s.network = std::nullopt; s.endpoint = std::nullopt; }), all,
         report(F::off, S::noAnswer, S::noAnswer, L::removed), false},
        {"never a login item: no failure", script([](Script& s) { s.loginItemError = LoginItemError::Case::notRegistered; }), all,
         report(F::off, S::removed, S::removed, L::wasNotRegistered), true},
        {"the login item cannot be removed", script([](Script& s) { s.loginItemError = LoginItemError::Case::fileSystem; }), all,
         report(F::off, S::removed, S::removed, L::failed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ServiceHarness h;
        testing::CapturedLog log;
        const Removal run = runScript(h, c.script);
        EXPECT_EQ(run.calls, c.calls);
        EXPECT_EQ(run.report, c.report) << run.report.summary();
        EXPECT_EQ(run.report.isComplete(), c.complete);
        // Exactly one of the two lines is expected: the notice for a complete removal, the warning
        // for a partial one.
        EXPECT_EQ(log.contains(LogLevel::notice, "Protection removed: "), c.complete);
        EXPECT_EQ(log.contains(LogLevel::warning, "Protection partly removed: "), !c.complete);
    }
}

/// The removal over the real extension manager, whose backend answers as the test says.
class FakeBackend final : public SystemExtensionBackend {
public:
    // Requests wait here until the test passes them back to the manager's callbacks.
    std::vector<std::shared_ptr<SystemExtensionRequest>> submitted;
    void submit(std::shared_ptr<SystemExtensionRequest> request) override { submitted.push_back(std::move(request)); }
};

// Gives the manager a filter whose preferences load with default values and whose saves succeed
// without being kept.
class OffFilter final : public FilterManager {
public:
    Task<std::variant<FilterPreferences, SystemExtensionError>> loadFromPreferences() override {
        co_return FilterPreferences{};
    }
    Task<std::optional<SystemExtensionError>> saveToPreferences(FilterPreferences) override { co_return std::nullopt; }
};

TEST(ProtectionUninstall, AwaitsTheExtensionManagersOutcomes) {
    testing::ServiceHarness h;
    testing::CapturedLog log;
    auto backend = std::make_shared<FakeBackend>();
    auto manager = ExtensionManager::make(h.main, h.clock, backend, std::make_shared<OffFilter>(), "");
    ProtectionUninstall::Steps steps;
    // Capturing the shared pointer keeps the manager alive as long as the step. No other step is
    // set, and the removal must still reach this one.
    steps.deactivate = [manager](ExtensionKind kind) { return manager->deactivateReporting(kind); };
    Report report;
    bool done = false;
    spawn(h.main, captureReport(ProtectionUninstall::run(std::move(steps), h.clock), &report, &done));
    h.settle();
    // Both requests are out before either is answered, so the removal starts the two deactivations
    // together and then waits. The assertion also guards the indexing below.
    ASSERT_EQ(backend->submitted.size(), 2u);
    EXPECT_EQ(backend->submitted[0]->identifier(), rawValue(ExtensionKind::networkFilter));
    EXPECT_EQ(backend->submitted[1]->identifier(), rawValue(ExtensionKind::endpointSecurity));
    EXPECT_TRUE(manager->isRemovingProtection());
    EXPECT_FALSE(done) << "reported before the services answered";

    // The endpoint's answer comes first, then the network service's refusal.
    manager->didFinishWithResult(backend->submitted[1], 0);
    h.settle();
    EXPECT_FALSE(done);
    // A cancelled request is still an answer, so the network service is reported as failed rather
    // than noAnswer, with no clock advance needed.
    manager->didFailWithError(backend->submitted[0], {SystemExtensionError::requestDomain,
                                                      SystemExtensionError::requestCanceled, "dismissed"});
    h.settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(report.networkService, Report::Service::failed);
    EXPECT_EQ(report.endpointService, Report::Service::removed);
    EXPECT_FALSE(report.isComplete());
    EXPECT_FALSE(manager->isRemovingProtection());
}

}  // namespace protection_uninstall_tests
}  // namespace harrowmet
