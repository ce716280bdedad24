// The gallery's settings screens: the whole page, the trusted applications section with a locked
// entry, the import confirmation, and the proxy bridge section in each of its states. Everything runs
// over real services on a private in-memory database; the bridge is a fixture.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Settings/ImportConfirmSheetView.h"
#include "Features/Settings/ProxyBridgeSectionView.h"
#include "Features/Settings/SettingsView.h"
#include "Features/Settings/TrustedAppsSectionView.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "GallerySupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/StorageStack.h"

using namespace harrowmet;

namespace {

using gallery::save;
using Clock = std::chrono::steady_clock;

// Stands in for the alert presenter without opening a window. It keeps just the latest request,
// and each new one overwrites the one before.
class KeptAlerts final : public AlertPresenter {
public:
    // The callback that would carry the chosen button is dropped, so code waiting for an answer
    // gets none from this presenter.
    void present(AlertRequest request, std::function<void(std::size_t)>) override { last = std::move(request); }
    std::optional<AlertRequest> last;
};

// A proxy bridge whose state is whatever was last written to `current`. The setters change
// nothing, and writing `current` does not fire `changed`, so fill in the state before a model
// reads it.
class FixtureProxy final : public ProxyBridgeControls {
public:
    ProxyBridgeState current;
    ProxyBridgeState state() const override { return current; }
    Subscription observe(std::function<void()> observer) override { return changed.connect(std::move(observer)); }
    void setEnabled(bool) override {}
    void setEndpoint(std::string) override {}
    void setEnforcing(bool) override {}
    // Reports success without keeping the secret; `isSecretConfigured` in `current` has to be set
    // by hand.
    bool setSecret(std::string) override { return true; }
    // The `co_return` makes this a coroutine that finishes with no work done, so awaiting it is
    // enough to satisfy a caller.
    Task<void> refreshMonitor() override { co_return; }
    Signal<> changed;
};

// Claims to be registered and answers both changes with no error, so drawing the page leaves the
// user's real login items alone.
class LoggedInItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return LoginItemStatus::enabled; }
    std::optional<LoginItemError> registerItem() override { return std::nullopt; }
    std::optional<LoginItemError> unregisterItem() override { return std::nullopt; }
};

// Wraps a task so that its end can be polled. Exceptions are swallowed and `done` is set either
// way, otherwise a throwing task would hold the pump until its deadline. The flag is shared
// because the pump can give up while the coroutine is still suspended, and a late finish must
// still write to live memory.
Task<void> flag(Task<void> task, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
    *done = true;
}

