// The policy editors on a large application: opening the network editor on 1000 rules up to its
// first paint, and one click (a mode row) until the editor shows the stored change. The database
// write and the snapshot's publication follow the refresh and are not part of the click's time.
#include <QApplication>
#include <QPixmap>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/Files/FilePolicyEditorView.h"
#include "Features/Applications/Network/NetworkPolicyEditorView.h"
#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "MainLoopBenchSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Storage/StorageStack.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

// Times the policy editors against an in-memory database and a store that holds one application
// with 1000 network rules and 1000 folder rules. World wires the store, its main-loop executor and
// the context the views read. Opening builds a new view in each iteration, while the click
// benchmark keeps one view and drives it with mouse events. Two loops have to turn for an edit to
// show: the store's work runs on World's executor and the widgets' work in Qt's event processing,
// and pumpUntil runs them in that order. application() has to be called before a widget is built.
class NoPublications final : public SnapshotDistributor {
public:
    // Finishes without waiting on a receiver, so publication adds no delivery time to the store's
    // work.
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

// The same value keys the catalog entry and the scopes the views are opened with. If the two
// differed, an editor would not open on the heavy policy.
const AppIdentity heavy("org.example.Heavy", std::string("TEAM1"), std::string("org.example.Heavy"));

/// One application with 500 allowed and 500 blocked hosts and 1000 folder rules.
PolicyCatalog heavyCatalog() {
    std::vector<NetworkRule> allow, block;
    std::vector<FileRule> folders;
    // Each pass adds one rule to both lists, so 500 passes give 1000 rules. Pass 7 makes
    // allow7.example and block7.example, so no two rules share a host. The generated names must
    // stay valid domain names, because the parse result is dereferenced directly.
    for (int i = 0; i < 500; ++i) {
        allow.emplace_back(Uuid::random(), HostMatcher::domain(*DomainName::parse("allow" + std::to_string(i) + ".example"), true),
                           PortMatcher::single(443), NetworkProtocol::tcp, NetworkDirection::outbound);
        block.emplace_back(Uuid::random(), HostMatcher::domain(*DomainName::parse("block" + std::to_string(i) + ".example"), false),
                           PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
    }
    for (int i = 0; i < 1000; ++i)
        folders.emplace_back(Uuid::random(), FilePath("/srv/data/folder" + std::to_string(i)), true, FileAccessGrant::readOnly);
    PolicyCatalog catalog(GlobalPolicy::productDefault(FileAccessTemplates(FilePath("/home/alice"))), {}, ForcedPolicy::none(), {});
    // The stored mode starts as askOnNewAddress. The click benchmark relies on this: its first
    // click picks allowListOnly, which is a real change.
    catalog.apps.insert_or_assign(heavy, AppPolicy(heavy, AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::askOnNewAddress, allow, block, true, true)),
                                                   AppFilePolicy::own(OwnFilePolicy(std::nullopt, folders, true)),
                                                   AppChildProcessPolicy::followGlobal()));
    return catalog;
}

// The context holds raw pointers to the store and the executor, so a World must outlive the views
// built from it. The benchmarks declare the view after the World, which destroys the view first.
struct World {
    RunLoopExecutor main;
    SystemClock clock;
    StorageStack storage;
    std::unique_ptr<PolicyStore> store;
    PolicyEditorContext context;

