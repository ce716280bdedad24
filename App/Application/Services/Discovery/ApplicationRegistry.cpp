/*
 * Keeps the list of applications in step with the repository and finds out which of them are
 * operating-system code. Registering and removing change the repository first and then call
 * load(), which replaces the records and schedules classification. classifyApplePlatform lets one
 * batch run at a time; classify shares its paths out to lanes, and each lane awaits one background
 * test after another. Results end in appleByPath_, which isApplePlatform reads: at once until the
 * registry is ready, collected over an interval afterwards. The lanes and the maps stay on the
 * main executor; a background test receives only the inspector and a path.
 */
#include "Application/Services/Discovery/ApplicationRegistry.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/Sleep.h"

namespace harrowmet {

// State shared by the lanes of one classify() call; each lane holds it through a shared_ptr. It
// needs no lock because the lanes are spawned on the main executor.
struct ApplicationRegistry::Run {
    std::vector<std::string> paths;
    // Index of the first path that no lane has taken yet.
    std::size_t next = 0;
    // Counts down as lanes run out of paths; the lane that brings it to 0 finishes the run.
    std::size_t activeLanes = 0;
    // Results already tested but not yet visible in appleByPath_.
    std::map<std::string, bool> pending;
    Instant lastPublication;
    OneShot<bool> done;
};

std::size_t ApplicationRegistry::classificationWidth(unsigned activeProcessors) {
    // 8 processors give 4, 5 give 2, and 3 give 2.
    return activeProcessors >= 4 ? activeProcessors / 2 : 2;
}

std::size_t ApplicationRegistry::defaultClassificationWidth() {
    // hardware_concurrency() may return 0 when the number is unknown; the width is then 2.
    return classificationWidth(std::thread::hardware_concurrency());
}

// A width of 0 is raised to 1, because classify() would otherwise start no lane and leave the
// paths untested.
ApplicationRegistry::ApplicationRegistry(std::shared_ptr<AppRegistryRepository> repository,
                                         std::shared_ptr<const AppBundleInspector> inspector, Executor& mainExecutor,
                                         Clock& clock, Executor& background, std::size_t width)
    : repository_(std::move(repository)),
      inspector_(std::move(inspector)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      background_(background),
      width_(std::max<std::size_t>(width, 1)),
      log_(Log::app()) {}

ApplicationRegistry::~ApplicationRegistry() = default;

// ---- lookups -------------------------------------------------------------------------------------

std::optional<AppRecord> ApplicationRegistry::record(const AppIdentity& for_) const {
    for (const auto& record : records())
        if (record.identity() == for_) return record;
    return std::nullopt;
}

std::optional<AppRecord> ApplicationRegistry::recordAuthorizedForBundle(const std::string& bundle,
                                                                         const std::optional<std::string>& team) const {
    for (const auto& record : records()) {
        if (record.identity().bundleIdentifier() != bundle) continue;
        const auto& registered = record.identity().teamIdentifier();
        // An engaged optional never equals an empty one, so a record with team T1 answers a
        // request for T1 but not one without a team. A record without a team answers any request,
        // and the first match in list order wins.
        if (!registered || registered == team) return record;
    }
    return std::nullopt;
}

std::optional<AppRecord> ApplicationRegistry::recordMatchingBundle(const std::string& bundle,
                                                                    const std::optional<std::string>& team) const {
    for (const auto& record : records()) {
        if (record.identity().bundleIdentifier() != bundle) continue;
        const auto& registered = record.identity().teamIdentifier();
        // Here a record with team T1 also answers a request without a team, but still not one for
        // T2.
        if (!registered || !team || registered == team) return record;
    }
    return std::nullopt;
}

AppIdentity ApplicationRegistry::identityForBundle(const std::string& bundle, const std::optional<std::string>& team) const {
    // The strict rule matters here: a caller with another team, or none, gets an identity of its
    // own and not that of the team's record.
    if (auto found = recordAuthorizedForBundle(bundle, team)) return found->identity();
    return AppIdentity(bundle, team, std::nullopt);
}

// ---- changes -------------------------------------------------------------------------------------

Task<std::optional<AppRecord>> ApplicationRegistry::registerBundle(std::string at) {
    std::exception_ptr failure;
    std::optional<AppRecord> stored;
    try {
        // Inspection and storing share one try block, so a failure of either ends in lastError_
        // with nothing reloaded.
        const auto inspected = inspector_->inspect(at);
        AppIdentity identity(inspected.identity.bundleIdentifier, inspected.identity.teamIdentifier,
                             inspected.identity.signingIdentifier);
        stored = co_await repository_->upsert(std::move(identity), inspected.displayName, inspected.path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        lastError_.set(UserFacingError::from(failure, "Registering application failed", log_));
        co_return std::nullopt;
    }
    // The reload puts the new record into records() before the caller resumes. If the reload
    // itself fails, lastError_ is set but the stored record is still returned.
    co_await load();
    co_return stored;
}

Task<std::optional<AppRecord>> ApplicationRegistry::relocate(AppRecord, std::string to) {
    std::optional<AppRecord> registered = co_await registerBundle(std::move(to));
    if (!registered) co_return std::nullopt;
    co_await load();
    // Prefers the record from the reloaded list; the registered one is the fallback when the list
    // does not hold it, as after a failed reload.
    if (auto reloaded = record(registered->identity())) co_return reloaded;
    co_return registered;
}

Task<void> ApplicationRegistry::remove(AppIdentity identity) {
    std::exception_ptr failure;
    try {
        co_await repository_->deleteApp(identity);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        lastError_.set(UserFacingError::from(failure, "Removing application failed", log_));
        co_return;
    }
    // Without this, the same identity registered again later would get its old icon name, since
    // icon() looks in the cache first.
    if (iconCache_.erase(identity) > 0) appearanceChanged_.emit();
    co_await load();
}

Task<void> ApplicationRegistry::load() {
    std::exception_ptr failure;
    std::vector<AppRecord> all;
    try {
        all = co_await repository_->allRecords();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The records loaded before stay in place when the read fails.
        lastError_.set(UserFacingError::from(failure, "Loading applications failed", log_));
        co_return;
    }
    records_.set(std::move(all));
    // Must follow the set above, because scheduling reads records().
    scheduleAppleClassification();
}

// ---- appearance ----------------------------------------------------------------------------------

std::string ApplicationRegistry::icon(const AppRecord& record) {
    if (auto cached = iconCache_.find(record.identity()); cached != iconCache_.end()) return cached->second;
    std::optional<std::string> name;
    if (record.path) name = inspector_->iconName(*record.path);
    // The generic name is cached like a real one, so a record without an icon is not inspected
    // again until remove() drops the entry.
    std::string icon = name ? std::move(*name) : std::string(AppBundleInspector::genericIconName);
    iconCache_.emplace(record.identity(), icon);
    // Emitted after the name is cached, so an observer that calls icon() for the same record gets
    // the cached name and causes no further signal.
    appearanceChanged_.emit();
    return icon;
}

std::optional<bool> ApplicationRegistry::isApplePlatform(const AppRecord& record) const {
    if (!record.path) return false;
    const auto found = appleByPath_.find(*record.path);
    if (found == appleByPath_.end()) return std::nullopt;
    return found->second;
}

// ---- classification ------------------------------------------------------------------------------

Task<bool> ApplicationRegistry::testOffMain(std::string path) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such a temporary twice.
    auto hop = runOn(background_, [inspector = inspector_, path = std::move(path)] { return inspector->isPlatformCode(path); });
    bool isPlatform = false;
    try {
        isPlatform = co_await hop;
    } catch (...) {
        isPlatform = false;  // a test that never ran counts as not operating-system code
    }
    co_return isPlatform;
}

Task<bool> ApplicationRegistry::classifiedApplePlatform(AppRecord record) {
    if (!record.path) co_return false;
    if (auto found = appleByPath_.find(*record.path); found != appleByPath_.end()) co_return found->second;
    const std::string path = *record.path;
    const bool isPlatform = co_await testOffMain(path);
    // Stored directly, outside the lanes and their interval, so isApplePlatform can answer for
    // this path as soon as the caller resumes.
    appleByPath_[path] = isPlatform;
    appearanceChanged_.emit();
    co_return isPlatform;
}

void ApplicationRegistry::scheduleAppleClassification() {
    // The first load starts a timer and a classification side by side, and whichever ends first
    // makes the registry ready. This holds for an empty list too: its classification ends at once.
    if (!hasScheduledFirstClassification_) {
        hasScheduledFirstClassification_ = true;
        scope_.spawn(mainExecutor_, readinessTimer());
        scope_.spawn(mainExecutor_, firstClassification(records()));
        return;
    }
    // Later loads start a task only if some path has no result yet; records without a path do not
    // count.
    const bool unclassified = std::any_of(records().begin(), records().end(), [this](const AppRecord& record) {
        return record.path && !appleByPath_.contains(*record.path);
    });
    if (unclassified) scope_.spawn(mainExecutor_, classifyApplePlatform(records()));
}

Task<void> ApplicationRegistry::readinessTimer() {
    co_await sleepFor(clock_, readinessDeadline);  // a cancelled sleep makes the registry ready too
    ready_.set(true);
}

Task<void> ApplicationRegistry::firstClassification(std::vector<AppRecord> records) {
    co_await classifyApplePlatform(std::move(records));
    ready_.set(true);
}

Task<void> ApplicationRegistry::classifyApplePlatform(std::vector<AppRecord> records) {
    // A loop, not a single test: several waiters may wake together, and the first to resume can
    // start a new batch that the others must wait for in turn.
    while (classification_) {
        std::shared_ptr<Batch> running = classification_;
        OneShot<bool> ended;
        running->waiters.push_back(ended);
        co_await ended.wait();
        // The comparison keeps a late waiter from clearing a batch that another one has started
        // since.
        if (classification_ == running) classification_.reset();
    }
    // Built after the wait, so paths the previous batch has settled drop out. Records sharing a
    // path give one test: /a, /a and a known /b leave only /a.
    std::set<std::string> distinct;
    for (const auto& record : records)
        if (record.path && !appleByPath_.contains(*record.path)) distinct.insert(*record.path);
    if (distinct.empty()) co_return;

    auto batch = std::make_shared<Batch>();
    // Nothing suspends between the end of the wait loop and this line, so two callers cannot both
    // find the place free.
    classification_ = batch;
    co_await classify(std::vector<std::string>(distinct.begin(), distinct.end()));
    // Freed before the waiters are woken, so they find the place empty; the local pointer keeps
    // the batch and its waiters alive until then.
    if (classification_ == batch) classification_.reset();
    for (auto& waiter : batch->waiters) waiter.resolve(true);
}

Task<void> ApplicationRegistry::classify(std::vector<std::string> paths) {
    auto run = std::make_shared<Run>();
    run->paths = std::move(paths);
    run->lastPublication = clock_.now();
    // With a width of 4 and 3 paths, 3 lanes start.
    run->activeLanes = std::min(width_, run->paths.size());
    // Without a lane nobody would resolve done, and the wait below would not end.
    if (run->activeLanes == 0) co_return;
    // Each lane takes the next path as its previous test returns: never more than W tests at once.
    for (std::size_t i = 0, lanes = run->activeLanes; i < lanes; ++i) scope_.spawn(mainExecutor_, lane(run));
    co_await run->done.wait();
}

Task<void> ApplicationRegistry::lane(std::shared_ptr<Run> run) {
    while (run->next < run->paths.size()) {
        // The index moves on before the lane suspends, so no two lanes test the same path. With 5
        // paths and 2 lanes, the lanes take 0 and 1, and whichever returns first takes 2.
        const std::string path = run->paths[run->next++];
        const bool isPlatform = co_await testOffMain(path);
        deliver(*run, path, isPlatform);
    }
    if (--run->activeLanes == 0) {
        // Results that arrived too soon after the last publication are still waiting here; no
        // later delivery would bring them out.
        if (!run->pending.empty()) merge(std::exchange(run->pending, {}));
        run->done.resolve(true);
    }
}

void ApplicationRegistry::deliver(Run& run, const std::string& path, bool isPlatform) {
    if (!isAppleClassificationReady()) {
        appleByPath_[path] = isPlatform;
        appearanceChanged_.emit();
        return;
    }
    // Once the screens show the list, they are redrawn at most about twice a second.
    run.pending[path] = isPlatform;
    const Instant now = clock_.now();
    // Checked only when a result arrives, and counted from the start of the run at first. Results
    // at 200, 400 and 600 ms are merged together at 600 ms, and the next merge comes at 1100 ms or
    // later, or when the last lane ends.
    if (now - run.lastPublication >= publicationInterval) {
        merge(std::exchange(run.pending, {}));
        run.lastPublication = now;
    }
}

void ApplicationRegistry::merge(std::map<std::string, bool> results) {
    for (auto& [path, isPlatform] : results) appleByPath_[path] = isPlatform;
    // One signal covers the whole map, however many results it holds.
    appearanceChanged_.emit();
}

}  // namespace harrowmet
