/*
 * Takes in batches of activity events, keeps recent ones in a window and derives the grouped feed
 * and its summary from that window. A raw payload is decoded, hops to the main executor, is
 * repaired and filtered, then goes into the window and a queued write. Loads, forgets and clears
 * share that queue with the writes, while loads_ carries what changed in memory during a read over
 * into its result. Refreshes for new events are delayed and merged, those for a changed filter or
 * search are not, and generation numbers make outdated ones drop out.
 */
#include "Application/Services/Activity/ActivityStore.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "FirewallCore/Activity/ActivitySearch.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/Concurrency/Sleep.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {

namespace {

// The same number as the window's capacity, so a load asks for no more rows than the window may
// hold.
constexpr std::int64_t loadLimit = 20000;

/// The subject itself or one that continues it after a dot ("a.b" takes "a.b.c", not "a.bc").
bool continuesSubject(const std::string& candidate, const std::string& subject) {
    if (candidate.size() == subject.size()) return candidate == subject;
    // The length test comes first, so the index subject.size() is in range.
    return candidate.size() > subject.size() && candidate[subject.size()] == '.' &&
           candidate.compare(0, subject.size(), subject) == 0;
}

std::string validText(const std::string& text) {
    return text::isValidUtf8(text) ? text : logging_detail::validUtf8(text);
}

std::optional<std::string> validText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return validText(*text);
}

bool isValid(const std::optional<std::string>& text) { return !text || text::isValidUtf8(*text); }

/// The services report paths, process names and host names as the system gave them, and those may be
/// any bytes: they are made valid UTF-8 here, before the window, the feed, the database or a log.
void makeTextValid(ActivityEvent& event) {
    bool valid = text::isValidUtf8(event.subjectIdentifier()) && isValid(event.subjectTeamIdentifier()) &&
                 isValid(event.governingBundleIdentifier()) && text::isValidUtf8(event.target()) &&
                 isValid(event.executable()) && isValid(event.originBundlePath());
    for (const auto& link : event.chain()) valid = valid && text::isValidUtf8(link);
    // The event is rebuilt only when some text is bad; a valid one is left untouched.
    if (valid) return;

    std::vector<std::string> chain;
    chain.reserve(event.chain().size());
    for (const auto& link : event.chain()) chain.push_back(validText(link));
    event = ActivityEvent(event.timestamp(), event.kind(), validText(event.subjectIdentifier()),
                          validText(event.subjectTeamIdentifier()), validText(event.governingBundleIdentifier()),
                          validText(event.target()), event.port(), event.operations(), event.outcome(), event.source(),
                          event.direction(), event.occurrences(), event.isAppleTrusted(), validText(event.executable()),
                          validText(event.originBundlePath()), std::move(chain));
}

// Shared by the feed and unfilteredGroups, so both group alike.
ActivityAggregator::Options feedOptions() {
    return ActivityAggregator::Options{std::numeric_limits<double>::infinity(), ActivityStore::maxTargetsPerGroup};
}

// Adds up occurrences, not events: two allowed events of one subject with 3 and 4 occurrences give
// total 7, allowed 7 and subjects 1. An event is counted under its outcome and again under its
// kind.
ActivityStore::Summary summaryOf(const std::vector<ActivityEvent>& events) {
    ActivityStore::Summary s;
    std::set<std::string_view> subjects;
    for (const auto& event : events) {
        const std::int64_t n = event.occurrences();
        s.total = saturatingAdd(s.total, n);
        switch (event.outcome()) {
            case ActivityEvent::Outcome::allowed: s.allowed = saturatingAdd(s.allowed, n); break;
            case ActivityEvent::Outcome::blocked:
            case ActivityEvent::Outcome::partiallyAllowed: s.blocked = saturatingAdd(s.blocked, n); break;
            case ActivityEvent::Outcome::asked: s.asked = saturatingAdd(s.asked, n); break;
        }
        switch (event.kind()) {
            case ActivityEvent::Kind::network: s.network = saturatingAdd(s.network, n); break;
            case ActivityEvent::Kind::fileAccess: s.files = saturatingAdd(s.files, n); break;
            case ActivityEvent::Kind::processLaunch: s.programs = saturatingAdd(s.programs, n); break;
        }
        subjects.insert(event.subjectIdentifier());
    }
    s.subjects = static_cast<std::int64_t>(subjects.size());
    return s;
}

}  // namespace

