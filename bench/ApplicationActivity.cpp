// Every activity batch a service sends (up to 2000 events) is decoded on the receiving thread, then
// filtered, folded into the window, counted and queued for writing on the main loop, and written to
// the database on its queue. These measure each stage with a plausible mix of events, the window in
// its steady state (full), and the feed's once-a-second refresh over a full window.
//
// Targets: decoded under 10 ms, handled on the main loop under 3 ms, written under 50 ms.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Services/Activity/ActivityStore.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "StorageBenchSupport.h"

namespace {

using namespace harrowmet;
using namespace std::chrono_literals;

constexpr std::int64_t batchSize = 2000;
constexpr double start = 1'700'000'000;

/// Event i: connections, file accesses and launches from five busy applications (60%) and 200 quiet
/// ones; every 50th from a trusted application, every 7th blocked.
ActivityEvent event(std::int64_t i) {
    const bool busy = i % 5 < 3;
    std::string subject = busy ? "com.busy.app" + std::to_string(i % 5) : "com.vendor" + std::to_string(i % 200) + ".app";
    if (i % 50 == 0) subject = "com.trusted.tool";
    const auto kind = static_cast<ActivityEvent::Kind>(i % 3);
    const auto outcome = i % 7 == 0 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed;
    const double time = start + static_cast<double>(i) * 0.01;
    switch (kind) {
        case ActivityEvent::Kind::network:
            return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, "TEAM123456", std::nullopt,
                                 "host" + std::to_string(i % 3001) + ".example.com", 443, std::nullopt, outcome,
                                 PolicySource::global, NetworkDirection::outbound, 1, false,
                                 "/opt/" + subject + "/bin/main", std::nullopt, {});
        case ActivityEvent::Kind::fileAccess:
            return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, "TEAM123456", std::nullopt,
                                 "/home/user/Documents/file" + std::to_string(i) + ".txt", std::nullopt,
                                 FileOperationSet::read | FileOperationSet::modify, outcome, PolicySource::app,
                                 std::nullopt, 1, false, "/opt/" + subject + "/bin/helper", "/opt/" + subject,
                                 {"/opt/" + subject + "/bin/helper", "/opt/" + subject + "/bin/main"});
        case ActivityEvent::Kind::processLaunch:
            break;
    }
    return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, std::nullopt, std::nullopt,
                         "/usr/bin/tool" + std::to_string(i % 97), std::nullopt, std::nullopt, outcome,
                         PolicySource::global, std::nullopt, 1, i % 11 == 0, "/usr/bin/git", std::nullopt, {});
}

ActivityBatch batch(std::int64_t from) {
    ActivityBatch b;
    b.events.reserve(batchSize);
    for (std::int64_t i = from; i < from + batchSize; ++i) b.events.push_back(event(i));
    b.droppedCount = 3;
    return b;
}

/// The trusted-application check as the composition root installs it: a lookup per event.
ActivityStore::ExcludesSubject trustedCheck() {
    auto trusted = std::make_shared<std::set<std::string, std::less<>>>(
        std::set<std::string, std::less<>>{"com.trusted.tool", "com.other.trusted", "org.example.one"});
    return [trusted](std::string_view subject, const std::optional<std::string>&) { return trusted->contains(subject); };
}

/// Writes nothing: isolates the main loop's share.
class NullActivityRepository final : public ActivityRepository {
public:
    Task<void> append(std::vector<ActivityEvent>) override { co_return; }
    Task<std::vector<ActivityEvent>> recent(std::int64_t, ActivityFilter) override { co_return {}; }
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t, std::int64_t) override { co_return {}; }
    Task<std::int64_t> count(ActivityFilter) override { co_return 0; }
    Task<std::int64_t> prune(Date) override { co_return 0; }
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t) override { co_return 0; }
    Task<std::int64_t> pruneKeepingNewest(std::int64_t) override { co_return 0; }
    Task<std::int64_t> remove(std::string) override { co_return 0; }
};

/// Counts the appends that reached the table.
class CountingActivityRepository final : public ActivityRepository {
public:
    explicit CountingActivityRepository(std::shared_ptr<ActivityRepository> inner) : inner_(std::move(inner)) {}
    int appended = 0;

    Task<void> append(std::vector<ActivityEvent> events) override {
        co_await inner_->append(std::move(events));
        ++appended;
    }
    Task<std::vector<ActivityEvent>> recent(std::int64_t limit, ActivityFilter filter) override {
        co_return co_await inner_->recent(limit, std::move(filter));
    }
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t perBucket, std::int64_t limit) override {
        co_return co_await inner_->recentPerBucket(perBucket, limit);
    }
    Task<std::int64_t> count(ActivityFilter filter) override { co_return co_await inner_->count(std::move(filter)); }
    Task<std::int64_t> prune(Date olderThan) override { co_return co_await inner_->prune(olderThan); }
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t n) override {
        co_return co_await inner_->pruneKeepingNewestPerBucket(n);
    }
    Task<std::int64_t> pruneKeepingNewest(std::int64_t n) override { co_return co_await inner_->pruneKeepingNewest(n); }
    Task<std::int64_t> remove(std::string subject) override { co_return co_await inner_->remove(std::move(subject)); }