    World() {
        const PolicyCatalog catalog = heavyCatalog();
        storage = runOnMainLoop(main, StorageStack::inMemory(Date::now));
        // The catalog is written before the store is created from the same value, so database and
        // memory start out equal.
        runOnMainLoop(main, storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/alice"))),
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<NoPublications>(), 0, nullptr, main, clock);
        context.store = store.get();
        context.main = &main;
        context.now = [] { return Date::now(); };
        // A fixed count stands in for a registry, which these benchmarks do not build.
        context.registeredAppCount = [] { return std::size_t{300}; };
        context.homeDirectory = "/home/alice";
    }
    ~World() {
        // The store goes first, then the loop turns for the full 50 ms, since the predicate is
        // never true. Jobs still queued can run while the executor, clock and storage exist.
        store.reset();
        main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    /// Runs the main loop until `storeDone`, then the window's events until `viewDone` (bounded).
    void pumpUntil(const std::function<bool()>& storeDone, const std::function<bool()>& viewDone) {
        // The store's change comes first because the view refreshes from it. Each of the two waits
        // has its own limit of 30 seconds, so a stuck edit ends in an exception, not a hang.
        if (!main.runUntil(storeDone, std::chrono::seconds(30))) throw std::runtime_error("edit did not run");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The condition is tested before events are processed, so a view that is already up to
        // date costs no extra pass.
        while (!viewDone()) {
            QApplication::processEvents();
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("editor did not refresh");
        }
    }
};

QApplication& application() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so all three
    // are static and not locals that end with the call.
    static int argc = 1;
    static char name[] = "EditorsBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Built on the first call only, and after the platform variable is set, because Qt chooses its
    // platform plugin during construction. The variable is set without overwriting, so a value
    // from the caller's environment wins.
    static QApplication app(argc, argv);
    // A static initialiser makes the installation happen once, however many benchmarks call this
    // function.
    static const bool installed = QtLocalizer::install(QLocale(QLocale::English));
    static_cast<void>(installed);
    return app;
}

// The World is built outside the timed loop. An iteration covers the view's construction, layout,
// drawing and destruction, as the view ends with the loop body.
template <class View>
void openToFirstPaint(benchmark::State& state, PolicyEditorScope scope) {
    application();
    World w;
    for (auto _ : state) {
        View view(w.context, scope);
        // A fixed size keeps the laid out and painted area the same from run to run.
        view.resize(760, 1000);
        view.show();
        // The first paint: everything laid out and drawn once.
        const QPixmap painted = view.grab();
        benchmark::DoNotOptimize(painted.width());
    }
}

void BM_OpenNetworkEditorOn1000Rules(benchmark::State& state) {
    openToFirstPaint<NetworkPolicyEditorView>(state, PolicyEditorScope::app(heavy));
}
BENCHMARK(BM_OpenNetworkEditorOn1000Rules)->Unit(benchmark::kMillisecond);

void BM_OpenFileEditorOn1000Rules(benchmark::State& state) {
    openToFirstPaint<FilePolicyEditorView>(state, PolicyEditorScope::app(heavy));
}
BENCHMARK(BM_OpenFileEditorOn1000Rules)->Unit(benchmark::kMillisecond);

// One view lives through all iterations, so the time is that of a refresh and not of building an
// editor.
void BM_ModeClickToRefreshedEditor(benchmark::State& state) {
    application();
    World w;
    NetworkPolicyEditorView view(w.context, PolicyEditorScope::app(heavy));
    view.resize(760, 1000);
    view.show();
    // Handles the events of showing the window now, so they do not fall into the first click's
    // time.
    QApplication::processEvents();
    const NetworkMode modes[] = {NetworkMode::allowListOnly, NetworkMode::askOnNewAddress};
    int turn = 0;
    int changes = 0;
    Subscription observed = w.store->observeCatalog([&](const PolicyCatalog&) { ++changes; });
    for (auto _ : state) {
        // Turns 0, 1, 2 give allowListOnly, askOnNewAddress, allowListOnly. Each click thus asks
        // for the mode that is not set; clicking the current one could leave the count unchanged
        // and the wait below would time out.
        const NetworkMode mode = modes[turn++ % 2];
        // Read before the click, because a change reported while the click is being delivered
        // would otherwise be counted as old and waited for in vain.
        const int before = changes;
        QTest::mouseClick(view.modeRow(mode), Qt::LeftButton);
        w.pumpUntil([&] { return changes > before; }, [&] { return view.modeRow(mode)->isChecked(); });
        state.PauseTiming();
        // The write and the recompilation behind it finish before the next click.
        w.main.runUntil([] { return false; }, std::chrono::milliseconds(20));
        // Lets the view handle what the drain above caused, so that it is not charged to the next
        // click.
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModeClickToRefreshedEditor)->Unit(benchmark::kMillisecond);

}  // namespace