// Stores the task's result in shared memory. If the task throws, `emplace` is not reached, `out`
// stays empty and the exception travels on to `flag`.
template <class T>
Task<void> keep(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// The services behind the pictures, wired together on one manually pumped executor. Nothing posted
// to `main` runs by itself: `run`, `runVoid` and `settle` drive it together with Qt's event loop.
// Member order matters, since `main`, `clock` and `storage` are declared before the services built
// on them and so are destroyed after them.
struct World {
    ManualExecutor main;
    VirtualClock clock;
    std::string root;
    std::shared_ptr<AppBundleInspector> inspector;
    StorageStack storage;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<MonitoringExclusions> exclusions;
    KeptAlerts alerts;
    FixtureProxy proxy;
    FakeRulesFileChooser files;

    World() {
        // `mkdtemp` replaces the six X characters inside `pattern` itself, which is why the string
        // must be writable. `root` is set only when the folder was created.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-gallery-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
        AppBundleInspector::Environment environment;
        // Application folders, home and search path all point below `root`, so the inspector looks
        // at the entries written by `add` instead of the applications installed on this machine.
        environment.systemApplicationFolders = {root + "/share/applications"};
        environment.userApplicationFolder = root + "/home/.local/share/applications";
        environment.homeDirectory = root + "/home";
        environment.searchPath = root + "/bin";
        // Files made by this process belong to its effective user, so that user takes the place of
        // the system owner for the temporary application folder.
        environment.systemOwner = ::geteuid();
        environment.userID = ::geteuid();
        std::filesystem::create_directories(environment.systemApplicationFolders[0]);
        std::filesystem::create_directories(root + "/bin");
        inspector = std::make_shared<AppBundleInspector>(environment, std::make_shared<TableIdentitySource>());
        // `run` needs only `main`, which already exists here, so it can be used before the
        // registry and the store are built.
        storage = *run(StorageStack::inMemory());
        const FileAccessTemplates templates{FilePath(root + "/home")};
        const PolicyCatalog catalog(GlobalPolicy::productDefault(templates), {}, ForcedPolicy::none(), {});
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        store = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(templates),
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<InProcessSnapshotDistributor>(main), 0, nullptr, main, clock);
        // Built after the store because it takes a reference to it, then loaded before anything
        // asks for the exclusions.
        exclusions = std::make_unique<MonitoringExclusions>(storage.settings, *store, std::vector<MonitoringExclusion>{}, main);
        runVoid(exclusions->load());
        proxy.current.settings.endpoint = "127.0.0.1:9090";
    }
    // Takes the services down against the order of construction: the exclusions refer to the
    // store, so they go first. The pumping in between lets work already queued on `main` finish
    // while the objects it may touch still exist.
    ~World() {
        settle();
        exclusions.reset();
        settle();
        store.reset();
        registry.reset();
        settle();
        std::error_code ignored;
        // An empty `root` means that no folder was made, so there is nothing to delete. Errors go
        // to `ignored` because a destructor must not throw.
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    // Alternates the executor and Qt's events until `done` holds. The limit is ten seconds of real
    // time, not of the `VirtualClock`, and passing it returns silently, so the caller has to look
    // at its own result. The short sleep gives other threads a chance to run.
    void pumpUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            main.runUntilIdle();
            QApplication::processEvents();
            if (done()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Pumps for a fixed thirty rounds, at least 30 ms in all, for follow-up work that has no flag
    // to wait for.
    void settle() {
        for (int i = 0; i < 30; ++i) {
            main.runUntilIdle();
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Runs a task to its end and hands back its value. The result is empty when the task threw or
    // did not finish before the deadline.
    template <class T>
    std::optional<T> run(Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(keep(std::move(task), out), done));
        pumpUntil([&] { return *done; });
        return std::move(*out);
    }
    // Unlike `run`, this settles afterwards, so notifications posted by the finished task are
    // delivered before the next step.
    void runVoid(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(std::move(task), done));
        pumpUntil([&] { return *done; });
        settle();
    }
    // Creates a small program and a desktop entry for it on disk, then registers the entry as a
    // bundle, which gives the record the other services work with.
    AppRecord add(const std::string& id, const std::string& name) {
        const std::string program = root + "/bin/" + id;
        // The literal is split because E and F are hex digits: written as one, the escape would
        // read on into "ELF". The file is 4 bytes of magic and 60 zeros, 64 in all, and the
        // temporary stream closes it before the mode is changed.
        std::ofstream(program, std::ios::binary) << std::string("\x7F" "ELF", 4) << std::string(60, '\0');
        ::chmod(program.c_str(), 0755);
        const std::string path = root + "/share/applications/" + id + ".desktop";
        // `Exec` holds the bare program name, which matches the file in `root/bin`, the only
        // folder on the search path.
        std::ofstream(path, std::ios::binary) << "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + " %U\n";
        auto record = run(registry->registerBundle(path));
        settle();
        return **record;
    }
    // Starts from an empty forced policy and isolates the network only, for this one application.
    void lock(const AppIdentity& identity) {
        ForcedPolicy lock = ForcedPolicy::none();
        lock.network.isIsolated = true;
        runVoid(store->setForcedPolicy(lock, identity));
    }

    // Most of these services are raw pointers into this object, so it must outlive each view that
    // receives them.
    SettingsServices services() {
        SettingsServices s{storage.settings, main, std::make_shared<LoggedInItem>()};
        s.files = &files;
        s.policyStore = store.get();
        s.registry = registry.get();
        s.exclusions = exclusions.get();
        s.proxy = &proxy;
        s.reviewImport = [](std::string) {};
        return s;
    }
};

/// A section on a plain page of the given width.
bool sectionPage(const QString& folder, const QString& name, QWidget* section, int width = 640) {
    // The layout gives `section` to `page`, which lives on the stack and deletes it on return.
    // Callers must therefore pass a section made with `new`.
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->addWidget(section);
    layout->addStretch(1);
    // The height follows the content: a hint of 300 gives 320, and the stretch below the section
    // takes up the extra 20.
    page.resize(width, page.sizeHint().height() + 20);
    return save(page, folder, name);
}

// Draws the pictures one after another. `ok &=` does not short-circuit, so a failed save still
// lets the remaining pictures be made.
bool draw(const QString& folder) {
    bool ok = true;
    World w;
    const AppRecord browser = w.add("org.example.Browser", "Example Browser");
    const AppRecord sync = w.add("org.example.Sync", "Sync Daemon");
    w.add("org.example.Editor", "Text Editor");
    // The lambda captures nothing on purpose. Parameters are kept in the coroutine's frame, while
    // captures would vanish with the temporary lambda as soon as the task suspended.
    w.runVoid([](World& w, AppRecord a, AppRecord b) -> Task<void> {
        co_await w.exclusions->trust(a);
        co_await w.exclusions->trust(b);
    }(w, browser, sync));
    w.lock(sync.identity());

    {
        SettingsView page(w.services(), w.alerts);
        page.resize(760, 1160);
        page.show();
        w.settle();
        // Refreshed after settling, so the picture shows what the services hold once their queued
        // work is done.
        page.refreshNow();
        ok &= save(page, folder, QStringLiteral("settings-page"));
    }
    {
        // The model outlives the section, because `sectionPage` deletes the section before it
        // returns.
        TrustedAppsModel model(*w.exclusions, *w.registry, *w.store, w.main);
        auto* section = new TrustedAppsSectionView(model, w.alerts);
        section->setTrustsApple(true);
        ok &= sectionPage(folder, QStringLiteral("settings-trusted"), section);
    }
    {
        // A copy to edit, so the store keeps its own catalog. It loses the per-application locks,
        // gains block rules for two applications and has a shorter whitelist, which gives the
        // confirmation differences to show.
        PolicyCatalog incoming = w.store->catalog();
        incoming.forcedByApp.clear();
        for (const AppRecord& record : {browser, sync})
            incoming.apps.emplace(record.identity(),
                                  AppPolicy(record.identity(), AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                                            AppChildProcessPolicy::own(ChildProcessPolicy::block)));
        auto& allowed = incoming.global.network.whitelist;
        // The size check keeps `begin() + 3` within the list: five entries become three, and three
        // or fewer stay as they are.
        if (allowed.size() > 3) allowed.erase(allowed.begin() + 3, allowed.end());
        ImportConfirmModel model(incoming, w.store->catalog(), 1);
        ImportConfirmSheetView sheet(model, [] {}, [] {});
        sheet.resize(480, 360);
        ok &= save(sheet, folder, QStringLiteral("settings-import-confirm"));
    }
    using Status = MihomoBridge::Status;
    // A named case whose function edits a default bridge state; the name ends up in the picture's
    // file name.
    struct State {
        const char* name;
        std::function<void(ProxyBridgeState&)> set;
    };
    const State states[] = {
        {"off", [](ProxyBridgeState&) {}},
        {"connecting", [](ProxyBridgeState& s) { s.settings.isEnabled = true; s.status = Status::connecting(); }},
        {"connected",
         [](ProxyBridgeState& s) {
             s.settings.isEnabled = true;
             s.settings.isEnforcing = true;
             s.isSecretConfigured = true;
             s.isProviderActive = true;
             s.status = Status::connected("v1.18.3");
         }},
        {"unauthorized",
         [](ProxyBridgeState& s) {
             s.settings.isEnabled = true;
             s.isSecretConfigured = true;
             s.status = Status::failed(std::string(MihomoBridge::unauthorizedText));
         }},
        {"needs-restart",
         [](ProxyBridgeState& s) {
             s.settings.isEnabled = true;
             s.settings.isEnforcing = true;
             s.needsCoreRestart = true;
             s.isProviderActive = false;
             s.status = Status::connected("v1.18.3");
         }},
        {"warnings",
         [](ProxyBridgeState& s) {
             s.settings.isEnabled = true;
             s.settings.isEnforcing = true;
             s.isProviderActive = false;
             s.unsupportedCoreName = "sing-box";
             s.lastErrorKey = "settings.proxyBridge.endpoint.invalid";
             s.status = Status::failed("connection refused");
         }},
    };
    for (const State& state : states) {
        // A new proxy for each case, so settings from one state cannot leak into the next.
        FixtureProxy proxy;
        proxy.current.settings.endpoint = "127.0.0.1:9090";
        state.set(proxy.current);
        ProxyBridgeSectionModel model(proxy);
        model.loadDraft();
        auto* section = new ProxyBridgeSectionView(model);
        ok &= sectionPage(folder, QStringLiteral("settings-proxy-") + QLatin1String(state.name), section);
    }
    return ok;
}

/// The settings page of the main window's pictures.
QWidget* settingsWindowPage() {
    // The view built below keeps pointers into the world, so the world lives in the returned page
    // rather than in this function.
    auto* page = new gallery::FixturePage<World>([](World& w) { w.settle(); });
    World& w = page->fixture();
    const AppRecord browser = w.add("org.example.Browser", "Example Browser");
    w.add("org.example.Editor", "Text Editor");
    w.runVoid([](World& w, AppRecord a) -> Task<void> { co_await w.exclusions->trust(a); }(w, browser));
    auto* view = new SettingsView(w.services(), w.alerts);
    page->setScreen(view);
    w.settle();
    view->refreshNow();
    return page;
}

}  // namespace

// The initializer runs during static initialization and enters `draw` in the gallery's list; the
// constant exists to make that call happen.
static const bool registered = gallery::add("settings", draw);
static const bool settingsInWindow = gallery::addWindowPage(FeatureDestination::settings, settingsWindowPage);
