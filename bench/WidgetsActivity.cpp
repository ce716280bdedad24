// The activity screens on the main thread, offscreen.
//
// Targets: the feed regrouping a full window of 20 000 events — the store's grouping, the page's rows
// and the list's in-place update — under 8 ms; an ask reaching the application shown on the panel
// (queued, presenter, model, panel shown and drawn) within 50 ms.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Activity/ActivityFeedModel.h"
#include "Features/Activity/AskPromptPresenter.h"
#include "Features/Activity/QtActivityListModel.h"
#include "Features/Activity/QtAskPanelHost.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"

namespace {

using namespace harrowmet;
using namespace std::chrono_literals;

constexpr double start = 1'765'900'000;

/// Event i: five busy applications and 300 quiet ones, connections, files and launches; every 7th
/// blocked.
ActivityEvent event(std::int64_t i) {
    // Three in five events go to a busy application, the rest are spread over the quiet ones: i =
    // 6 belongs to com.busy.app1, i = 8 to com.vendor8.app.
    const bool busy = i % 5 < 3;
    const std::string subject = busy ? "com.busy.app" + std::to_string(i % 5) : "com.vendor" + std::to_string(i % 300) + ".app";
    // Relies on the enumerators having the values 0 to 2. As 300 is a multiple of 3, a quiet
    // application keeps one kind throughout, while the busy ones get all three.
    const auto kind = static_cast<ActivityEvent::Kind>(i % 3);
    const auto outcome = i % 7 == 0 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed;
    // Events are 10 ms apart, so 20 000 of them span about 200 seconds, in rising order of i.
    const double time = start + static_cast<double>(i) * 0.01;
    const bool network = kind == ActivityEvent::Kind::network;
    // Port and direction are set for connections only; the other kinds carry a path and leave both
    // empty.
    return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, std::nullopt, std::nullopt,
                         network ? "host" + std::to_string(i % 3001) + ".example.com"
                                 : "/home/user/Documents/file" + std::to_string(i % 997) + ".txt",
                         network ? std::optional<std::uint16_t>(443) : std::nullopt, std::nullopt, outcome,
                         PolicySource::global, network ? std::optional<NetworkDirection>(NetworkDirection::outbound) : std::nullopt,
                         1, false, "/opt/" + subject + "/bin/main", std::nullopt, {});
}

// Discards what is appended and answers reads with nothing, so the store's window holds just what
// the benchmark ingests and no disk time enters the measurement.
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

// Accepts every write without keeping it. The policy store receives its catalog through its
// constructor instead.
class NullPolicyRepository final : public PolicyRepository {
public:
    // Has no co_return and so is not a coroutine: the exception leaves the call itself, not a
    // later co_await. A benchmark that starts to read the catalog here fails loudly.
    Task<PolicyCatalog> loadCatalog() override { throw std::runtime_error("not read"); }
    Task<void> saveGlobalPolicy(GlobalPolicy) override { co_return; }
    Task<void> saveAppPolicy(AppPolicy) override { co_return; }
    Task<void> deleteAppPolicy(AppIdentity) override { co_return; }
    Task<void> saveForcedPolicy(ForcedPolicy, std::optional<AppIdentity>) override { co_return; }
    Task<void> replaceCatalog(PolicyCatalog) override { co_return; }
    Task<void> migrateAppPolicy(AppIdentity, AppIdentity) override { co_return; }
};

// Swallows published snapshots and reports none as the latest, which leaves distribution out of
// the timing.
class NullDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

