#include "Application/Services/Protection/ProtectionUninstall.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Timeout.h"

namespace harrowmet {

namespace {

const char* filterText(UninstallReport::Filter filter) {
    switch (filter) {
        case UninstallReport::Filter::off: return "filter off";
        case UninstallReport::Filter::failed: return "filter still on";
        case UninstallReport::Filter::rulesRemovedByHelper: return "network service unreachable, its rules removed by the helper";
        case UninstallReport::Filter::rulesLeft: return "network service unreachable, its rules left in place";
    }
    return "filter unknown";
}

const char* serviceText(UninstallReport::Service service) {
    switch (service) {
        case UninstallReport::Service::removed: return "removed";
        case UninstallReport::Service::failed: return "still installed";
        case UninstallReport::Service::noAnswer: return "no answer yet";
    }
    return "unknown";
}

const char* loginItemText(UninstallReport::LoginItem item) {
    switch (item) {
        case UninstallReport::LoginItem::removed: return "login item removed";
        case UninstallReport::LoginItem::wasNotRegistered: return "no login item";
        case UninstallReport::LoginItem::failed: return "login item still in place";
    }
    return "login item unknown";
}

using Outcome = ProtectionUninstall::DeactivationOutcome;

Task<Outcome> awaitOutcome(OneShot<Outcome> outcome) {
    const Outcome value = co_await outcome.wait();
    co_return value;
}

UninstallReport::Service serviceResult(const std::optional<Outcome>& outcome) {
    if (!outcome) return UninstallReport::Service::noAnswer;
    return *outcome == Outcome::removed ? UninstallReport::Service::removed : UninstallReport::Service::failed;
}

/// Awaits `step`, logging and swallowing its failure: one failed step never stops the removal.
template <class T>
Task<std::optional<T>> attempt(const std::function<Task<T>()>& step, const char* what) {
    try {
        T value = co_await step();
        co_return value;
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::app().error(std::string("Protection removal: ") + what + " failed", error);
    }
    co_return std::nullopt;
}

Task<bool> attemptVoid(const std::function<Task<void>()>& step, const char* what) {
    try {
        co_await step();
        co_return true;
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::app().error(std::string("Protection removal: ") + what + " failed", error);
    }
    co_return false;
}

}  // namespace

std::string UninstallReport::summary() const {
    return std::string(filterText(filter)) + ", network service " + serviceText(networkService) +
           ", endpoint service " + serviceText(endpointService) + ", " + loginItemText(loginItem);
}

Task<UninstallReport> ProtectionUninstall::run(Steps steps, Clock& clock) {
    UninstallReport report;

    // 1. The pause ends; nothing is switched back on.
    if (steps.endPause) report.endedPause = co_await attemptVoid(steps.endPause, "ending the pause");

    // 2. The bridge stops carrying the rules into the proxy core (it logs its own failures).
    if (steps.stopProxyEnforcement) {
        [[maybe_unused]] const bool stopped = co_await attemptVoid(steps.stopProxyEnforcement, "stopping the proxy bridge");
    }

    // 3. The filter goes off; a service that cannot be reached cannot switch it off, so its rules are
    // removed from outside, or the network would stay queued to a service that may never answer.
    std::optional<FilterResult> filter;
    if (steps.disableFilter) filter = co_await attempt(steps.disableFilter, "switching the filter off");
    if (filter == FilterResult::off) {
        report.filter = UninstallReport::Filter::off;
    } else if (filter == FilterResult::unreachable) {
        std::optional<bool> removed;
        if (steps.removeFilterRules) removed = co_await attempt(steps.removeFilterRules, "removing the filter rules");
        report.filter = removed.value_or(false) ? UninstallReport::Filter::rulesRemovedByHelper
                                                : UninstallReport::Filter::rulesLeft;
    } else {
        report.filter = UninstallReport::Filter::failed;
    }

    // 4. Both services are removed, the network service first; their outcomes are awaited for a while.
    if (steps.deactivate) {
        OneShot<Outcome> network = steps.deactivate(ExtensionKind::networkFilter);
        OneShot<Outcome> endpoint = steps.deactivate(ExtensionKind::endpointSecurity);
        // One deadline for both: an outcome that came while the other was awaited is taken at once.
        const Instant deadline = clock.now() + deactivationWait;
        Task<Outcome> networkWait = awaitOutcome(network);
        const std::optional<Outcome> networkOutcome = co_await withTimeout(clock, deadline - clock.now(), std::move(networkWait));
        const Duration left = std::max(Duration::zero(), Duration(deadline - clock.now()));
        Task<Outcome> endpointWait = awaitOutcome(endpoint);
        const std::optional<Outcome> endpointOutcome = co_await withTimeout(clock, left, std::move(endpointWait));
        report.networkService = serviceResult(networkOutcome);
        report.endpointService = serviceResult(endpointOutcome);
    }

    // 5. The application no longer starts at login; "nothing to remove" is no failure.
    if (steps.unregisterLoginItem) {
        const std::optional<LoginItemError> error = steps.unregisterLoginItem();
        if (!error) report.loginItem = UninstallReport::LoginItem::removed;
        else if (error->kind() == LoginItemError::Case::notRegistered) report.loginItem = UninstallReport::LoginItem::wasNotRegistered;
        else report.loginItem = UninstallReport::LoginItem::failed;
    }

    // 6. The next readiness of the network service registers the login item again.
    if (steps.forgetLoginItemFlag) {
        [[maybe_unused]] const bool forgotten = co_await attemptVoid(steps.forgetLoginItemFlag, "forgetting the login item flag");
    }

    if (report.isComplete()) Log::app().notice("Protection removed: " + report.summary());
    else Log::app().warning("Protection partly removed: " + report.summary());
    co_return report;
}

}  // namespace harrowmet
