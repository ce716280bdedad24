// The gallery's overview and information pages: the overview protected, partly protected, off, with
// warnings and with protection belonging to another user; diagnostics while checking and after a
// probe; the featured applications empty, failed and with entries; the about page. The pages run over
// the real policy store, registry and discovery on an in-memory database, with the protection
// services and the local proxy faked.

#include <QApplication>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Overview/AboutView.h"
#include "Features/Overview/DiagnosticsView.h"
#include "Features/Overview/FeaturedAppsView.h"
#include "Features/Overview/OverviewView.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "GallerySupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/StorageStack.h"
#include "UI/Localization/QtLocalizer.h"

using namespace harrowmet;

namespace {

using gallery::save;
using namespace std::chrono_literals;

// Bridges a task to code that isn't a coroutine. The value is stored before the flag is set,
// because run() reads the value as soon as it sees the flag. The parameters are taken by value:
// the coroutine may still be suspended after its caller has returned, and the shared pointers keep
// both targets alive until then.
template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<std::optional<T>> into, std::shared_ptr<bool> done) {
    into->emplace(co_await std::move(task));
    *done = true;
}

Task<void> captureVoid(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// Takes the store's snapshots without passing them on, so the pages see the store's own state and
// no service is contacted.
class NoDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

// A scene sets the public fields and the overrides read them back. The observers are connected,
// but nothing here emits the signal, so fields have to be set before the view reads them, or the
// view has to be refreshed by hand.
class GalleryProtection final : public ProtectionControl {
public:
    std::map<ExtensionKind, ExtensionStatus> statuses;
    EndpointClientState client;
    bool enforcementEnabled = true;
    bool otherUser = false;
    std::optional<std::uint64_t> filterVersion;
    std::optional<std::uint64_t> endpointVersion;

    ExtensionStatus status(ExtensionKind kind) const override {
        // A kind the scene didn't set counts as unknown. In the other-user scene, for example,
        // only the network filter has an entry, so endpoint security is reported as unknown.
        const auto it = statuses.find(kind);
        return it == statuses.end() ? ExtensionStatus::unknown() : it->second;
    }
    EndpointClientState endpointClient() const override { return client; }
    bool isEndpointEnforcementEnabled() const override { return enforcementEnabled; }
    bool belongsToAnotherUser() const override { return otherUser; }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    Task<void> refresh() override { co_return; }
    void install(ExtensionKind) override {}
    // Calls done at once and before returning, without changing any state, so a caller waiting for
    // completion isn't left hanging.
    void setFilterEnabled(bool, std::function<void()> done) override { done(); }
    bool hasEndpointSwitch() const override { return true; }
    void setEndpointEnabled(bool, std::function<void()> done) override { done(); }
    // Answers immediately and ignores the time allowed. An empty version stands for a service that
    // gave none: diagnostics sets the filter's version and leaves the endpoint's empty.
    Task<std::optional<std::uint64_t>> probeFilterVersion(Duration) override { co_return filterVersion; }
    Task<std::optional<std::uint64_t>> probeEndpointVersion(Duration) override { co_return endpointVersion; }
    Task<std::optional<ExtensionHealth>> probeEndpointHealth(Duration) override { co_return std::nullopt; }
    void recordEndpointHealth(const std::optional<ExtensionHealth>&) override {}

private:
    Signal<> changed_;
};

class GalleryProxy final : public ProxyCoverage {
public:
    std::optional<LocalProxy> proxy;
    bool enforcing = false;
    std::optional<LocalProxy> localProxy() const override { return proxy; }
    // The verdict comes from the common exposureOf rule, not from a canned value. With a proxy set
    // and enforcing false it evaluates exposureOf(true, false, policy), so the warning depends on
    // each application's policy.
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override {
        return exposureOf(proxy.has_value(), enforcing, policy);
    }
    // One flag answers both this and the bridge question below, so a scene can't show a connected
    // bridge that isn't enforcing.
    bool isActivelyEnforcing() const override { return enforcing; }
    bool isBridgeConnected() const override { return enforcing; }
    std::optional<std::string> unsupportedCoreName() const override { return std::nullopt; }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    void refresh(bool) override {}

private:
    Signal<> changed_;
};

/// A private folder with a few desktop entries to register.
struct Desktop {
    std::string root;
    Desktop() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string;
        // afterwards pattern holds the name of the folder that was made.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-gallery-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
        std::filesystem::create_directories(root + "/share/applications");
        std::filesystem::create_directories(root + "/bin");
        for (const char* name : {"browser", "mail", "editor", "chat"}) {
            const std::string binary = root + "/bin/" + name;
            // Four signature bytes and 60 zeros, 64 bytes in all, make the file start like an ELF
            // program. The literal is split because a hex escape takes as many hex digits as
            // follow, and would otherwise swallow the E. The length is given explicitly.
            std::ofstream(binary, std::ios::binary) << std::string("\x7F" "ELF", 4) << std::string(60, '\0');
            std::filesystem::permissions(binary, std::filesystem::perms(0755));
        }
        entry("org.example.Browser", "Example Browser", "browser");
        entry("org.example.Mail", "Example Mail", "mail");
        entry("org.example.Editor", "Example Editor", "editor");
        entry("org.example.Chat", "Example Chat", "chat");
    }
    ~Desktop() {
        std::error_code ignored;
        // The overload with an error code is used so that a failed removal can't throw out of the
        // destructor.
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    // Exec holds a bare program name, so it has to be found through the search path, which
    // environment() points at the private bin folder.
    void entry(const std::string& id, const std::string& name, const std::string& exec) {
        std::ofstream(root + "/share/applications/" + id + ".desktop")
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << " %U\n";
    }
    std::string path(const std::string& id) const { return root + "/share/applications/" + id + ".desktop"; }
    // Points all lookups into the private folder, so programs installed on the machine don't
    // appear in the pictures. The running user is also named as the system owner, because the
    // files made here belong to that user and would otherwise not match the expected owner.
    AppBundleInspector::Environment environment() const {
        AppBundleInspector::Environment e;
        e.systemApplicationFolders = {root + "/share/applications"};
        e.userApplicationFolder = root + "/home/.local/share/applications";
        e.homeDirectory = root + "/home";
        e.searchPath = root + "/bin";
        e.userID = ::geteuid();
        e.systemOwner = ::geteuid();
        return e;
    }
};

// The services behind one scene, wired together as a unit. The later members hold references to
// earlier ones, and callbacks capture this, so the object must stay in place and outlive the views
// built on it.
struct Services {
    ManualExecutor main;
    VirtualClock clock;
    Desktop desktop;
    StorageStack storage;
    std::shared_ptr<AppBundleInspector> inspector;
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<AppDiscovery> discovery;
    std::unique_ptr<MonitoringExclusions> exclusions;
    GalleryProtection protection;
    GalleryProxy proxy;
    NetworkVerdict fallback = NetworkVerdict::block;

    Services() {
        // The pointers are filled in the body and not in an initialiser list because run() needs
        // the executor, and each step uses the result of the one before.
        storage = run(StorageStack::inMemory([this] { return clock.currentDate(); }));
        PolicyCatalog catalog = run(storage.policies->loadCatalog());
        // Changes the loaded copy before the store is built from it. The store starts with this
        // mode, while the database isn't written.
        catalog.global.network.mode = NetworkMode::askOnNewAddress;
        store = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/al"))),
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<NoDistributor>(), 0, nullptr, main, clock);
        inspector = std::make_shared<AppBundleInspector>(desktop.environment(), std::make_shared<TableIdentitySource>());
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        discovery = std::make_unique<AppDiscovery>(*registry, *store, storage.settings, main, AppDiscovery::defaultLocate(inspector));
        exclusions = std::make_unique<MonitoringExclusions>(storage.settings, *store, std::vector<MonitoringExclusion>{}, main);
        // These ids must match the desktop entries made by Desktop. Each registration is run to
        // its end before the next begins.
        for (const char* id : {"org.example.Browser", "org.example.Mail", "org.example.Editor", "org.example.Chat"})
            run(registry->registerBundle(desktop.path(id)));
        pump();
    }
    // Takes the services down from the users to the used: exclusions and discovery refer to the
    // store and registry, so they go first. The executor is pumped in between so that jobs already
    // queued run while the objects they need still exist.
    ~Services() {
        pump();
        exclusions.reset();
        discovery.reset();
        pump();
        registry.reset();
        store.reset();
        pump();
    }
    // Alternates between the executor's jobs, a short sleep for work on other threads, and Qt's
    // events. It waits for nothing in particular: 40 rounds of at least 1 ms give background work
    // about 40 ms or more to report back.
    void pump() {
        for (int i = 0; i < 40; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(1ms);
            QApplication::processEvents();
        }
    }
    template <class T>
    T run(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        spawn(main, capture(std::move(task), result, done));
        // Up to 20000 rounds with a sleep of 200 microseconds allow at least 4 seconds. Unlike
        // pump(), this handles no Qt events, so a task that depends on them wouldn't finish here.
        for (int i = 0; i < 20000 && !*done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
        // Requires that the task has finished within the limit, since the optional is read without
        // a check.
        return std::move(**result);
    }
    // The same wait without a value. If the limit is reached it simply returns, so the caller
    // can't tell an unfinished task from a finished one.
    void runVoid(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, captureVoid(std::move(task), done));
        for (int i = 0; i < 20000 && !*done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
    }
    // The id must be one of those registered in the constructor; the record is dereferenced
    // directly.
    AppIdentity identity(const std::string& id) { return registry->record(AppIdentity(id))->identity(); }
    // Starts from a policy that follows the global one and replaces just the network part, with
    // empty lists. It returns after the store's update has run, so the scene can rely on the new
    // policy.
    void own(const std::string& id, NetworkMode mode) {
        AppPolicy policy = AppPolicy::followGlobal(identity(id));
        policy.network = AppNetworkPolicy::own(OwnNetworkPolicy(mode, {}, {}, false, false));
        runVoid(store->updateAppPolicy(policy));
    }
    // The result refers to members of this object instead of copying them, so changes a scene
    // makes to the fakes later are still seen, and the view must not outlive the Services.
    OverviewServices overview() {
        OverviewServices s{*store, *registry, protection, main};
        s.discovery = discovery.get();
        s.proxy = &proxy;
        s.exclusions = exclusions.get();
        // Reads fallback when it is called, not now, so the value a scene has set by then is the
        // one shown.
        s.enforcementSettings = [this]() -> Task<EnforcementSettings> {
            co_return EnforcementSettings(45, fallback, true, {}, true);
        };
        s.launchesAtLogin = [] { return false; };
        return s;
    }
};

// Builds fresh services for each picture, so statuses and policies can't leak from one scene to
// the next. The order matters: the scene is set up, the snapshot is published with its policies,
// and the results are pumped through before the view is built.
bool overviewPage(const QString& folder, const QString& name, const std::function<void(Services&)>& setUp) {
    Services s;
    setUp(s);
    s.store->publishCurrentSnapshot();
    s.pump();
    OverviewView view(s.overview());
    view.resize(900, 1020);
    // Runs the work of the page's appearance to its end instead of waiting for the widget to be
    // shown; the refresh then puts the loaded values on screen before the picture is taken.
    s.runVoid(view.model().appearance());
    view.refreshNow();
    return save(view, folder, name);
}

bool overview(const QString& folder) {
    bool ok = true;
    ok &= overviewPage(folder, QStringLiteral("overview-protected"), [](Services& s) {
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::active();
        s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::installed();
        s.protection.client = EndpointClientState::running();
        s.own("org.example.Mail", NetworkMode::allowListOnly);
        // Adds an excluded application next to Mail, which has its own policy, so the page has
        // both to count.
        s.run(s.exclusions->trust(*s.registry->record(AppIdentity("org.example.Editor"))));
    });
    ok &= overviewPage(folder, QStringLiteral("overview-partly"), [](Services& s) {
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::active();
        s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::installed();
        s.protection.client = EndpointClientState::needsFullDiskAccess();
        // The ids must be in the settings before discovery loads, since load() is what turns them
        // into the pending applications on the page.
        s.runVoid(s.storage.settings->set(std::vector<std::string>{"org.example.Chat", "org.example.Editor"},
                                          AppDiscovery::pendingKey()));
        s.runVoid(s.discovery->load());
    });
    ok &= overviewPage(folder, QStringLiteral("overview-off"), [](Services& s) {
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::installed();
        s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::notInstalled();
    });
    ok &= overviewPage(folder, QStringLiteral("overview-warnings"), [](Services& s) {
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::failed(
            enforcementMessage("enforcement.error.invalidConfiguration"));
        s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::versionMismatch("14", "12");
        // A proxy is present but enforcing stays false, and two applications have restricting
        // policies of their own. That combination is what lets the page warn about traffic going
        // through the proxy.
        s.proxy.proxy = LocalProxy{"127.0.0.1", 7890, {}};
        s.own("org.example.Mail", NetworkMode::blockAll);
        s.own("org.example.Chat", NetworkMode::allowListOnly);
        s.fallback = NetworkVerdict::allow;
    });
    ok &= overviewPage(folder, QStringLiteral("overview-proxy-covered"), [](Services& s) {
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::needsUserApproval();
        s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::installed();
        s.protection.client = EndpointClientState::starting();
        // The same proxy as in the warnings scene, now with enforcement on, so the two pictures
        // differ in how the proxy is covered.
        s.proxy.proxy = LocalProxy{"127.0.0.1", 7890, {}};
        s.proxy.enforcing = true;
    });
    ok &= overviewPage(folder, QStringLiteral("overview-other-user"), [](Services& s) {
        s.protection.otherUser = true;
        s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::notInstalled();
    });
    return ok;
}

bool diagnostics(const QString& folder) {
    bool ok = true;
    // Draws the page before and after a probe. Each pass has its own services, so the first
    // picture can't pick up results from the second.
    for (bool probed : {false, true}) {
        Services s;
        s.protection.statuses[ExtensionKind::networkFilter] = probed ? ExtensionStatus::active() : ExtensionStatus::unknown();
        s.protection.statuses[ExtensionKind::endpointSecurity] = probed ? ExtensionStatus::installed() : ExtensionStatus::unknown();
        s.protection.client = probed ? EndpointClientState::running() : EndpointClientState::unknown();
        s.protection.filterVersion = 12;
        s.store->publishCurrentSnapshot();
        s.pump();
        DiagnosticsServices services{s.protection, *s.store, *s.registry, s.main};
        services.databasePath = "/home/al/.local/share/Harrowmet/harrowmet.sqlite";
        // A fixed number of activity entries in place of a count from the database.
        services.countActivity = []() -> Task<std::optional<std::int64_t>> { co_return 1284; };
        services.version = "1.0.0";
        services.system = "Debian GNU/Linux 12 (bookworm) \u00B7 Linux 6.1.0-18-amd64";
        services.translate = [](const LocalizedText& text) { return localized(text).toStdString(); };
        DiagnosticsView view(std::move(services));
        view.resize(820, 760);
        // In the other pass save() shows the view as well, but it handles just Qt's events and
        // doesn't run this executor, so work queued there stays unfinished and the page still
        // shows that it is checking.
        if (probed) {
            view.show();  // the showing starts the probe
            s.pump();
            // Comes after the pump, so the copied mark is set on a page that already has its
            // results.
            view.model().markCopied();
        }
        view.refreshNow();
        ok &= save(view, folder, probed ? QStringLiteral("diagnostics-ready") : QStringLiteral("diagnostics-checking"));
    }
    return ok;
}

std::unique_ptr<FeaturedAppsModel> featuredModel(Executor& main, std::string base, FeaturedAppsModel::Reply reply) {
    // Each request gets the same prepared reply, whatever its address or timeout. The lookup knows
    // a single installed application, com.example.Notes, so one entry can appear as installed and
    // the others not.
    return std::make_unique<FeaturedAppsModel>(
        main, std::move(base),
        [reply](std::string, std::chrono::milliseconds) -> Task<FeaturedAppsModel::Reply> { co_return reply; },
        [](const std::string& bundle) -> std::optional<std::string> {
            if (bundle == "com.example.Notes") return std::string("/usr/share/applications/com.example.Notes.desktop");
            return std::nullopt;
        });
}

bool featured(const QString& folder) {
    bool ok = true;
    // The entries differ on purpose: stars come as a number, as text and as a fraction, the second
    // has a download address but no bundle id, and the third has neither a link nor a Chinese
    // introduction. The page has to cope with each form.
    const std::string items = R"({"ok":true,"apps":[
        {"slug":"notes","name_zh":"便笺","name_en":"Quick Notes","intro_zh":"随手记下想法，自动同步到您的所有设备。",
         "intro_en":"Jot down ideas as they come; they sync to all your devices.","stars":5,"badge_zh":"新",
         "bundle_id":"com.example.Notes","homepage_en":"https://example.org/notes"},
        {"slug":"clip","name_zh":"剪贴板管家","name_en":"Clipboard Keeper","intro_zh":"保存剪贴板历史，随时找回复制过的内容。",
         "intro_en":"Keeps your clipboard history so nothing you copied is lost.","stars":"4",
         "download_url":"https://example.org/clip.deb"},
        {"slug":"shot","name_zh":"截图工具","name_en":"Snapshot","intro_en":"Capture, mark up and share screenshots.","stars":3.6}]})";
    struct State {
        QString name;
        std::string base;
        FeaturedAppsModel::Reply reply;
    };
    // Three outcomes: no base address at all, a good reply with entries, and a reply with status
    // 503.
    for (const State& state : {State{QStringLiteral("featured-empty"), "", {}},
                               State{QStringLiteral("featured-items"), "https://apps.example.org", {200, items}},
                               State{QStringLiteral("featured-failed"), "https://apps.example.org", {503, ""}}}) {
        ManualExecutor main;
        FeaturedAppsView view(featuredModel(main, state.base, state.reply));
        // The sidebar text serves as a second sign of the language: if it isn't the English word,
        // a translation is installed. In the English run both tests are false; in the Chinese run
        // the default locale already makes the first one true.
        view.prefersChinese = QLocale().uiLanguages().value(0).startsWith(QStringLiteral("zh")) ||
                              QtLocalizer::text(std::string_view("sidebar.overview")) != QStringLiteral("Overview");
        view.resize(820, 520);
        view.model().appeared();
        // Jobs can queue further ones as the reply passes through the model, so the executor is
        // run repeatedly before the page is refreshed and drawn.
        for (int i = 0; i < 20; ++i) main.runUntilIdle();
        view.refreshNow();
        ok &= save(view, folder, state.name);
        // Finishes anything the drawing itself queued while the view is still alive; the executor
        // is declared first and so outlives the view.
        main.runUntilIdle();
    }
    return ok;
}