// One regrouping of the feed over a full window, as a change of filter starts it: the store groups,
// the page rebuilds its rows, the list updates in place. Alternates two filters so each round regroups.
void BM_FeedRegroupFullWindow(benchmark::State& state) {
    ManualExecutor main;
    VirtualClock clock;
    ActivityStore store(std::make_shared<NullActivityRepository>(), 1s, main, clock);
    // Feeds the window in batches of 2000, ten for a capacity of 20 000. The inner loop writes
    // full batches, so a capacity that is no multiple of 2000 would be overshot.
    for (std::int64_t i = 0; i < ActivityStore::windowCapacity; i += 2000) {
        std::vector<ActivityEvent> events;
        for (std::int64_t j = i; j < i + 2000; ++j) events.push_back(event(j));
        store.ingest(ActivityBatch{std::move(events), 0});
        // Queued work runs only when the executor is driven, so each batch is worked off before
        // the next arrives.
        main.runUntilIdle();
    }
    // Moves virtual time on by the same second the store was constructed with, so that work
    // waiting for this interval falls due before the feed is built and not inside a timed round.
    clock.advance(1s, main);
    ActivityFeedModel feed(store, nullptr, nullptr, nullptr, nullptr, main, clock);
    QtActivityListModel rows;
    // The first fill happens here, so that the timed rounds measure updates of a list that already
    // has rows.
    rows.setRows(feed.rows());
    bool blocked = false;
    for (auto _ : state) {
        blocked = !blocked;
        // The first round selects blocked, the second all. Only every 7th event is blocked, about
        // 2858 of 20 000, so the reported time is the mean of a small and a large regrouping.
        feed.select(blocked ? FilterChip::blocked : FilterChip::all);
        rows.setRows(feed.rows());
        benchmark::DoNotOptimize(rows.rowCount());
    }
    // Counts the groups under the filter selected last, so the figure depends on whether the
    // number of rounds was odd or even.
    state.counters["groups"] = static_cast<double>(feed.rows().size());
}
BENCHMARK(BM_FeedRegroupFullWindow)->Unit(benchmark::kMillisecond);

// Owns the request by value, so it stays alive in the coroutine while the ask waits for its
// answer. The centre is only referenced and must outlive the task. The verdict is dropped.
Task<void> ask(AskCenter& center, AskRequest request) { (void)co_await center.handle(std::move(request)); }
Task<EnforcementSettings> settings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

// An ask from its arrival at the ask centre to the panel shown with it drawn; between rounds the ask
// is answered and the panel hides again.
void BM_AskToPanel(benchmark::State& state) {
    ManualExecutor main;
    VirtualClock clock;
    PolicyCatalog catalog(GlobalPolicy::productDefault(FileAccessTemplates(FilePath("/home/user"))), {}, ForcedPolicy::none(), {});
    // Replaces the default mode so that connections to new addresses lead to a question; the loop
    // below needs an ask in the queue each round.
    catalog.global.network.mode = NetworkMode::askOnNewAddress;
    PolicyStore store(catalog, std::make_shared<NullPolicyRepository>(), ProtectionPresets(FileAccessTemplates(FilePath("/home/user"))),
                      PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), std::make_shared<NullDistributor>(),
                      0, nullptr, main, clock);
    AskCenter center(store, nullptr, [] { return settings(); }, main, clock);
    // Observes the panel host without owning it: the factory below returns ownership to the
    // presenter. It stays null until the factory has run, which the loop relies on before its
    // first use of the pointer.
    QtAskPanelHost* host = nullptr;
    AskPromptPresenter presenter(center, nullptr, "/home/user", main, clock, [&](AskPromptModel& model) {
        auto made = std::make_unique<QtAskPanelHost>(model, main);
        host = made.get();
        return made;
    });
    presenter.start();
    std::int64_t n = 0;
    for (auto _ : state) {
        // A new host name each round keeps an earlier answer from applying to this ask.
        const std::string host_ = "host" + std::to_string(n++) + ".example.com";
        spawn(main, ask(center, AskRequest(std::string("com.example.app"), std::nullopt, host_, std::nullopt, 443,
                                           NetworkProtocol::tcp, NetworkDirection::outbound, AskKind::network, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
        // Returns once nothing is left to run, with the ask still unanswered and its coroutine
        // suspended.
        main.runUntilIdle();
        host->view()->refreshNow();
        QApplication::processEvents();
        // Rendering the widget into a pixmap forces it to paint, so drawing counts towards the
        // time even with no screen.
        benchmark::DoNotOptimize(host->view()->grab());
        state.PauseTiming();
        // Each round answers its ask before the next is made, so the front of the queue is this
        // round's. Running until idle then lets the waiting coroutine finish, and the next round
        // starts with an empty queue.
        spawn(main, center.resolve(center.queue().front().id, NetworkVerdict::allow, RememberScope::onlyThisTime));
        main.runUntilIdle();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AskToPanel)->Unit(benchmark::kMillisecond);

}  // namespace

// The platform must be set before QApplication is constructed, which reads it; the last argument 0
// keeps a value already in the environment. QApplication has to exist before the benchmarks create
// widgets, and it removes the options it knows from argv before the benchmark library parses the
// rest. Arguments neither of them recognises end the program with 1.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
