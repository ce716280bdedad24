#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Storage/Models/AppRecord.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The trusted applications section of the settings page: the trusted list (in the order the user
/// trusted them) and the registered applications that may still be trusted (in the registry's order).
/// Keeps no list of its own: both are derived from the services at every call; `changed` follows the
/// exclusions, the registry's records and the policy catalog. Main thread only.
class TrustedAppsModel {
public:
    struct Row {
        AppRecord record;
        /// The display name, else the bundle identifier; shown as written.
        std::string name;
        /// Trusted, yet locked: the lock applies.
        bool isOverriddenByLock = false;
    };

    TrustedAppsModel(MonitoringExclusions& exclusions, ApplicationRegistry& registry, PolicyStore& store, Executor& main);

    /// Entries of the trusted list whose application is registered; others stay trusted but unlisted.
    std::vector<Row> trusted() const;
    /// Registered applications not trusted (the product's own code is always trusted, so never here).
    std::vector<Row> candidates() const;

    /// Trusts a candidate unless it is locked: then only `refusedName` is set.
    void trust(const AppRecord& record);
    /// Withdraws trust, without confirmation.
    void untrust(const AppIdentity& identity);

    /// The name of the application whose trust was just refused; the refusal alert shows while set.
    const std::optional<std::string>& refusedName() const { return refusedName_; }
    /// The refusal alert for `refusedName`.
    std::optional<AlertRequest> refusalAlert() const;
    void dismissRefusal();

    std::string icon(const AppRecord& record) const { return registry_.icon(record); }

    static std::string name(const AppRecord& record);

    Signal<> changed;

private:
    MonitoringExclusions& exclusions_;
    ApplicationRegistry& registry_;
    Executor& main_;
    std::optional<std::string> refusedName_;
    std::vector<Subscription> subscriptions_;
    TaskScope tasks_;
};

}  // namespace harrowmet
