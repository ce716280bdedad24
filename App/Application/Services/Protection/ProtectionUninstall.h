#pragma once

// Removing the protection from the machine at the user's request: the pause ends without switching
// anything back on, the proxy bridge stops enforcing, the network filter goes off (through the root
// helper when the network service cannot be reached, so the network never stays queued), both services
// are removed and the application stops starting at login. The removal waits a while for the services'
// outcomes and reports what is gone and what is still in place. Rules, activity and other settings stay.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Application/Enforcement/ExtensionManager.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/LoginItems/LoginItemService.h"

namespace harrowmet {

/// What one removal achieved, step by step.
struct UninstallReport {
    enum class Filter {
        /// The network service switched its filter off.
        off,
        /// The network service answered but could not switch it off.
        failed,
        /// The service could not be reached; the root helper removed its packet-filter rules.
        rulesRemovedByHelper,
        /// The service could not be reached and the rules could not be removed (or nothing can remove them).
        rulesLeft,
    };
    enum class Service {
        removed,
        /// The request failed (refused, dismissed, the helper failed): the service stays.
        failed,
        /// No outcome within the wait; the request goes on in the background.
        noAnswer,
    };
    enum class LoginItem { removed, wasNotRegistered, failed };

    /// Whether a pause was ended (false without a pauser).
    bool endedPause = false;
    Filter filter = Filter::failed;
    Service networkService = Service::noAnswer;
    Service endpointService = Service::noAnswer;
    LoginItem loginItem = LoginItem::wasNotRegistered;

    bool isFilterOff() const { return filter == Filter::off || filter == Filter::rulesRemovedByHelper; }
    bool isLoginItemGone() const { return loginItem != LoginItem::failed; }
    /// Nothing of the protection is left in place.
    bool isComplete() const {
        return isFilterOff() && networkService == Service::removed && endpointService == Service::removed &&
               isLoginItemGone();
    }
    /// One line for the log, e.g. "filter off, network service removed, endpoint service failed, login item removed".
    std::string summary() const;

    friend bool operator==(const UninstallReport&, const UninstallReport&) = default;
};

class ProtectionUninstall {
public:
    /// How long the removal waits for the services' outcomes before it reports.
    static constexpr Duration deactivationWait = std::chrono::seconds(30);

    enum class FilterResult { off, failed, unreachable };
    using DeactivationOutcome = ExtensionManager::DeactivationOutcome;

    /// The steps, each carried out by the service that owns it. A missing optional step is skipped.
    struct Steps {
        /// Ends a running pause without resuming; none without a pauser.
        std::function<Task<void>()> endPause;
        std::function<Task<void>()> stopProxyEnforcement;
        std::function<Task<FilterResult>()> disableFilter;
        /// Removes the network service's packet-filter rules through the root helper; true when done.
        std::function<Task<bool>()> removeFilterRules;
        /// Submits the removal of one service and hands back its outcome.
        std::function<OneShot<DeactivationOutcome>(ExtensionKind)> deactivate;
        /// None on success; none at all without a login-item service.
        std::function<std::optional<LoginItemError>()> unregisterLoginItem;
        std::function<Task<void>()> forgetLoginItemFlag;
    };

    /// Runs the steps strictly in order on the calling task's executor; no step's failure stops the
    /// others. Waits at most deactivationWait for the services' outcomes.
    static Task<UninstallReport> run(Steps steps, Clock& clock);
};

}  // namespace harrowmet