bool matches(const ActivityFilter& filter, const ActivityEvent& event) {
    if (filter.kind && *filter.kind != event.kind()) return false;
    if (filter.outcome && *filter.outcome != event.outcome()) return false;
    if (filter.subjectIdentifier && *filter.subjectIdentifier != event.subjectIdentifier()) return false;
    return true;
}

/// One load under way: the events taken in since it queued its read (they are not in what it reads),
/// and what `clear` and `forget` dropped meanwhile (it may be in what it reads).
struct ActivityStore::LoadInProgress {
    std::vector<ActivityEvent> arrived;
    bool cleared = false;
    std::vector<std::string> forgotten;
};

ActivityStore::ActivityStore(std::shared_ptr<ActivityRepository> repository, Duration refreshInterval,
                             Executor& mainExecutor, Clock& clock)
    : repository_(std::move(repository)),
      refreshInterval_(refreshInterval),
      mainExecutor_(mainExecutor),
      clock_(clock),
      log_(Log::activity()),
      persistChain_(mainExecutor) {}

ActivityStore::~ActivityStore() = default;

// ---- receiving ------------------------------------------------------------------------------------------

void ActivityStore::ingest(std::string_view data) {
    std::optional<ActivityBatch> batch;
    try {
        batch.emplace(xpc::decodePayload<ActivityBatch>(data));
    } catch (...) {
        log_.warning("Dropped undecodable activity payload");
        return;
    }
    scope_.spawn(mainExecutor_, ingestOnMain(std::move(*batch)));
}

// The batch is a by-value parameter, so it lives in the coroutine's frame until the main executor
// gets to it.
Task<void> ActivityStore::ingestOnMain(ActivityBatch batch) {
    ingest(std::move(batch));
    co_return;
}

// A callback that throws counts as no exclusion: the error is logged and the event kept, so one
// failing check does not lose the batch.
bool ActivityStore::isExcluded(const ActivityEvent& event) const {
    if (!excludesSubject) return false;
    try {
        return excludesSubject(event.subjectIdentifier(), event.subjectTeamIdentifier());
    } catch (const std::exception& error) {
        log_.error("Checking an activity subject failed", error);
    } catch (...) {
        log_.error("Checking an activity subject failed", std::current_exception());
    }
    return false;
}

// Texts are repaired before the exclusion check, so the callback is given valid UTF-8. The events
// stay in their order.
std::vector<ActivityEvent> ActivityStore::kept(std::vector<ActivityEvent> events) const {
    for (auto& event : events) makeTextValid(event);
    std::erase_if(events, [this](const ActivityEvent& event) { return isExcluded(event); });
    return events;
}

