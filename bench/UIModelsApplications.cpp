// The applications screens' models over real services: one refresh of the list with 1000 applications
// (rows and tiles, as the page computes them once per refresh), one keystroke in its search field, and
// opening the page of an application with 20 000 events in the activity window.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/Detail/AppDetailPageModel.h"
#include "Features/Applications/List/ApplicationsPageModel.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "Storage/StorageStack.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {
namespace {

// The result goes through pointers into the waiting caller's frame. The value is stored before the
// flag is set, because the caller reads the value as soon as it sees the flag. The optional spares
// T a default constructor.
template <class T>
Task<void> capture(Task<T> task, std::optional<T>* out, bool* done) {
    out->emplace(co_await std::move(task));
    *done = true;
}
// A separate version is needed because a void task has no value and std::optional<void> cannot
// exist.
Task<void> captureVoid(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

class NoChooser final : public FileChooser {
public:
    // Drops the callback without calling it, so a choice started here never gets an answer.
    void choose(std::string, std::function<void(std::optional<std::string>)>) override {}
};

// Everything a page needs, wired over an in-memory store. The loop, clock and storage are declared
// before the services that are handed them, so they are built first and destroyed last; keep that
// order when adding members.
struct World {
    RunLoopExecutor main;
    VirtualClock clock;
    StorageStack storage;
    std::shared_ptr<AppBundleInspector> inspector =
        std::make_shared<AppBundleInspector>(AppBundleInspector::Environment{}, std::make_shared<TableIdentitySource>());
    // The services are held by pointer because they can only be built in the constructor's body,
    // once storage is open and filled.
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<ActivityStore> activity;
    FakeAlertPresenter alerts;
    NoChooser chooser;

    // Starts the task on the main loop and turns that loop on the calling thread until the flag is
    // set or two minutes pass. Tasks that post back to main can therefore make progress while the
    // caller waits.
    template <class T>
    T run(Task<T> task) {
        std::optional<T> out;
        bool done = false;
        spawn(main, capture(std::move(task), &out, &done));
        main.runUntil([&] { return done; }, std::chrono::minutes(2));
        return std::move(*out);
    }
    void runVoid(Task<void> task) {
        bool done = false;
        spawn(main, captureVoid(std::move(task), &done));
        main.runUntil([&] { return done; }, std::chrono::minutes(2));
    }

    // Stores the application records first and builds the policy catalog beside them, then creates
    // the services. The catalog goes straight to the policy store and is not written to storage.
    explicit World(int applications) {
        storage = run(StorageStack::inMemory());
        const FileAccessTemplates templates{FilePath("/home/bench")};
        PolicyCatalog catalog(GlobalPolicy::productDefault(templates), {}, ForcedPolicy::none(), {});
        ProtectionPresets presets(templates);
        for (int i = 0; i < applications; ++i) {
            // The team follows from the index, so a lookup must use the matching pair: application
            // 3 is TEAM3, application 10 is TEAM3 as well.
            const AppIdentity identity("org.example.App" + std::to_string(i), std::string("TEAM") + std::to_string(i % 7));
            run(storage.apps->upsert(identity, "Application " + std::to_string(i), "/usr/share/applications/app" + std::to_string(i) + ".desktop"));
            // Every third application gets its own policy, 334 of 1000. Odd indexes take the
            // standard preset and even ones noNetwork: 3 is standard, 6 is noNetwork.
            if (i % 3 == 0) {
                AppPolicy policy = AppPolicy::followGlobal(identity);
                catalog.apps.insert_or_assign(identity, presets.apply(i % 2 ? ProtectionPreset::standard : ProtectionPreset::noNetwork, policy));
            }
            // Locks 20 of 1000 applications (0, 50, up to 950); with ten applications only number
            // 0 is locked.
            if (i % 50 == 0) {
                ForcedPolicy lock = ForcedPolicy::none();
                lock.network.isIsolated = true;
                catalog.forcedByApp.insert_or_assign(identity, lock);
            }
        }
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        // Has to come after the loop above, so that the registry loads with all records already
        // stored.
        runVoid(registry->load());
        store = std::make_unique<PolicyStore>(catalog, storage.policies, presets,
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<InProcessSnapshotDistributor>(main), 0, nullptr, main, clock);
        activity = std::make_unique<ActivityStore>(storage.activity, std::chrono::seconds(1), main, clock);
    }
    // Takes the services down in reverse order of their creation, while the loop, clock and
    // storage they were given still exist.
    ~World() {
        activity.reset();
        store.reset();
        registry.reset();
    }
    ApplicationsServices services() {
        ApplicationsServices s{*registry, *store, main, main, inspector};
        // Passes a plain pointer without ownership, so this World must outlive each page built
        // from the result.
        s.activityStore = activity.get();
        return s;
    }
};

void ApplicationsListRefresh(benchmark::State& state) {
    World w(static_cast<int>(state.range(0)));
    // Declared after the world, so the page is destroyed before the services it uses.
    ApplicationsPageModel page(w.services(), w.alerts, w.chooser);
    page.list().setAppleSettingLoaded();
    for (auto _ : state) benchmark::DoNotOptimize(page.refresh());
    // Runs one more refresh after the loop, outside the timing, to report how many rows the list
    // had.
    state.counters["rows"] = static_cast<double>(page.refresh().rows.size());
}
BENCHMARK(ApplicationsListRefresh)->Arg(1000)->Unit(benchmark::kMillisecond);

void ApplicationsListSearchKeystroke(benchmark::State& state) {
    World w(1000);
    ApplicationsPageModel page(w.services(), w.alerts, w.chooser);
    page.list().setAppleSettingLoaded();
    // Cycled by i % 5, so each round sets a different text from the one before; after the longest
    // text the search falls back to "a". The reported time is the mean over all five.
    const std::string texts[] = {"a", "ap", "app", "appl", "application 9"};
    std::size_t i = 0;
    for (auto _ : state) {
        page.list().setSearchText(texts[i++ % 5]);
        benchmark::DoNotOptimize(page.refresh());
    }
}
BENCHMARK(ApplicationsListSearchKeystroke)->Unit(benchmark::kMillisecond);

void ApplicationDetailOpen(benchmark::State& state) {
    World w(10);
    // Index 3 fits the world's rules: 3 % 7 gives TEAM3, and 3 % 3 == 0 with an odd index gives it
    // a policy of its own with the standard preset. It carries no lock.
    const AppRecord record = *w.registry->record(AppIdentity("org.example.App3", std::string("TEAM3")));
    const std::string subject = record.identity().bundleIdentifier();
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 20000; ++i) {
        // Every fourth event is a file access: 5000 of them over 125 paths, since only multiples
        // of 4 reach i % 500. The other 15 000 are connections to 525 hosts. Events lie one second
        // apart, and two in three are blocked.
        const bool file = i % 4 == 0;
        events.emplace_back(Date::fromSecondsSince1970(1'700'000'000 + i), file ? ActivityEvent::Kind::fileAccess : ActivityEvent::Kind::network,
                            subject, std::string("TEAM3"), std::nullopt,
                            file ? "/home/bench/file" + std::to_string(i % 500) : "host" + std::to_string(i % 700) + ".example.com",
                            file ? std::nullopt : std::optional<std::uint16_t>(443), std::nullopt,
                            i % 3 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed, PolicySource::app,
                            NetworkDirection::outbound, 1, false, "/usr/bin/tool" + std::to_string(i % 40), std::nullopt,
                            std::vector<std::string>{});
    }
    w.activity->ingest(ActivityBatch{events, 0});
    // The condition never holds, so this simply turns the loop for 200 ms, giving work posted by
    // the ingest a chance to run before timing starts.
    w.main.runUntil([] { return false; }, std::chrono::milliseconds(200));
    for (auto _ : state) {
        // Built anew each round, so the time covers constructing the page, its first presentation
        // and its destruction.
        AppDetailPageModel page(record, w.services(), w.alerts, false);
        benchmark::DoNotOptimize(page.present());
    }
    // Shows how many of the ingested events the window really holds for this application.
    state.counters["events"] = static_cast<double>(w.activity->window().events(subject).size());
}
BENCHMARK(ApplicationDetailOpen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
