#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Presets/NewAppDefaultBehavior.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// Turns reported activity into managed applications: a subject the registry does not know is
/// registered from its desktop entry and given the user's choice for new applications (nothing,
/// a place on the pending list, or a protection preset through the policy store).
///
/// Each subject is handled once per run. Writes of the pending list run one after another and each
/// stores the set as it is when the write runs, so the stored list ends equal to the set. A stored list
/// that does not decode is kept aside (ListSetting.h); one that could not be read is read again and
/// merged before the first write.
///
/// Belongs to the main executor.
class AppDiscovery {
public:
    /// From a desktop identifier (or any subject text) to the entry that provides it.
    using Locate = std::function<std::optional<std::string>(const std::string&)>;

    static SettingsKey<std::vector<std::string>> pendingKey() { return SettingsKeys::pendingDecisions(); }
    static SettingsKey<NewAppDefaultBehavior> newAppDefaultBehaviorKey() {
        return SettingsKey<NewAppDefaultBehavior>(std::string(SettingsKeyNames::newAppDefaultBehavior));
    }

    /// This system's lookup: a desktop identifier finds its entry in the XDG folders (the user's first);
    /// an absolute path finds itself when an executable file is there, since the services report
    /// programs outside any entry by their path and the registry knows them by it.
    static Locate defaultLocate(std::shared_ptr<const AppBundleInspector> inspector);

    AppDiscovery(ApplicationRegistry& registry, PolicyStore& policyStore, std::shared_ptr<SettingsRepository> settings,
                 Executor& mainExecutor, Locate locate);
    AppDiscovery(const AppDiscovery&) = delete;
    AppDiscovery& operator=(const AppDiscovery&) = delete;
    ~AppDiscovery();

    const std::set<std::string>& pendingDecisions() const { return pendingDecisions_.value(); }
    Subscription observePendingDecisions(std::function<void(const std::set<std::string>&)> observer) {
        return pendingDecisions_.observe(std::move(observer));
    }
    const std::set<std::string>& attempted() const { return attempted_.value(); }
    bool isPending(const AppIdentity& identity) const { return pendingDecisions().contains(identity.bundleIdentifier()); }

    Task<void> load();
    /// Discovery over one batch; never fails.
    Task<void> noticed(std::vector<ActivityEvent> events);
    /// The record of a desktop identifier or an absolute program path, registered first when needed.
    Task<std::optional<AppRecord>> registerBundle(std::string bundle);
    /// The user chose a protection: the application leaves the pending list.
    Task<void> decided(AppIdentity identity);

private:
    Task<bool> trustsAndHidesApple();
    Task<void> apply(NewAppDefaultBehavior behavior, AppIdentity to);
    Task<void> persistPending();
    Task<void> persistInChain();

    ApplicationRegistry& registry_;
    PolicyStore& policyStore_;
    std::shared_ptr<SettingsRepository> settings_;
    Locate locate_;
    Observable<std::set<std::string>> attempted_;
    Observable<std::set<std::string>> pendingDecisions_;
    const Log& log_;
    bool storedListKnown_ = false;

    SerialChain chain_;  // last: its jobs go before what they use
};

}  // namespace harrowmet
