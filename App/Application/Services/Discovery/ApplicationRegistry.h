#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Application/Support/UserFacingError.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "Storage/Models/AppRecord.h"
#include "Storage/Repositories/AppRegistryRepository.h"

namespace harrowmet {

/// The applications the user manages or the system has seen: the stored records, lookups of an
/// identity reported by a service, registration from a desktop entry or an executable, relocation,
/// removal, icons, and which applications are operating-system code.
///
/// Every change goes through the repository and ends with a full reload. Belongs to the main
/// executor; only the operating-system tests run on `background`, never more than the classification
/// width at once.
class ApplicationRegistry {
public:
    /// Half the active processors when there are at least 4, else 2.
    static std::size_t classificationWidth(unsigned activeProcessors);
    static std::size_t defaultClassificationWidth();

    /// How long the screens wait for the first classification before they hide nothing.
    static constexpr Duration readinessDeadline = std::chrono::seconds(5);
    /// Once ready, results reach the screens in batches at least this far apart.
    static constexpr Duration publicationInterval = std::chrono::milliseconds(500);

    ApplicationRegistry(std::shared_ptr<AppRegistryRepository> repository, std::shared_ptr<const AppBundleInspector> inspector,
                        Executor& mainExecutor, Clock& clock, Executor& background,
                        std::size_t width = defaultClassificationWidth());
    ApplicationRegistry(const ApplicationRegistry&) = delete;
    ApplicationRegistry& operator=(const ApplicationRegistry&) = delete;
    ~ApplicationRegistry();

    // ---- state -----------------------------------------------------------------------------------

    const std::vector<AppRecord>& records() const { return records_.value(); }
    Subscription observeRecords(std::function<void(const std::vector<AppRecord>&)> observer) {
        return records_.observe(std::move(observer));
    }
    const std::optional<UserFacingError>& lastError() const { return lastError_.value(); }
    void setLastError(std::optional<UserFacingError> error) { lastError_.set(std::move(error)); }
    Subscription observeLastError(std::function<void(const std::optional<UserFacingError>&)> observer) {
        return lastError_.observe(std::move(observer));
    }
    bool isAppleClassificationReady() const { return ready_.value(); }
    Subscription observeAppleClassificationReady(std::function<void(const bool&)> observer) {
        return ready_.observe(std::move(observer));
    }
    /// Called when an icon is added or dropped or classification results arrive.
    Subscription observeAppearance(std::function<void()> observer) { return appearanceChanged_.connect(std::move(observer)); }

    // ---- lookups (linear scans of records, texts compared exactly) -------------------------------

    std::optional<AppRecord> record(const AppIdentity& for_) const;
    /// Strict team rule: a record with a team answers only a request with that same team.
    std::optional<AppRecord> recordAuthorizedForBundle(const std::string& bundle, const std::optional<std::string>& team) const;
    /// Lenient team rule: a request without a team also finds a record with one.
    std::optional<AppRecord> recordMatchingBundle(const std::string& bundle, const std::optional<std::string>& team) const;
    /// The strict record's identity, or a fresh one of the bundle and team without signing identifier.
    AppIdentity identityForBundle(const std::string& bundle, const std::optional<std::string>& team) const;

    // ---- changes ---------------------------------------------------------------------------------

    /// Inspects the path, stores the application and reloads; none (and lastError) on failure.
    Task<std::optional<AppRecord>> registerBundle(std::string at);
    /// Registers the new location; the moved record stays until the caller removes it.
    Task<std::optional<AppRecord>> relocate(AppRecord record, std::string to);
    Task<void> remove(AppIdentity identity);
    /// Replaces the records with the stored list, then schedules classification.
    Task<void> load();

    // ---- appearance and classification -----------------------------------------------------------

    /// The icon name of the record, produced once per identity.
    std::string icon(const AppRecord& record);
    /// False without a path; none while the path is not classified yet.
    std::optional<bool> isApplePlatform(const AppRecord& record) const;
    Task<bool> classifiedApplePlatform(AppRecord record);
    Task<void> classifyApplePlatform(std::vector<AppRecord> records);

private:
    struct Batch {
        std::vector<OneShot<bool>> waiters;
    };
    struct Run;

    void scheduleAppleClassification();
    Task<void> readinessTimer();
    Task<void> firstClassification(std::vector<AppRecord> records);
    Task<void> classify(std::vector<std::string> paths);
    Task<void> lane(std::shared_ptr<Run> run);
    void deliver(Run& run, const std::string& path, bool isPlatform);
    void merge(std::map<std::string, bool> results);
    Task<bool> testOffMain(std::string path);

    Observable<std::vector<AppRecord>> records_;
    Observable<std::optional<UserFacingError>> lastError_;
    Observable<bool> ready_{false};
    std::map<std::string, bool> appleByPath_;
    std::unordered_map<AppIdentity, std::string> iconCache_;
    Signal<> appearanceChanged_;

    std::shared_ptr<AppRegistryRepository> repository_;
    std::shared_ptr<const AppBundleInspector> inspector_;
    Executor& mainExecutor_;
    Clock& clock_;
    Executor& background_;
    const std::size_t width_;
    const Log& log_;

    std::shared_ptr<Batch> classification_;
    bool hasScheduledFirstClassification_ = false;

    TaskScope scope_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
