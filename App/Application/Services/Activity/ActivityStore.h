#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Activity/ActivityAggregator.h"
#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Activity/ActivityWindow.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "Storage/Models/ActivityFilter.h"
#include "Storage/Repositories/ActivityRepository.h"

namespace harrowmet {

/// Whether the event passes the feed's filter: every condition present equals the event's value
/// (the subject compared exactly).
bool matches(const ActivityFilter& filter, const ActivityEvent& event);

/// The application's live view of what the services allowed, blocked and asked: every batch is
/// filtered (trusted applications dropped), folded into a bounded window, counted, written to the
/// database and, at most once per refresh interval, turned into the grouped feed and its summary.
///
/// Every database step (each batch's write, the read of a load, the deletes of `forget` and `clear`)
/// is a link of one chain, so the table always receives them in the order they were asked for and
/// ends as the window shows it.
///
/// Belongs to the main executor: construct, call and destroy it there; only `ingest(data)` may be
/// called from any thread. Its tasks (refreshes, the hop of a received batch, the chain) end with it.
class ActivityStore {
public:
    /// Counts over the visible events, each event counting with its occurrences (`subjects` is the
    /// number of distinct subjects).
    struct Summary {
        std::int64_t total = 0;
        std::int64_t allowed = 0;
        /// Blocked and partially allowed.
        std::int64_t blocked = 0;
        std::int64_t asked = 0;
        std::int64_t network = 0;
        std::int64_t files = 0;
        std::int64_t programs = 0;
        std::int64_t subjects = 0;

        friend bool operator==(const Summary&, const Summary&) = default;
    };

    using DisplayName = std::function<std::optional<std::string>(const ActivityEvent&)>;
    /// The kept events of a batch and the batch's dropped count.
    using OnBatch = std::function<void(const std::vector<ActivityEvent>&, std::int64_t)>;
    /// Subject identifier and team identifier; true for events that are dropped.
    using ExcludesSubject = std::function<bool(std::string_view, const std::optional<std::string>&)>;

    static constexpr std::int64_t windowPerBucket = 256;
    static constexpr std::int64_t windowCapacity = 20000;
    static constexpr std::int64_t maxTargetsPerGroup = 50;

    /// Reads and writes nothing until a batch arrives or a load is asked for.
    ActivityStore(std::shared_ptr<ActivityRepository> repository, Duration refreshInterval, Executor& mainExecutor,
                  Clock& clock);
    ActivityStore(const ActivityStore&) = delete;
    ActivityStore& operator=(const ActivityStore&) = delete;
    ~ActivityStore();

    // ---- observed state ----------------------------------------------------------------------------

    /// The feed: the visible events that pass the filter and the search, grouped, latest first.
    const std::vector<ActivityAggregator::Group>& groups() const { return groups_.value(); }
    /// The bounded window of recent events (the application page folds its own from it).
    const ActivityWindow& window() const { return window_; }
    Subscription observeGroups(std::function<void(const std::vector<ActivityAggregator::Group>&)> observer) {
        return groups_.observe(std::move(observer));
    }
    /// Over the visible events, before filter and search.
    const Summary& summary() const { return summary_.value(); }
    Subscription observeSummary(std::function<void(const Summary&)> observer) {
        return summary_.observe(std::move(observer));
    }
    /// Events the services dropped before sending, summed over the batches since start or `clear`.
    std::int64_t droppedCount() const { return droppedCount_.value(); }
    Subscription observeDroppedCount(std::function<void(const std::int64_t&)> observer) {
        return droppedCount_.observe(std::move(observer));
    }
    /// Occurrences of every kept event since start.
    std::int64_t totalIngested() const { return totalIngested_.value(); }
    Subscription observeTotalIngested(std::function<void(const std::int64_t&)> observer) {
        return totalIngested_.observe(std::move(observer));
    }

    const ActivityFilter& filter() const { return filter_.value(); }
    /// Every write refreshes the feed at once, also one that repeats the value.
    void setFilter(ActivityFilter filter);
    Subscription observeFilter(std::function<void(const ActivityFilter&)> observer) {
        return filter_.observe(std::move(observer));
    }
    /// Whether events of trusted platform code appear in the feed and its summary.
    bool showsAppleActivity() const { return showsAppleActivity_.value(); }
    /// Every write refreshes the feed at once, also one that repeats the value.
    void setShowsAppleActivity(bool shows);
    Subscription observeShowsAppleActivity(std::function<void(const bool&)> observer) {
        return showsAppleActivity_.observe(std::move(observer));
    }
    const std::string& searchText() const { return searchText_.value(); }
    /// A write that changes the text refreshes the feed at once.
    void setSearchText(std::string text);
    Subscription observeSearchText(std::function<void(const std::string&)> observer) {
        return searchText_.observe(std::move(observer));
    }