// Fixed build details keep the picture the same from build to build. The page needs no services,
// so there is no fixture.
bool about(const QString& folder) {
    BuildInfo build;
    build.version = "1.0.0";
    build.buildNumber = "42";
    build.website = "https://maker.example";
    build.supportEmail = "help@maker.example";
    AboutView view(build, "en", nullptr);
    view.resize(820, 620);
    return save(view, folder, QStringLiteral("about"));
}

bool everything(const QString& folder) {
    bool ok = overview(folder);
    ok &= diagnostics(folder);
    ok &= featured(folder);
    ok &= about(folder);
    return ok;
}

// ---- the pages of the main window's pictures -------------------------------------------------------------

QWidget* overviewWindowPage() {
    // The page's settle step is the full pump, since these services also work on other threads;
    // running the executor alone could miss their answers.
    auto* page = new gallery::FixturePage<Services>([](Services& s) { s.pump(); });
    Services& s = page->fixture();
    s.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::active();
    s.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::active();
    s.protection.client = EndpointClientState::running();
    s.own("org.example.Mail", NetworkMode::allowListOnly);
    // Published after the statuses and Mail's policy are set, and pumped before the view is made,
    // in the same order as overviewPage().
    s.store->publishCurrentSnapshot();
    s.pump();
    auto* view = new OverviewView(s.overview());
    // Handing the view over right away ties it to the fixture: the page deletes the view before
    // the services it reads.
    page->setScreen(view);
    s.runVoid(view->model().appearance());
    view->refreshNow();
    return page;
}