void ActivityStore::ingest(ActivityBatch batch) {
    std::vector<ActivityEvent> events = kept(std::move(batch.events));
    changingWindow().insert(events);
    // Without this copy a load would lose these events when it empties the window.
    for (const auto& load : loads_) load->arrived.insert(load->arrived.end(), events.begin(), events.end());

    // The write takes its place in the chain before any observer or `onBatch` hears of the batch, so
    // that nothing they start (a clear, a forget) reaches the table ahead of it; the events are handed
    // over at the end, before the write can run (chain links run in later jobs of this executor).
    auto toWrite = std::make_shared<std::vector<ActivityEvent>>();
    static_cast<void>(persistChain_.submit(persist(repository_, toWrite)));

    // A peer's count is never negative; one that says so adds nothing.
    const std::int64_t dropped = std::max<std::int64_t>(batch.droppedCount, 0);
    droppedCount_.set(saturatingAdd(droppedCount_.value(), dropped));
    std::int64_t occurrences = totalIngested_.value();
    // An event with 5 occurrences raises the total by 5. The sum is built aside and set once per
    // batch.
    for (const auto& event : events) occurrences = saturatingAdd(occurrences, event.occurrences());
    totalIngested_.set(occurrences);

    scheduleRefresh(false);

    // An exception from the callback stops here, so that the hand-over below still happens;
    // without it the queued write would find an empty list.
    if (onBatch) {
        try {
            onBatch(events, batch.droppedCount);
        } catch (const std::exception& error) {
            log_.error("Handling an activity batch failed", error);
        } catch (...) {
            log_.error("Handling an activity batch failed", std::current_exception());
        }
    }
    *toWrite = std::move(events);
}

// Static and given shared pointers, so a running step refers to no member of the store. The events
// are read when the step runs, not when it is queued, which is what lets ingest fill the vector
// late.
Task<void> ActivityStore::persist(std::shared_ptr<ActivityRepository> repository,
                                  std::shared_ptr<std::vector<ActivityEvent>> events) {
    try {
        co_await repository->append(std::move(*events));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::activity().error("Persisting activity batch failed", error);
    } catch (...) {
        Log::activity().error("Persisting activity batch failed", std::current_exception());
    }
}

// ---- the feed -------------------------------------------------------------------------------------------

void ActivityStore::setFilter(ActivityFilter filter) {
    filter_.set(std::move(filter));
    scheduleRefresh(true);
}

void ActivityStore::setShowsAppleActivity(bool shows) {
    showsAppleActivity_.set(shows);
    scheduleRefresh(true);
}

void ActivityStore::setSearchText(std::string text) {
    if (searchText_.set(std::move(text))) scheduleRefresh(true);
}

// Merges bursts of events: with an interval of 1 s, batches at 0 s, 0.3 s and 0.9 s lead to one
// refresh after about 1 s that shows all three. An immediate request replaces the pending one and
// skips the sleep.
void ActivityStore::scheduleRefresh(bool immediate) {
    if (refreshPending_ && !immediate) return;  // the pending refresh will show the new events
    if (refreshTask_) refreshTask_.cancel();
    refreshPending_ = true;
    // The new task carries this number. Each later request and refreshNow raise the counter, so a
    // task that slept with number 4 and finds 5 leaves without touching the feed, even if its
    // cancel came too late.
    const std::uint64_t generation = ++refreshGeneration_;
    refreshTask_ = scope_.spawn(mainExecutor_, refreshAfter(generation, immediate));
}

Task<void> ActivityStore::refreshAfter(std::uint64_t generation, bool immediate) {
    // A sleep cut short by a cancel goes straight on to the check below.
    if (!immediate) static_cast<void>(co_await sleepFor(clock_, refreshInterval_));
    const bool cancelled = co_await taskIsCancelled();
    if (cancelled || generation != refreshGeneration_) co_return;
    refreshNow();
}

void ActivityStore::refreshNow() {
    // Whatever was scheduled is shown now; a refresh still sleeping would only repeat this one.
    if (refreshTask_) refreshTask_.cancel();
    refreshTask_ = {};
    refreshPending_ = false;
    ++refreshGeneration_;

    // A copy of the window, so hiding and filtering events below removes nothing from it.
    std::vector<ActivityEvent> events = window_.elements();
    if (!showsAppleActivity_.value())
        std::erase_if(events, [](const ActivityEvent& event) { return event.isAppleTrusted(); });
    const Summary summary = summaryOf(events);  // of the visible events, before filter and search

    events = matching(std::move(events));
    // Turns oldest first into latest first, the order in which the feed is grouped.
    std::reverse(events.begin(), events.end());
    groups_.set(ActivityAggregator::groups(events, feedOptions()));
    summary_.set(summary);
}