    // ---- wiring --------------------------------------------------------------------------------------

    /// The screen's name for an event's application, searched with the event. Default: none.
    DisplayName displayName;
    /// Told of every batch once it was taken in (kept events, dropped count). Default: none.
    OnBatch onBatch;
    /// Default: nothing is excluded.
    ExcludesSubject excludesSubject;

    // ---- operations ------------------------------------------------------------------------------------

    /// Any thread: decodes one batch (the services' JSON) here and takes it in on the main executor.
    /// Data that does not decode is logged and dropped.
    void ingest(std::string_view data);
    /// Takes one batch in: filters, folds into the window, counts, schedules a refresh, tells
    /// `onBatch` and queues the write.
    void ingest(ActivityBatch batch);

    /// Replaces the window by the stored activity (at most 256 rows per bucket, 20000 in all); batches
    /// taken in meanwhile are kept and shown with it. A failed read leaves the window as it is.
    Task<void> load();
    /// `load()` unless a load has already started in this process.
    Task<void> loadIfNeeded();
    /// Drops the activity of `subject` and of every subject continuing it after a "." (not one that
    /// merely begins with the same letters), from the window at once and from the table in chain order.
    Task<void> forget(std::string subject);
    /// Drops all activity and the dropped count (`totalIngested` stays).
    Task<void> clear();

    using GroupsSnapshot = std::shared_ptr<const std::vector<ActivityAggregator::Group>>;
    /// The groups of every event of the window except trusted platform code, latest first, whatever
    /// the filter, the search and `showsAppleActivity` say. Grouped once per change of the window and
    /// shared until the next one; a snapshot kept stays as it was. Never null.
    GroupsSnapshot unfilteredGroups() const;

    bool hasLoaded() const { return hasLoaded_; }
    /// The in-memory window holds no event (trusted platform code included).
    bool isEmpty() const { return window_.isEmpty(); }

private:
    struct LoadInProgress;

    void scheduleRefresh(bool immediate);
    Task<void> refreshAfter(std::uint64_t generation, bool immediate);
    void refreshNow();
    std::vector<ActivityEvent> matching(std::vector<ActivityEvent> events);
    std::vector<ActivityEvent> kept(std::vector<ActivityEvent> events) const;
    bool isExcluded(const ActivityEvent& event) const;
    Task<void> ingestOnMain(ActivityBatch batch);
    Task<void> runLoad();
    void removeFromLoads(const std::function<bool(const std::string&)>& subjectMatches, bool all);
    /// The window for a change: every change goes through here, so the grouping kept for
    /// `unfilteredGroups` is never served after it.
    ActivityWindow& changingWindow() {
        unfilteredGroups_.reset();
        return window_;
    }

    static Task<void> persist(std::shared_ptr<ActivityRepository> repository,
                              std::shared_ptr<std::vector<ActivityEvent>> events);
    static Task<std::vector<ActivityEvent>> readStored(std::shared_ptr<ActivityRepository> repository);
    static Task<void> removeStored(std::shared_ptr<ActivityRepository> repository, std::string subject);
    static Task<void> removeAllStored(std::shared_ptr<ActivityRepository> repository);

    Observable<std::vector<ActivityAggregator::Group>> groups_;
    Observable<Summary> summary_;
    Observable<std::int64_t> droppedCount_{0};
    Observable<std::int64_t> totalIngested_{0};
    Observable<ActivityFilter> filter_{ActivityFilter::all()};
    Observable<bool> showsAppleActivity_{false};
    Observable<std::string> searchText_;

    ActivityWindow window_{windowPerBucket, windowCapacity};  // changed only through changingWindow()
    /// The grouping of the window as it is now, or null until asked for after a change.
    mutable GroupsSnapshot unfilteredGroups_;
    bool hasLoaded_ = false;
    /// The loads under way, each collecting the events taken in while it reads.
    std::vector<std::shared_ptr<LoadInProgress>> loads_;
    std::shared_ptr<ActivityRepository> repository_;
    Duration refreshInterval_;
    Executor& mainExecutor_;
    Clock& clock_;
    const Log& log_;

    TaskHandle refreshTask_;
    bool refreshPending_ = false;
    std::uint64_t refreshGeneration_ = 0;

    SerialChain persistChain_;  // after what its jobs use
    TaskScope scope_;           // last: its tasks end before the members they use
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityStore::Summary> {
    std::size_t operator()(const harrowmet::ActivityStore::Summary& s) const noexcept;
};