// The featured page needs no services beyond an executor, which must live as long as its model.
struct FeaturedFixture {
    ManualExecutor main;
};

QWidget* featuredWindowPage() {
    auto* page = new gallery::FixturePage<FeaturedFixture>([](FeaturedFixture& f) {
        for (int i = 0; i < 20; ++i) f.main.runUntilIdle();
    });
    const std::string items = R"({"ok":true,"apps":[
        {"slug":"notes","name_zh":"便笺","name_en":"Quick Notes","intro_zh":"随手记下想法，自动同步到您的所有设备。",
         "intro_en":"Jot down ideas as they come; they sync to all your devices.","stars":5,"badge_zh":"新","badge_en":"New",
         "bundle_id":"com.example.Notes","homepage_en":"https://example.org/notes"},
        {"slug":"clip","name_zh":"剪贴板管家","name_en":"Clipboard Keeper","intro_zh":"保存剪贴板历史，随时找回复制过的内容。",
         "intro_en":"Keeps your clipboard history so nothing you copied is lost.","stars":"4",
         "download_url":"https://example.org/clip.deb"}]})";
    auto* view = new FeaturedAppsView(featuredModel(page->fixture().main, "https://apps.example.org", {200, items}));
    view->prefersChinese = QtLocalizer::text(std::string_view("sidebar.overview")) != QStringLiteral("Overview");
    page->setScreen(view);
    view->model().appeared();
    // Uses the same settle step that the page offers its user later, so the entries have arrived
    // before the refresh below.
    page->settle();
    view->refreshNow();
    return page;
}

QWidget* aboutWindowPage() {
    BuildInfo build;
    build.version = "1.0.0";
    build.buildNumber = "42";
    build.website = "https://maker.example";
    build.supportEmail = "help@maker.example";
    // Returned bare, without a FixturePage around it: there is no fixture to keep alive and no
    // pending work to settle.
    return new AboutView(build, "en", nullptr);
}

}  // namespace

// Set before main() runs; the value itself isn't used, the call is what matters. The family's
// drawing function and the three window pages are registered separately, so a picture of a single
// page and the same page inside the window are built by different functions.
static const bool registered = gallery::add("overview", everything);
static const bool overviewInWindow = gallery::addWindowPage(FeatureDestination::overview, overviewWindowPage);
static const bool featuredInWindow = gallery::addWindowPage(FeatureDestination::featuredApps, featuredWindowPage);
static const bool aboutInWindow = gallery::addWindowPage(FeatureDestination::about, aboutWindowPage);