// With an empty search only the filter counts and displayName is not called. Otherwise the filter
// goes first, so names are looked up just for events it lets through.
std::vector<ActivityEvent> ActivityStore::matching(std::vector<ActivityEvent> events) {
    const ActivitySearch search(searchText_.value());
    const ActivityFilter& filter = filter_.value();
    if (search.isEmpty()) {
        std::erase_if(events, [&filter](const ActivityEvent& event) { return !matches(filter, event); });
        return events;
    }

    // One name per application and pass: the screen's lookup may be slow.
    using NameKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
    // Keeps absent names too, so a lookup that failed or found nothing is not repeated: 100 events
    // with the same subject, team and bundle path ask once.
    std::map<NameKey, std::optional<std::string>> names;
    std::erase_if(events, [&](const ActivityEvent& event) {
        if (!matches(filter, event)) return true;
        NameKey key{event.subjectIdentifier(), event.subjectTeamIdentifier(), event.originBundlePath()};
        auto found = names.find(key);
        if (found == names.end()) {
            std::optional<std::string> name;
            if (displayName) {
                try {
                    name = displayName(event);
                } catch (const std::exception& error) {
                    log_.error("Naming an activity subject failed", error);
                } catch (...) {
                    log_.error("Naming an activity subject failed", std::current_exception());
                }
            }
            found = names.emplace(std::move(key), std::move(name)).first;
        }
        return !search.matches(event, found->second);
    });
    return events;
}

ActivityStore::GroupsSnapshot ActivityStore::unfilteredGroups() const {
    if (!unfilteredGroups_) {
        std::vector<ActivityEvent> events = window_.elements();
        std::erase_if(events, [](const ActivityEvent& event) { return event.isAppleTrusted(); });
        std::reverse(events.begin(), events.end());
        unfilteredGroups_ = std::make_shared<const std::vector<ActivityAggregator::Group>>(
            ActivityAggregator::groups(events, feedOptions()));
    }
    return unfilteredGroups_;
}

// ---- loading --------------------------------------------------------------------------------------------

Task<void> ActivityStore::load() {
    // Set at the call, before the read is queued, so a loadIfNeeded right after it starts no
    // second read. It stays set when the read fails.
    hasLoaded_ = true;
    return runLoad();
}

Task<void> ActivityStore::loadIfNeeded() {
    // A task that does nothing, so the caller can await the result either way. The lambda captures
    // nothing, so its coroutine does not depend on the closure, which is gone after this
    // statement.
    if (hasLoaded_) return []() -> Task<void> { co_return; }();
    return load();
}

Task<std::vector<ActivityEvent>> ActivityStore::readStored(std::shared_ptr<ActivityRepository> repository) {
    co_return co_await repository->recentPerBucket(windowPerBucket, loadLimit);
}

