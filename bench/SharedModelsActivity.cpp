// Every decision of both services passes through their activity batcher; a full batch of 2000
// events is encoded for each send to the application.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Activity/ActivityBatcher.h"

namespace {

using namespace harrowmet;

/// Distinct observations, connections and file reads in turn, with a lineage of three programs.
std::vector<ActivityEvent> distinctEvents(int n) {
    std::vector<ActivityEvent> events;
    events.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double time = 1'800'000'000 + i * 0.001;
        const std::vector<std::string> chain{"/usr/bin/app" + std::to_string(i % 50), "/usr/bin/bash", "/usr/lib/systemd/systemd"};
        if (i % 2 == 0) {
            events.emplace_back(Date::fromSecondsSince1970(time), ActivityEvent::Kind::network,
                                "com.vendor" + std::to_string(i % 50) + ".app", std::string("TEAM123456"),
                                std::string("com.vendor" + std::to_string(i % 50) + ".app"),
                                "host" + std::to_string(i) + ".example.com", std::uint16_t{443}, std::nullopt,
                                ActivityEvent::Outcome::allowed, PolicySource::app, NetworkDirection::outbound, 1, false,
                                chain[0], std::string("/opt/vendor/App.app"), chain);
        } else {
            events.emplace_back(Date::fromSecondsSince1970(time), ActivityEvent::Kind::fileAccess,
                                "com.vendor" + std::to_string(i % 50) + ".app", std::string("TEAM123456"), std::nullopt,
                                "/home/alice/Documents/report-" + std::to_string(i) + ".txt", std::nullopt,
                                FileOperationSet::read, ActivityEvent::Outcome::blocked, PolicySource::global,
                                std::nullopt, 1, false, chain[0], std::nullopt, chain);
        }
    }
    return events;
}

// A full batcher taking distinct events: each is compared with the last 32, then the oldest is
// dropped for it (the most work an add does). The event's copy is part of the cost.
void BM_BatcherAddDistinct(benchmark::State& state) {
    const std::vector<ActivityEvent> events = distinctEvents(4096);
    ActivityBatcher batcher(2000, 0.5);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(batcher.add(events[i]));
        i = (i + 1) % events.size();
    }
}
BENCHMARK(BM_BatcherAddDistinct);

// A repeat of the newest buffered event: folded at the first comparison.
void BM_BatcherAddRepeat(benchmark::State& state) {
    const std::vector<ActivityEvent> events = distinctEvents(2000);
    ActivityBatcher batcher(2000, 0.5);
    for (const auto& e : events) batcher.add(e);
    for (auto _ : state) benchmark::DoNotOptimize(batcher.add(events.back()));
}
BENCHMARK(BM_BatcherAddRepeat);

// 2000 events into an empty batcher and drained, as one batch's life.
void BM_Batcher2000EventsAndDrain(benchmark::State& state) {
    const std::vector<ActivityEvent> events = distinctEvents(2000);
    ActivityBatcher batcher(2000, 0.5);
    for (auto _ : state) {
        for (const auto& e : events) batcher.add(e);
        benchmark::DoNotOptimize(batcher.drain());
    }
    state.counters["perAdd"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Batcher2000EventsAndDrain)->Unit(benchmark::kMillisecond);

void BM_EncodeBatch2000(benchmark::State& state) {
    const ActivityBatch batch{distinctEvents(2000), 3};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = JsonCodec<ActivityBatch>::encodeText(batch, JsonChannel::xpc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatch2000)->Unit(benchmark::kMillisecond);

// The application's side of the same send.
void BM_DecodeBatch2000(benchmark::State& state) {
    const std::string text = JsonCodec<ActivityBatch>::encodeText({distinctEvents(2000), 3}, JsonChannel::xpc);
    for (auto _ : state) benchmark::DoNotOptimize(JsonCodec<ActivityBatch>::decodeText(text, JsonChannel::xpc));
}
BENCHMARK(BM_DecodeBatch2000)->Unit(benchmark::kMillisecond);

}  // namespace