private:
    std::shared_ptr<ActivityRepository> inner_;
};

// The receiving thread's share: one 2000-event payload decoded.
void BM_ActivityBatchDecode(benchmark::State& state) {
    const std::string data = xpc::encodePayload(batch(0));
    for (auto _ : state) {
        ActivityBatch decoded = xpc::decodePayload<ActivityBatch>(data);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["payloadKB"] = static_cast<double>(data.size()) / 1024.0;
}
BENCHMARK(BM_ActivityBatchDecode)->Unit(benchmark::kMillisecond);

// The main loop's share with the window full: filter, fold, count, callback, queue the write (the
// write itself goes to a repository that does nothing). The feed refresh is not part of it: it runs
// at most once a second and is measured below.
void BM_ActivityBatchOnMain(benchmark::State& state) {
    ManualExecutor main;
    SystemClock clock;
    auto store = std::make_unique<ActivityStore>(std::make_shared<NullActivityRepository>(), 3600s, main, clock);
    store->excludesSubject = trustedCheck();
    std::size_t told = 0;
    store->onBatch = [&told](const std::vector<ActivityEvent>& events, std::int64_t) { told += events.size(); };
    std::int64_t next = 0;
    for (int i = 0; i < 12; ++i, next += batchSize) store->ingest(batch(next));  // fill the window
    main.runUntilIdle();
    for (auto _ : state) {
        state.PauseTiming();
        ActivityBatch b = batch(next);
        next += batchSize;
        state.ResumeTiming();
        // Moved in, as the hand-off from the receiving thread does: a copy here (and freeing it)
        // would be the benchmark's own work, not the main loop's.
        store->ingest(std::move(b));
        main.runUntilIdle();
    }
    benchmark::DoNotOptimize(told);
    store.reset();
    main.runUntilIdle();
}
BENCHMARK(BM_ActivityBatchOnMain)->Unit(benchmark::kMillisecond);

// From the main loop's hand-off to the rows in the database file (write-ahead journal): the chain
// link and the repository's append of the kept events in one transaction.
void BM_ActivityBatchPersist(benchmark::State& state) {
    bench::FileStack file;
    RunLoopExecutor main;
    SystemClock clock;
    auto repository = std::make_shared<CountingActivityRepository>(file.stack.activity);
    auto store = std::make_unique<ActivityStore>(repository, 3600s, main, clock);
    store->excludesSubject = trustedCheck();
    std::int64_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const ActivityBatch b = batch(next);
        next += batchSize;
        const int target = repository->appended + 1;
        state.ResumeTiming();
        store->ingest(b);
        if (!main.runUntil([&] { return repository->appended == target; }, 60s)) throw std::runtime_error("write timed out");
    }
    store.reset();
    main.runUntil([] { return false; }, 10ms);
}
BENCHMARK(BM_ActivityBatchPersist)->Unit(benchmark::kMillisecond);

// The whole path as the receiver drives it: the payload decoded on the calling thread, handed to the
// main loop, taken in and written to the database file.
void BM_ActivityBatchEndToEnd(benchmark::State& state) {
    bench::FileStack file;
    RunLoopExecutor main;
    SystemClock clock;
    auto repository = std::make_shared<CountingActivityRepository>(file.stack.activity);
    auto store = std::make_unique<ActivityStore>(repository, 3600s, main, clock);
    store->excludesSubject = trustedCheck();
    std::int64_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string data = xpc::encodePayload(batch(next));
        next += batchSize;
        const int target = repository->appended + 1;
        state.ResumeTiming();
        store->ingest(std::string_view(data));
        if (!main.runUntil([&] { return repository->appended == target; }, 60s)) throw std::runtime_error("write timed out");
    }
    store.reset();
    main.runUntil([] { return false; }, 10ms);
}
BENCHMARK(BM_ActivityBatchEndToEnd)->Unit(benchmark::kMillisecond);

// The feed's refresh over a full window (about 20 000 events), with and without a search: runs at
// most once a second while batches arrive, and at once on a change of filter or search.
void BM_ActivityFeedRefresh(benchmark::State& state) {
    ManualExecutor main;
    SystemClock clock;
    auto store = std::make_unique<ActivityStore>(std::make_shared<NullActivityRepository>(), 3600s, main, clock);
    store->displayName = [](const ActivityEvent& e) -> std::optional<std::string> { return e.subjectIdentifier() + " App"; };
    std::int64_t next = 0;
    for (int i = 0; i < 12; ++i, next += batchSize) store->ingest(batch(next));
    main.runUntilIdle();
    if (state.range(0) == 1) store->setSearchText("busy host1");
    main.runUntilIdle();
    for (auto _ : state) {
        store->setFilter(ActivityFilter::all());  // every write refreshes at once
        main.runUntilIdle();
    }
    state.counters["groups"] = static_cast<double>(store->groups().size());
    state.counters["events"] = static_cast<double>(store->summary().total);
    store.reset();
    main.runUntilIdle();
}
BENCHMARK(BM_ActivityFeedRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