// Replaces the window once the read is back. Say rows A and B are stored, and during the read C
// arrives and A's subject is forgotten: the window is emptied, B is inserted, then C.
Task<void> ActivityStore::runLoad() {
    // The read is a link of the chain: it sees every batch queued before it, and every batch taken in
    // from now on is written after it and collected here instead.
    auto state = std::make_shared<LoadInProgress>();
    Task<std::vector<ActivityEvent>> read = persistChain_.submit(readStored(repository_));
    // Nothing suspends between the submit and this line, so no batch can fall between the read and
    // the collecting.
    loads_.push_back(state);

    std::vector<ActivityEvent> stored;
    std::exception_ptr failure;
    try {
        stored = co_await std::move(read);
    } catch (const TaskCancelled&) {
        throw;  // the store is going away: touch nothing
    } catch (...) {
        failure = std::current_exception();
    }
    // Taken off before the failure check, so a failed load stops collecting too. Nothing suspends
    // from here to the last insert, so no batch can slip in between.
    std::erase(loads_, state);
    if (failure) {
        log_.error("Loading activity failed", failure);
        co_return;
    }

    // Emptied only after the read succeeded. The arrived events are in the window already; they go
    // here and come back below, behind the stored rows.
    changingWindow().removeAll();
    // After a clear the rows that were read are outdated and skipped, while events that arrived
    // since the clear are still inserted.
    if (!state->cleared) {
        std::vector<ActivityEvent> loaded;
        loaded.reserve(stored.size());
        for (auto it = stored.rbegin(); it != stored.rend(); ++it) {  // oldest first
            ActivityEvent event = std::move(*it);
            makeTextValid(event);
            const bool forgotten = std::any_of(state->forgotten.begin(), state->forgotten.end(),
                                               [&](const std::string& s) { return continuesSubject(event.subjectIdentifier(), s); });
            // Stored rows are checked for exclusion as well, since the answer may have changed
            // after they were written.
            if (forgotten || isExcluded(event)) continue;
            loaded.push_back(std::move(event));
        }
        changingWindow().insert(loaded);
    }
    // Inserted last, because they were taken in after the read was queued and the window is fed
    // oldest first.
    changingWindow().insert(state->arrived);
    refreshNow();
}

// ---- forgetting -----------------------------------------------------------------------------------------

Task<void> ActivityStore::removeStored(std::shared_ptr<ActivityRepository> repository, std::string subject) {
    try {
        static_cast<void>(co_await repository->remove(std::move(subject)));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::activity().error("Forgetting activity for a trusted app failed", error);
    } catch (...) {
        Log::activity().error("Forgetting activity for a trusted app failed", std::current_exception());
    }
}

Task<void> ActivityStore::removeAllStored(std::shared_ptr<ActivityRepository> repository) {
    try {
        // Every stored time is finite, so every row is older than this.
        static_cast<void>(co_await repository->prune(Date::fromSecondsSince1970(std::numeric_limits<double>::infinity())));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::activity().error("Clearing activity failed", error);
    } catch (...) {
        Log::activity().error("Clearing activity failed", std::current_exception());
    }
}

// Memory comes first: the window, the events collected by loads under way, and a note for each
// load to skip matching rows of a read queued ahead of the delete. Forgetting a.b during a load
// drops a stored a.b.c from its result and keeps a.bc.
Task<void> ActivityStore::forget(std::string subject) {
    const auto ofSubject = [&subject](const std::string& candidate) { return continuesSubject(candidate, subject); };
    changingWindow().removeSubjects(ofSubject);
    for (const auto& load : loads_) {
        std::erase_if(load->arrived, [&](const ActivityEvent& event) { return ofSubject(event.subjectIdentifier()); });
        // The note applies to stored rows alone; events of the subject that arrive later are
        // collected as usual.
        load->forgotten.push_back(subject);
    }
    refreshNow();
    // A link of the chain: the batches queued before it are deleted with the rest, those taken in
    // after it (and shown) are written after the delete.
    Task<void> removal = persistChain_.submit(removeStored(repository_, subject));
    co_await std::move(removal);
}

// Works in the order of forget: window, loads under way, feed, then the delete as a link of the
// chain, so batches queued earlier go and later ones stay.
Task<void> ActivityStore::clear() {
    changingWindow().removeAll();
    if (droppedCount_.value() != 0) droppedCount_.set(0);
    for (const auto& load : loads_) {
        load->arrived.clear();
        load->cleared = true;
    }
    refreshNow();
    Task<void> removal = persistChain_.submit(removeAllStored(repository_));
    co_await std::move(removal);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityStore::Summary>::operator()(const harrowmet::ActivityStore::Summary& s) const noexcept {
    // Hashes the eight fields that the defaulted equality compares, so equal summaries hash alike.
    return harrowmet::hashValues(s.total, s.allowed, s.blocked, s.asked, s.network, s.files, s.programs, s.subjects);
}
