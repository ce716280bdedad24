#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Task.h"
#include "SharedModels/Settings/MonitoringExclusion.h"
#include "Storage/Models/AppRecord.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// The trusted applications: the user's list under "monitoring.excludedApps" and the built-in entries
/// of the product's own code. Every change is saved, then republished through the policy store so the
/// services receive the new list with the next snapshot.
///
/// Every read-modify-write of the stored list (load, trust, untrust) runs on one serial chain, so none
/// loses another's change. A stored list that does not decode is kept aside (ListSetting.h); one that
/// could not be read at all is read again before the next write and never overwritten unseen.
///
/// Belongs to the main executor.
class MonitoringExclusions {
public:
    enum class TrustObstacle { locked };

    MonitoringExclusions(std::shared_ptr<SettingsRepository> settings, PolicyStore& policyStore,
                         std::vector<MonitoringExclusion> builtIn, Executor& mainExecutor);
    MonitoringExclusions(const MonitoringExclusions&) = delete;
    MonitoringExclusions& operator=(const MonitoringExclusions&) = delete;
    ~MonitoringExclusions();

    /// The built-in entries of the running program: none unless it is an installed product binary.
    static std::vector<MonitoringExclusion> ownCode(ExecutableIdentitySource& identities);

    const std::vector<MonitoringExclusion>& exclusions() const { return exclusions_.value(); }
    Subscription observeExclusions(std::function<void(const std::vector<MonitoringExclusion>&)> observer) {
        return exclusions_.observe(std::move(observer));
    }
    const std::vector<MonitoringExclusion>& builtIn() const { return builtIn_; }
    const std::set<std::string, std::less<>>& ownBundleIdentifiers() const { return ownBundleIdentifiers_; }

    bool isOwnBundleIdentifier(std::string_view identifier) const { return ownBundleIdentifiers_.contains(identifier); }
    bool isOwnCode(const AppIdentity& identity) const;
    bool isTrusted(const AppIdentity& identity) const;
    bool isTrustedSubject(std::string_view subject, const std::optional<std::string>& team) const;
    bool isOverriddenByLock(const AppIdentity& identity) const;
    std::optional<TrustObstacle> obstacle(const AppIdentity& toTrusting) const;

    /// True when the application is trusted afterwards; a locked one is refused.
    Task<bool> trust(AppRecord record);
    /// True when the application is not on the user's list afterwards; own code is refused.
    Task<bool> untrust(AppIdentity identity);
    Task<void> load();
    Task<void> reconcileOwnCodePolicies();
    Task<void> purgeRecorded();

    std::function<Task<void>(AppIdentity)> onTrusted;
    std::function<Task<void>(AppIdentity)> onForgetRecorded;

private:
    enum class TrustOutcome { refused, alreadyTrusted, saved, failed };

    Task<TrustOutcome> trustInChain(AppRecord record);
    Task<bool> untrustInChain(AppIdentity identity);
    Task<void> loadInChain();
    /// Inside the chain: whether a write may replace the stored list (reads it again when the last
    /// read could not).
    Task<bool> storedListKnown();
    Task<bool> save(std::vector<MonitoringExclusion> list);
    std::vector<MonitoringExclusion> withoutOwnCode(const std::vector<MonitoringExclusion>& list) const;

    Observable<std::vector<MonitoringExclusion>> exclusions_;
    const std::vector<MonitoringExclusion> builtIn_;
    std::set<std::string, std::less<>> ownBundleIdentifiers_;
    std::shared_ptr<SettingsRepository> settings_;
    PolicyStore& policyStore_;
    const Log& log_;
    bool storedListKnown_ = false;

    SerialChain chain_;  // last: its jobs go before what they use
};

}  // namespace harrowmet
