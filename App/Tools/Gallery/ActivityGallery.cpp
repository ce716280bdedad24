// The gallery's activity screens: the ask panel for every kind of ask, with and without a suggestion
// and with several asks queued; the activity feed empty, without search results and busy; the detail
// page of a group. The screens run over the real services on an in-memory database, on a manual main
// thread and a clock that stands still.

#include <QApplication>
#include <QDir>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Activity/ActivityDetailView.h"
#include "Features/Activity/ActivityFeedView.h"
#include "Features/Activity/AskPromptPresenter.h"
#include "Features/Activity/QtAskPanelHost.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "GallerySupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/StorageStack.h"

using namespace harrowmet;

namespace {

using gallery::save;
using namespace std::chrono_literals;

// What a finished task leaves for run(). The optional lets T be a type without a default
// constructor.
template <class T>
struct Result {
    std::optional<T> value;
    bool done = false;
};

template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<Result<T>> into) {
    // The value goes in before done is set, because run() unwraps it as soon as it sees the flag.
    into->value.emplace(co_await std::move(task));
    into->done = true;
}

Task<void> captureVoid(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// An ask ends when somebody answers it, and here nobody does; this gives the waiting task an owner
// and drops any result.
Task<void> ignoreAnswer(Task<std::optional<AskResponse>> asking) { (void)co_await std::move(asking); }

// Gives AskCenter the same settings at each call, without going to the database.
Task<EnforcementSettings> askSettings() { co_return EnforcementSettings(45, NetworkVerdict::block, true, {}, true); }

/// A private folder with one desktop entry, so the detail page can show a registered application.
struct Desktop {
    // Stays empty if no folder could be made, and the destructor then removes nothing.
    std::string root;
    Desktop() {
        // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards
        // holds the real path. The random part keeps galleries that run side by side apart.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-gallery-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
        // The folders have to exist first, because an ofstream creates a file but not the folders
        // above it.
        std::filesystem::create_directories(root + "/share/applications");
        std::filesystem::create_directories(root + "/bin");
        // Just enough to look like a program: the four ELF magic bytes and 60 zeros, 64 bytes in
        // all. The literal is split because the hex escape would otherwise take the E of ELF as
        // another digit.
        std::ofstream(root + "/bin/browser", std::ios::binary) << std::string("\x7F" "ELF", 4) << std::string(60, '\0');
        // The execute bits let the file count as a program when Exec is looked up.
        std::filesystem::permissions(root + "/bin/browser", std::filesystem::perms(0755));
        // Exec names the program without a folder; it is found through the search path that
        // environment() points at the bin folder above.
        std::ofstream(root + "/share/applications/org.example.Browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Example Browser\nExec=browser %U\n";
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    ~Desktop() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    // Points each folder below root, so the pictures do not depend on the applications installed
    // on the machine.
    AppBundleInspector::Environment environment() const {
        AppBundleInspector::Environment e;
        e.systemApplicationFolders = {root + "/share/applications"};
        e.userApplicationFolder = root + "/home/.local/share/applications";
        e.homeDirectory = root + "/home";
        e.searchPath = root + "/bin";
        // The files above belong to whoever runs the gallery, so that user is given both as the
        // user and as the owner of the system folders.
        e.userID = ::geteuid();
        e.systemOwner = ::geteuid();
        return e;
    }
};

/// Snapshots go nowhere in the gallery.
class NoDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

// The services behind the activity screens. The executor, clock, desktop folder and storage are
// declared first and so destroyed last, after everything that works on them.
struct Services {
    ManualExecutor main;
    VirtualClock clock;
    Desktop desktop;
    StorageStack storage;
    std::shared_ptr<AppBundleInspector> inspector;
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<AskCenter> center;
    std::unique_ptr<ActivityStore> activity;
    std::unique_ptr<AppDiscovery> discovery;
    std::unique_ptr<MonitoringExclusions> exclusions;
    FakeAlertPresenter alerts;

    Services() {
        // Stored dates come from the virtual clock. The callback captures this object, so a
        // Services must not move.
        storage = run(StorageStack::inMemory([this] { return clock.currentDate(); }));
        PolicyCatalog catalog = run(storage.policies->loadCatalog());
        // Network, launches and files are all set to ask, matching the three kinds of ask the
        // gallery shows. This changes the copy in memory before PolicyStore receives it.
        catalog.global.network.mode = NetworkMode::askOnNewAddress;
        catalog.global.childProcess = ChildProcessPolicy::ask;
        catalog.global.file.defaultGrant = FileAccessGrant::ask;
        store = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/al"))),
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), std::make_shared<NoDistributor>(), 0, nullptr, main, clock);
        // One inspector serves both the registry and discovery, so both see the private folder.
        inspector = std::make_shared<AppBundleInspector>(desktop.environment(), std::make_shared<TableIdentitySource>());
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        center = std::make_unique<AskCenter>(*store, registry.get(), [] { return askSettings(); }, main, clock);
        // The interval of one second is the step by which ingest() advances the clock; the two
        // have to be changed together.
        activity = std::make_unique<ActivityStore>(storage.activity, 1s, main, clock);
        discovery = std::make_unique<AppDiscovery>(*registry, *store, storage.settings, main,
                                                   AppDiscovery::defaultLocate(inspector));
        exclusions = std::make_unique<MonitoringExclusions>(storage.settings, *store, std::vector<MonitoringExclusion>{}, main);
    }
    // Takes the services down from the outside in: exclusions, discovery and the ask centre refer
    // to the store or the registry, so they go first.
    ~Services() {
        pump();
        exclusions.reset();
        discovery.reset();
        activity.reset();
        center.reset();
        // Lets work the ask centre and the activity store left in the queue run while the registry
        // and the policy store still exist.
        pump();
        registry.reset();
        store.reset();
        pump();
    }

    /// Runs main-thread work for a while: enough for the database's answers to come back.
    void pump() {
        // At least 40 ms in all, with the manual executor and Qt's events served in turn, since
        // each can post work to the other.
        for (int i = 0; i < 40; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(1ms);
            QApplication::processEvents();
        }
    }
    // Drives the main executor from plain code until the task is done, for at most 20000 rounds of
    // 200 µs, which is at least 4 seconds. The result is unwrapped without a check, so it is meant
    // for tasks that finish within that time.
    template <class T>
    T run(Task<T> task) {
        auto result = std::make_shared<Result<T>>();
        spawn(main, capture(std::move(task), result));
        for (int i = 0; i < 20000 && !result->done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
        return std::move(*result->value);
    }
    void runVoid(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, captureVoid(std::move(task), done));
        for (int i = 0; i < 20000 && !*done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
    }
    // Spawned and not passed to run(), which would wait for an answer that does not come. The pump
    // gives the ask time to reach the centre's queue; it stays there for the screens to show.
    void ask(AskRequest request) {
        spawn(main, ignoreAnswer(center->handle(std::move(request))));
        pump();
    }
    // The first pump lets the store take the batch in. The virtual clock moves only when told, so
    // work due after the store's interval needs the one-second step, and the last pump carries it
    // out.
    void ingest(std::vector<ActivityEvent> events, std::int64_t dropped = 0) {
        activity->ingest(ActivityBatch{std::move(events), dropped});
        pump();
        clock.advance(1s, main);
        pump();
    }
    // Hands out references and plain pointers into this object, so a view built from it has to be
    // destroyed before the Services. There is no assistant on these pages.
    ActivityPageServices pageServices() {
        return ActivityPageServices{.store = *activity,
                                    .registry = *registry,
                                    .policyStore = *store,
                                    .discovery = discovery.get(),
                                    .askCenter = center.get(),
                                    .exclusions = exclusions.get(),
                                    .asksChanged = nullptr,
                                    .alerts = &alerts,
                                    .mainExecutor = main,
                                    .clock = clock,
                                    .assistant = nullptr,
                                    .origins = gallery::galleryOrigins()};
    }
};

// A TCP ask with either side of the destination optional: with a domain the panel can name the
// host, without one it has the address alone.
AskRequest network(std::string bundle, std::optional<std::string> domain, std::optional<std::string> address, std::uint16_t port,
                   NetworkDirection direction) {
    return AskRequest(std::move(bundle), std::nullopt, std::move(domain), std::move(address), port, NetworkProtocol::tcp,
                      direction, AskKind::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Only the asking application and the program it starts are given; everything about a remote side
// stays empty.
AskRequest launch(std::string bundle, std::string child) {
    return AskRequest(std::move(bundle), std::nullopt, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::processLaunch, std::move(child), std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
}

// The rule is the folder that is asked about and accessed is the path inside it, as in
// "/home/al/Documents" and "/home/al/Documents/taxes/2025/return.pdf". The program doing the
// access is the same in each of these asks.
AskRequest file(std::string bundle, std::string rule, std::string accessed, std::vector<FileOperation> operations) {
    return AskRequest(std::move(bundle), std::nullopt, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::fileAccess, std::string("/usr/bin/python3"), std::move(rule), true,
                      std::move(accessed), FileOperationSet(operations));
}

/// Answers at once, as a configured assistant would after a moment.
class GalleryAssistant final : public AskAssistant {
public:
    bool offersSuggestions() const override { return true; }
    // Ignores the depth asked for and finishes without waiting, so one pump is enough to show it.
    // A request without a domain reads "this destination". The decision has to agree with the
    // recommendation in the text.
    Task<std::optional<Suggestion>> suggest(AskRequest request, Depth) override {
        co_return Suggestion{"“" + request.remoteDomain.value_or("this destination") +
                                 "” is a content delivery network that many web pages load images and scripts from. "
                                 "Ordinary browsers need it.\nRecommendation: allow.",
                             Decision::allow};
    }
};

// Takes one picture of the ask panel on services of its own, so asks left unanswered do not reach
// the next picture. withSuggestion makes the assistant available; suggest also asks it. Asking
// needs both, since the suggestion comes from that assistant.
bool panel(const QString& folder, const QString& name, const std::vector<AskRequest>& asks, bool withSuggestion,
           bool suggest) {
    Services s;
    GalleryAssistant assistant;
    // Only looks at the panel, which belongs to the presenter. It is declared before the presenter
    // because the factory below writes to it and must not outlive it.
    QtAskPanelHost* host = nullptr;
    AskPromptPresenter presenter(*s.center, s.registry.get(), "/home/al", s.main, s.clock, [&](AskPromptModel& model) {
        auto made = std::make_unique<QtAskPanelHost>(model, s.main);
        host = made.get();
        return made;
    });
    // Set before start, so the first panel already knows whether suggestions are on offer.
    if (withSuggestion) presenter.ai = &assistant;
    presenter.origins = gallery::galleryOrigins();
    presenter.start();
    for (const AskRequest& request : asks) s.ask(request);
    // The panel arms after an interval on the virtual clock, which stands still, so the time has
    // to be passed by hand before the picture.
    s.clock.advance(AskPromptModel::armingInterval, s.main);
    if (suggest) {
        presenter.model()->requestSuggestion(AskAssistant::Depth::concise);
        s.pump();
    }
    // Still null if the presenter made no panel; that counts as a failed picture.
    if (!host) return false;
    // The content is brought up to date before it is measured. The width is fixed and the height
    // follows the content, but not below 380: a hint of 300 gives 380, one of 520 stays 520.
    host->view()->refreshNow();
    host->view()->adjustSize();
    host->view()->resize(440, std::max(380, host->view()->sizeHint().height()));
    const bool ok = save(*host->view(), folder, name);
    presenter.model()->queueChanged();
    return ok;
}

// Fills in just the fields that fit the kind: port 443 and a direction for network events, read
// and modify for file access. The direction defaults to outbound but is dropped for the other
// kinds, so callers need not clear it.
ActivityEvent event(std::string subject, std::string target, ActivityEvent::Kind kind, ActivityEvent::Outcome outcome,
                    double at, std::int64_t occurrences = 1, PolicySource source = PolicySource::global,
                    std::optional<std::string> executable = std::nullopt, std::vector<std::string> chain = {},
                    std::optional<NetworkDirection> direction = NetworkDirection::outbound) {
    const bool isNetwork = kind == ActivityEvent::Kind::network;
    return ActivityEvent(Date::fromSecondsSince1970(at), kind, std::move(subject), std::nullopt, std::nullopt, std::move(target),
                         isNetwork ? std::optional<std::uint16_t>(443) : std::nullopt,
                         kind == ActivityEvent::Kind::fileAccess
                             ? std::optional<FileOperationSet>(FileOperationSet(std::vector<FileOperation>{FileOperation::read, FileOperation::modify}))
                             : std::nullopt,
                         outcome, source, isNetwork ? direction : std::nullopt, occurrences, false, std::move(executable),
                         std::nullopt, std::move(chain));
}

// A mix covering all three kinds and the outcomes allowed, blocked, asked and partly allowed. The
// browser's identifier is passed in, so its events belong to the application the registry knows.
std::vector<ActivityEvent> busyEvents(const std::string& browser) {
    using K = ActivityEvent::Kind;
    using O = ActivityEvent::Outcome;
    // A fixed start, with the events up to 17 seconds after it, so the times in the pictures do
    // not change from run to run.
    const double t = 1'765'900'000;
    return {
        event(browser, "cdn.example.net", K::network, O::allowed, t, 14, PolicySource::global, std::string("/opt/browser/browser")),
        event(browser, "fonts.example.org", K::network, O::allowed, t + 2, 3, PolicySource::global, std::string("/opt/browser/browser")),
        event(browser, "tracker.ads.example", K::network, O::blocked, t + 5, 6, PolicySource::app, std::string("/opt/browser/browser")),
        event("/usr/bin/curl", "203.0.113.7", K::network, O::asked, t + 9, 1, PolicySource::global, std::string("/usr/bin/curl")),
        event("org.example.Editor", "/home/al/Documents/report.odt", K::fileAccess, O::allowed, t + 11, 2, PolicySource::app),
        event("org.example.Editor", "/home/al/.ssh/id_ed25519", K::fileAccess, O::blocked, t + 13, 1, PolicySource::forced),
        event("org.example.Terminal", "/usr/bin/python3", K::processLaunch, O::partiallyAllowed, t + 15, 1, PolicySource::external,
              std::string("/usr/bin/bash"), {"/usr/lib/systemd/systemd", "/usr/bin/gnome-terminal", "/usr/bin/bash"}),
        event("org.example.Sync", "peer.local", K::network, O::asked, t + 17, 1, PolicySource::global, std::nullopt, {},
              NetworkDirection::inbound),
    };
}

// Takes the empty feed on its own services, then works through one busy feed in a fixed order,
// because each picture starts from the filter and search the one before left.
bool feed(const QString& folder) {
    bool ok = true;
    {
        Services s;
        ActivityFeedView view(s.pageServices());
        view.resize(980, 620);
        s.pump();
        // Brings the view up to date at once, so the picture does not depend on when a repaint
        // would have come.
        view.refreshNow();
        ok &= save(view, folder, QStringLiteral("activity-feed-empty"));
    }
    {
        Services s;
        // Registered before the events arrive, so they can carry its identifier. Without a record
        // the fixed identifier stands in and the feed is still filled.
        const std::optional<AppRecord> browser = s.run(s.registry->registerBundle(s.desktop.root + "/share/applications/org.example.Browser.desktop"));
        s.ingest(busyEvents(browser ? browser->identity().bundleIdentifier() : std::string("org.example.Browser")), 12);
        // Both asks stay unanswered while the pictures below are taken.
        s.ask(network("org.example.Sync", std::string("peer.local"), std::nullopt, 22000, NetworkDirection::inbound));
        s.ask(launch("org.example.Terminal", "/usr/bin/nc"));
        ActivityFeedView view(s.pageServices());
        view.resize(980, 620);
        s.pump();
        view.refreshNow();
        ok &= save(view, folder, QStringLiteral("activity-feed-busy"));
        view.model().select(FilterChip::blocked);
        s.pump();
        view.refreshNow();
        ok &= save(view, folder, QStringLiteral("activity-feed-blocked"));
        // Back to all groups first, so that the empty list is due to the search alone.
        view.model().select(FilterChip::all);
        view.model().setSearchDraft("nothing-matches-this");
        // The draft is applied after the debounce time, which passes on the virtual clock only
        // when it is advanced.
        s.clock.advance(ActivityFeedModel::searchDebounce, s.main);
        s.pump();
        view.refreshNow();
        ok &= save(view, folder, QStringLiteral("activity-feed-search-empty"));
        // The detail pages pick from the model's groups, so the search that matches nothing has to
        // be cleared first.
        view.model().setSearchDraft("");
        s.pump();

        // The detail pages: a registered browser's network group (trust section), a program launch
        // with its chain (add section), a file group.
        view.refreshNow();
        const auto& groups = view.model().groups();
        // Opens the detail page of the first group that fits and takes its picture. If none fits,
        // it names the missing picture and returns false, so the run fails instead of quietly
        // leaving one out.
        const auto open = [&](const std::function<bool(const ActivityAggregator::Group&)>& which, const QString& name) {
            for (std::size_t i = 0; i < groups.size(); ++i)
                if (which(groups[i])) {
                    // Built from the group and a new set of services references; it is gone again
                    // before the next page opens.
                    ActivityDetailView detail(groups[i], s.pageServices());
                    detail.resize(760, 720);
                    s.pump();
                    detail.refreshNow();
                    return save(detail, folder, name);
                }
            std::fprintf(stderr, "harrowmet-gallery: no group for %s\n", qPrintable(name));
            return false;
        };
        // Groups are chosen by kind and outcome, not by position, so the order of the feed does
        // not matter here.
        ok &= open([](const auto& g) { return g.outcome == ActivityEvent::Outcome::allowed && g.kind == ActivityEvent::Kind::network; },
                   QStringLiteral("activity-detail-network"));
        ok &= open([](const auto& g) { return g.kind == ActivityEvent::Kind::processLaunch; },
                   QStringLiteral("activity-detail-launch"));
        // The outcome is needed as well, because the events also hold a blocked file access.
        ok &= open([](const auto& g) { return g.kind == ActivityEvent::Kind::fileAccess && g.outcome == ActivityEvent::Outcome::allowed; },
                   QStringLiteral("activity-detail-file"));
    }
    return ok;
}

// Panels come first, one per kind of ask, then the suggestion, the queue and the feed. Each result
// is joined with &=, so one failed picture does not keep the others from being taken.
bool everything(const QString& folder) {
    bool ok = true;
    const AskRequest outbound = network("org.example.Browser", std::string("cdn.example.net"), std::string("198.51.100.4"), 443,
                                        NetworkDirection::outbound);
    // Without a domain, so the panel has to show the bare address.
    const AskRequest addressOnly = network("/usr/bin/curl", std::nullopt, std::string("203.0.113.7"), 8080, NetworkDirection::outbound);
    const AskRequest inbound = network("org.example.Sync", std::string("peer.local"), std::nullopt, 22000, NetworkDirection::inbound);
    const AskRequest fileAsk = file("org.example.Editor", "/home/al/Documents", "/home/al/Documents/taxes/2025/return.pdf",
                                    {FileOperation::read, FileOperation::modify});
    const AskRequest launchAsk = launch("org.example.Terminal", "/usr/bin/nc");
    ok &= panel(folder, QStringLiteral("ask-network-outbound"), {outbound}, false, false);
    ok &= panel(folder, QStringLiteral("ask-network-address"), {addressOnly}, false, false);
    ok &= panel(folder, QStringLiteral("ask-network-inbound"), {inbound}, false, false);
    ok &= panel(folder, QStringLiteral("ask-file"), {fileAsk}, false, false);
    ok &= panel(folder, QStringLiteral("ask-launch"), {launchAsk}, false, false);
    // The same ask twice: first with the suggestion merely on offer, then with it requested and
    // shown.
    ok &= panel(folder, QStringLiteral("ask-suggestion-offered"), {outbound}, true, false);
    ok &= panel(folder, QStringLiteral("ask-suggestion-shown"), {outbound}, true, true);
    // Four asks of mixed kinds arrive one after another with no answer in between, so they pile up
    // behind the first.
    ok &= panel(folder, QStringLiteral("ask-several-queued"), {outbound, inbound, fileAsk, launchAsk}, false, false);
    ok &= feed(folder);
    return ok;
}

/// The activity page of the main window's pictures: a busy feed.
QWidget* activityWindowPage() {
    // The services live in the page's fixture because the feed keeps using them after this
    // function has returned.
    auto* page = new gallery::FixturePage<Services>([](Services& s) { s.pump(); });
    Services& s = page->fixture();
    const std::optional<AppRecord> browser =
        s.run(s.registry->registerBundle(s.desktop.root + "/share/applications/org.example.Browser.desktop"));
    s.ingest(busyEvents(browser ? browser->identity().bundleIdentifier() : std::string("org.example.Browser")), 12);
    auto* view = new ActivityFeedView(s.pageServices());
    page->setScreen(view);
    // Lets the feed load its groups before the refresh puts them on screen.
    s.pump();
    view->refreshNow();
    return page;
}

}  // namespace

// Runs during static initialisation, so the screens are known before main starts; the variable
// itself just carries the call.
static const bool registered = gallery::add("activity", everything);
static const bool activityInWindow = gallery::addWindowPage(FeatureDestination::activity, activityWindowPage);
