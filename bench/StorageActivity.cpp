// The application appends each batch the extensions send (up to 2000 events) in one transaction and
// reads the feed back from a table that holds up to 50 000 rows: the newest rows overall, and the
// newest 256 of every bucket (subject, kind, allowed or not) with at most 20 000 in all.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "StorageBenchSupport.h"
#include "Storage/Repositories/SQLiteActivityRepository.h"

namespace {

using namespace harrowmet;
using bench::FileStack;
using bench::run;

constexpr double start = 1'700'000'000;

/// Event i of a plausible mix: connections, file accesses (a quarter of them plain reads that fold)
/// and launches; 60% of the rows from five busy applications, the rest from 200 quiet ones, so that
/// busy buckets exceed 256 rows.
ActivityEvent event(std::int64_t i) {
    const bool busy = i % 5 < 3;
    const std::string subject = busy ? "com.busy.app" + std::to_string(i % 5) : "com.vendor" + std::to_string(i % 200) + ".app";
    const auto kind = static_cast<ActivityEvent::Kind>(i % 3);
    const auto outcome = i % 7 == 0 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed;
    const double time = start + static_cast<double>(i) * 0.5;
    switch (kind) {
        case ActivityEvent::Kind::network:
            return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, "TEAM123456", std::nullopt,
                                 "host" + std::to_string(i % 301) + ".example.com", 443, std::nullopt, outcome,
                                 PolicySource::global, NetworkDirection::outbound, 1, false,
                                 "/opt/" + subject + "/bin/main", std::nullopt, {});
        case ActivityEvent::Kind::fileAccess:
            return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, "TEAM123456", std::nullopt,
                                 "/home/user/Documents/file" + std::to_string(i % 997) + ".txt", std::nullopt,
                                 i % 4 == 0 ? FileOperationSet::read : FileOperationSet::read | FileOperationSet::modify,
                                 outcome, PolicySource::app, std::nullopt, 1, false, "/opt/" + subject + "/bin/helper",
                                 "/opt/" + subject, {"/opt/" + subject + "/bin/helper", "/opt/" + subject + "/bin/main"});
        case ActivityEvent::Kind::processLaunch:
            break;
    }
    return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, std::nullopt, std::nullopt, "/usr/bin/git",
                         std::nullopt, std::nullopt, outcome, PolicySource::global, std::nullopt, 1, false,
                         "/usr/bin/git", std::nullopt, {});
}

std::vector<ActivityEvent> events(std::int64_t from, std::int64_t count) {
    std::vector<ActivityEvent> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = from; i < from + count; ++i) out.push_back(event(i));
    return out;
}

/// A store whose activity table holds `rows` rows.
struct FilledStore {
    FileStack store;
    explicit FilledStore(std::int64_t rows) {
        // Seeded without folding so that the table has exactly that many rows.
        run(store.stack.database->transaction([rows](SQLiteConnection& c) {
            for (std::int64_t i = 0; i < rows; ++i)
                c.run("INSERT INTO activity_events (timestamp, kind, subject_id, subject_team, governing_id, target, "
                      "port, operations, outcome, source, direction, occurrences, is_system, executable, "
                      "origin_bundle, chain_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      SQLiteActivityRepository::rowValues(event(i)));
        }));
    }
};

// A batch of 2000 events in one transaction: all different (Arg 0), or plain reads of 40 files by
// one program that fold into 40 rows (Arg 1).
void BM_ActivityAppend2000(benchmark::State& state) {
    FileStack store;
    std::int64_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ActivityEvent> batch;
        if (state.range(0) == 0) {
            batch = events(next, 2000);
        } else {
            for (std::int64_t i = 0; i < 2000; ++i)
                batch.emplace_back(Date::fromSecondsSince1970(start + static_cast<double>(next + i) * 0.01),
                                   ActivityEvent::Kind::fileAccess, "com.example.indexer", "TEAM123456", std::nullopt,
                                   "/home/user/Documents/file" + std::to_string(i % 40) + ".txt", std::nullopt,
                                   FileOperationSet::read, ActivityEvent::Outcome::allowed, PolicySource::app,
                                   std::nullopt, 1, false, "/opt/indexer/bin/indexer", std::nullopt,
                                   std::vector<std::string>{"/opt/indexer/bin/indexer"});
        }
        next += 2000;
        // Keep the table near its usual size.
        if (next % 50'000 == 0) run(store.stack.database->run("DELETE FROM activity_events", {}));
        state.ResumeTiming();
        run(store.stack.activity->append(std::move(batch)));
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ActivityAppend2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ActivityRecent(benchmark::State& state) {
    FilledStore filled(50'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(run(filled.store.stack.activity->recent(state.range(0), ActivityFilter::all())));
}
BENCHMARK(BM_ActivityRecent)->Arg(200)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_ActivityRecentOfOneSubject(benchmark::State& state) {
    FilledStore filled(50'000);
    const ActivityFilter filter{std::nullopt, std::nullopt, "com.busy.app1"};
    for (auto _ : state) benchmark::DoNotOptimize(run(filled.store.stack.activity->recent(500, filter)));
}
BENCHMARK(BM_ActivityRecentOfOneSubject)->Unit(benchmark::kMillisecond);

// As the feed loads: 256 per bucket, at most 20 000 rows.
void BM_ActivityRecentPerBucket(benchmark::State& state) {
    FilledStore filled(50'000);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto result = run(filled.store.stack.activity->recentPerBucket(state.range(0), 20'000));
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ActivityRecentPerBucket)->Arg(256)->Arg(20)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same read as one statement ranking inside SQLite with a window function, for comparison.
void BM_ActivityRecentPerBucketOneStatement(benchmark::State& state) {
    FilledStore filled(50'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(run(filled.store.stack.database->query(
            "SELECT * FROM (\n"
            "    SELECT *, ROW_NUMBER() OVER (\n"
            "        PARTITION BY subject_id, kind, (outcome = 'allowed') ORDER BY id DESC\n"
            "    ) AS position FROM activity_events\n"
            ") WHERE position <= ? ORDER BY timestamp DESC, id DESC LIMIT ?",
            {state.range(0), 20'000}, SQLiteActivityRepository::eventFrom)));
}
BENCHMARK(BM_ActivityRecentPerBucketOneStatement)->Arg(256)->Unit(benchmark::kMillisecond);

// The retention pass: rows beyond the newest 256 of every bucket go, and their pages with them.
void BM_ActivityPruneKeepingNewestPerBucket(benchmark::State& state) {
    std::unique_ptr<FilledStore> filled;
    for (auto _ : state) {
        state.PauseTiming();
        filled.reset();
        filled = std::make_unique<FilledStore>(50'000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(run(filled->store.stack.activity->pruneKeepingNewestPerBucket(256)));
    }
}
BENCHMARK(BM_ActivityPruneKeepingNewestPerBucket)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
