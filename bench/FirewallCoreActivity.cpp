// The activity window takes every event the extensions report, and the feed regroups it: watch the
// cost per inserted event (folding scans included) and of grouping a full feed.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FirewallCore/Activity/ActivityAggregator.h"
#include "FirewallCore/Activity/ActivityWindow.h"

namespace {

using harrowmet::ActivityAggregator;
using harrowmet::ActivityEvent;
using harrowmet::ActivityWindow;
using harrowmet::Date;
using harrowmet::FileOperationSet;
using harrowmet::NetworkDirection;
using harrowmet::PolicySource;

// A mixed stream: 300 applications; a third allowed plain reads of 40 files (which fold), the rest
// connections and blocked or asked accesses, one event every 50 ms.
std::vector<ActivityEvent> stream(std::size_t n) {
    // Since 300 divides by 3, an application's number fixes its kind of event for the whole
    // stream: app0 only reads, app1 only connects, app2 only touches the private files. Changing
    // either modulus changes that mix.
    std::vector<ActivityEvent> events;
    events.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string subject = "com.example.app" + std::to_string(i % 300);
        // Times rise strictly with i, so the stream is oldest first; 100,000 events span about 83
        // minutes.
        const Date t = Date::fromSecondsSince1970(1'700'000'000.0 + 0.05 * static_cast<double>(i));
        const std::string exe = "/Applications/App" + std::to_string(i % 300) + ".app/Contents/MacOS/App";
        switch (i % 3) {
            case 0:
                // An application comes round every 300 events, and 300 mod 40 is 20, so each one
                // alternates between just two files: app0 reads file0 at i = 0, file20 at i = 300
                // and file0 again at i = 600, 30 seconds after the first. The empty vector is
                // spelled out because emplace_back cannot deduce a type from bare braces.
                events.emplace_back(t, ActivityEvent::Kind::fileAccess, subject, "TEAM", std::nullopt,
                                    "/Users/me/Documents/file" + std::to_string(i % 40) + ".txt", std::nullopt,
                                    FileOperationSet::read, ActivityEvent::Outcome::allowed, PolicySource::app,
                                    std::nullopt, 1, false, exe, std::nullopt, std::vector<std::string>{});
                break;
            case 1:
                // 997 shares no factor with 300, so an application meets a new host on each of its
                // turns until 997 turns have passed; 100,000 events give it at most 334.
                events.emplace_back(t, ActivityEvent::Kind::network, subject, "TEAM", std::nullopt,
                                    "host" + std::to_string(i % 997) + ".example.com", std::uint16_t{443}, std::nullopt,
                                    ActivityEvent::Outcome::allowed, PolicySource::global, NetworkDirection::outbound, 1,
                                    false, exe, std::nullopt, std::vector<std::string>{});
                break;
            default:
                // The parity of i is fixed per application too, as 300 is even: app2 is always
                // asked, app5 always blocked. Each walks through all 13 paths, since 300 mod 13 is
                // 1.
                events.emplace_back(t, ActivityEvent::Kind::fileAccess, subject, "TEAM", std::nullopt,
                                    "/Users/me/Private/secret" + std::to_string(i % 13), std::nullopt,
                                    FileOperationSet::modify,
                                    i % 2 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::asked,
                                    PolicySource::forced, std::nullopt, 1, false, exe, std::nullopt,
                                    std::vector<std::string>{"/bin/zsh", exe});
        }
    }
    return events;
}

void BM_ActivityWindowInsert100k(benchmark::State& state) {
    // Built before the timed loop, so the string formatting in stream() is not measured.
    const auto events = stream(100'000);
    std::int64_t held = 0;
    for (auto _ : state) {
        // A fresh window per iteration keeps one run's events from filling the next; its
        // construction and destruction therefore count in the time.
        ActivityWindow window(256, 20'000);
        for (const auto& e : events) window.insert(e);
        held = window.count();
        benchmark::DoNotOptimize(held);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["held"] = static_cast<double>(held);
    // An inverted rate is time divided by events, in seconds: 50 ms for 100,000 events gives 5e-7,
    // which the console shows as 500n.
    state.counters["perEvent_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActivityWindowInsert100k)->Unit(benchmark::kMillisecond);

// Every insert into a bucket that is already full of distinct foldable reads scans it to the end.
void BM_ActivityWindowInsertWorstFoldScan(benchmark::State& state) {
    // One application and one outcome throughout, but a different path per event, so no read
    // repeats an earlier one. At 1 ms apart, all of them lie within 100 seconds.
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 100'000; ++i)
        events.emplace_back(Date::fromSecondsSince1970(1'700'000'000.0 + i * 0.001), ActivityEvent::Kind::fileAccess,
                            "com.example.app", std::nullopt, std::nullopt, "/Users/me/f" + std::to_string(i),
                            std::nullopt, FileOperationSet::read, ActivityEvent::Outcome::allowed, PolicySource::app,
                            std::nullopt, 1, false, std::string("/usr/bin/cat"), std::nullopt,
                            std::vector<std::string>{});
    for (auto _ : state) {
        ActivityWindow window(256, 20'000);
        for (const auto& e : events) window.insert(e);
        benchmark::DoNotOptimize(window.count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["perEvent_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActivityWindowInsertWorstFoldScan)->Unit(benchmark::kMillisecond);

void BM_ActivityGroup10k(benchmark::State& state) {
    auto events = stream(10'000);
    // stream() yields oldest first, so the order is turned once here, outside the timing.
    std::reverse(events.begin(), events.end());  // the feed passes them newest first
    const ActivityAggregator::Options options{std::numeric_limits<double>::infinity(), 50};
    std::size_t groups = 0;
    for (auto _ : state) {
        const auto result = ActivityAggregator::groups(events, options);
        // The size is copied out because the result dies at the end of each iteration; the counter
        // reports the last one.
        groups = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_ActivityGroup10k)->Unit(benchmark::kMillisecond);

}  // namespace
