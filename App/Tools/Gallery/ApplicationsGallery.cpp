// The gallery's applications screens: the list (empty, preparing, all, filtered, searching), the page
// of a locked, a trusted and a following application, the child-process page, the add, setup and
// triage sheets, the dialogs of the row actions and the presets, and the list and a page with a local
// proxy that undermines protection. Everything runs over real
// services on a private in-memory database and fixture desktop entries.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Applications/ChildProcess/ChildProcessPolicyView.h"
#include "Features/Applications/Detail/AppDetailView.h"
#include "Features/Applications/List/AddApplicationSheetView.h"
#include "Features/Applications/List/ApplicationsListView.h"
#include "Features/Applications/List/NewAppSetupSheetView.h"
#include "Features/Applications/Triage/NewAppTriageView.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "GallerySupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "Storage/StorageStack.h"
#include "UI/Localization/QtLocalizer.h"

using namespace harrowmet;

namespace {

using gallery::save;
using Clock = std::chrono::steady_clock;

/// Alerts drawn as the gallery's message boxes: the last one asked for is kept to be saved.
class KeptAlerts final : public AlertPresenter {
public:
    // The answer callback is dropped, so no button is ever pressed on these alerts. Each request
    // replaces the one before, so a dialog must be saved before the next action asks for another.
    void present(AlertRequest request, std::function<void(std::size_t)>) override { last = std::move(request); }
    std::optional<AlertRequest> last;
};

// Opens no file dialog. It keeps the callback instead, so the code that draws the pictures can
// play the user and answer with a path of its own, as the relocate steps in `listPages` do.
class IgnoringChooser final : public FileChooser {
public:
    // A second call replaces the stored callback, and the earlier one is then dropped without an
    // answer.
    void choose(std::string, std::function<void(std::optional<std::string>)> onEnd) override { pending = std::move(onEnd); }
    std::function<void(std::optional<std::string>)> pending;
};

/// A local proxy on 127.0.0.1:7890 that no proxy bridge enforces in.
class UnbridgedProxy final : public ProxyCoverage {
public:
    std::optional<LocalProxy> localProxy() const override {
        return LocalProxy{"127.0.0.1", 7890, {LocalProxy::Kind::http, LocalProxy::Kind::socks}};
    }
    // Both flags are fixed, so the policy is the only input that varies from call to call.
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override { return exposureOf(true, false, policy); }
    bool isActivelyEnforcing() const override { return false; }
    bool isBridgeConnected() const override { return false; }
    std::optional<std::string> unsupportedCoreName() const override { return std::nullopt; }
    // The signal is never emitted, since nothing about this proxy changes. It is there to give the
    // observer a real subscription to hold.
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    void refresh(bool) override {}

private:
    Signal<> changed_;
};

// Sets `done` whether the task ends normally or throws, so a loop waiting on the flag also ends
// after a failure. The exception goes no further than here. The flag is shared, not a reference to
// a local, because the coroutine may still be running after its waiter has given up.
Task<void> flag(Task<void> task, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
    *done = true;
}

// Stores the task's result in `out`. If the task throws, `out` stays empty and the exception
// passes on to the surrounding `flag`. When T is itself an optional, the outer level tells that
// the task finished and the inner one is the task's own answer.
template <class T>
Task<void> keep(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// One private set of services for a group of pictures. The members are declared in the order they
// depend on each other: the executor and the clock come first because the services below are given
// references to them, and so they are also destroyed last.
struct World {
    ManualExecutor main;
    VirtualClock clock;
    std::string root;
    std::shared_ptr<TableIdentitySource> code = std::make_shared<TableIdentitySource>();
    std::shared_ptr<AppBundleInspector> inspector;
    StorageStack storage;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<MonitoringExclusions> exclusions;
    std::unique_ptr<AppDiscovery> discovery;
    std::unique_ptr<ActivityStore> activity;
    KeptAlerts alerts;
    IgnoringChooser chooser;

    // Builds from the bottom up: folders, inspector, storage, then the services that use them.
    // Calling `run` in here works because `main` is declared above and already exists.
    World() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-gallery-XXXXXX";
        // `mkdtemp` replaces the X characters in place, so it needs the string's own writable
        // buffer. `root` is set only when the folder was really created, which the destructor
        // relies on before it deletes anything.
        if (::mkdtemp(pattern.data())) root = pattern;
        AppBundleInspector::Environment environment;
        environment.systemApplicationFolders = {root + "/share/applications"};
        environment.userApplicationFolder = root + "/home/.local/share/applications";
        environment.homeDirectory = root + "/home";
        environment.searchPath = root + "/bin";
        // The fixture files are written by this process and so belong to its effective user.
        // Naming that user as the system owner makes the fixture folder count as a system folder
        // with the expected owner.
        environment.systemOwner = ::geteuid();
        environment.userID = ::geteuid();
        std::filesystem::create_directories(environment.systemApplicationFolders[0]);
        std::filesystem::create_directories(environment.userApplicationFolder);
        std::filesystem::create_directories(root + "/bin");
        inspector = std::make_shared<AppBundleInspector>(environment, code);

        storage = *run(StorageStack::inMemory());
        // The templates start from the fixture home, so the default policy is built around paths
        // under `root` and not around the home of whoever runs the gallery.
        const FileAccessTemplates templates{FilePath(root + "/home")};
        const PolicyCatalog catalog(GlobalPolicy::productDefault(templates), {}, ForcedPolicy::none(), {});
        // `main` fills both executor parameters, so work the registry posts to either one waits in
        // the same queue until `pumpUntil` or `settle` runs it.
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        store = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(templates),
                                              PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                              std::make_shared<InProcessSnapshotDistributor>(main), 0, nullptr, main, clock);
        exclusions = std::make_unique<MonitoringExclusions>(storage.settings, *store, std::vector<MonitoringExclusion>{}, main);
        discovery = std::make_unique<AppDiscovery>(*registry, *store, storage.settings, main, AppDiscovery::defaultLocate(inspector));
        activity = std::make_unique<ActivityStore>(storage.activity, std::chrono::milliseconds(1), main, clock);
        // Both loads are waited for here, one after the other, so screens are built over services
        // that have already read their settings.
        runVoid(exclusions->load());
        runVoid(discovery->load());
    }
    // Queued work runs first, while every service it may touch still exists. The services then go
    // in reverse order of creation: `discovery` and `exclusions` hold references to the store, so
    // they must be gone before it. The settling in between runs whatever the teardown itself has
    // queued.
    ~World() {
        settle();
        activity.reset();
        discovery.reset();
        exclusions.reset();
        settle();
        store.reset();
        registry.reset();
        settle();
        std::error_code ignored;
        // The overload with an error code keeps a failed deletion from throwing out of the
        // destructor. An empty `root` means no folder was made, so there is nothing to delete.
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    /// Main-thread work and the window's events until `done` holds or a few seconds pass.
    void pumpUntil(const std::function<bool()>& done) {
        // The limit is ten seconds on a steady clock, so a change of the system time does not move
        // it. Passing the limit is not reported: the function just returns, and `run` then hands
        // back an empty optional.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            // Both queues are served in each round because work on one can post to the other. The
            // condition is tested after a round, so at least one round runs even when `done`
            // already holds.
            main.runUntilIdle();
            QApplication::processEvents();
            if (done()) return;
            // Gives other threads time to deliver their results and keeps the loop from spinning
            // at full load.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // For work that has no completion flag to wait on, such as what a view starts when it is
    // built. It makes thirty rounds with a pause of at least one millisecond each, so a chain that
    // hops between the executor and the Qt loop has several chances to finish.
    void settle() {
        for (int i = 0; i < 30; ++i) {
            main.runUntilIdle();
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Runs a task to its end from ordinary code by pumping the queues. `keep` sits inside `flag`,
    // so the value is in place before `done` turns true. The result is empty if the task threw or
    // the time ran out, so a caller that dereferences it counts on success. Unlike `runVoid` it
    // does not settle afterwards.
    template <class T>
    std::optional<T> run(Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(keep(std::move(task), out), done));
        pumpUntil([&] { return *done; });
        return std::move(*out);
    }
    // Settles after the task so that follow-up work, such as change notifications, has run before
    // the next line looks at the services.
    void runVoid(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(std::move(task), done));
        pumpUntil([&] { return *done; });
        settle();
    }

    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the mode changes. The mode is set separately because a newly created file gets its
    // permissions cut by the umask, while `chmod` sets them exactly.
    static void write(const std::string& path, const std::string& text, mode_t mode) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    // Writes a program and a desktop entry that starts it, but registers nothing. `Exec` holds the
    // bare id, which is found through the search path set in the constructor: "org.example.Mail"
    // leads to `root`/bin/org.example.Mail. The returned path is that of the desktop entry.
    std::string entry(const std::string& id, const std::string& name) {
        const std::string program = root + "/bin/" + id;
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x7F escape. The four magic bytes and 60 zeros make a file of 64 bytes, marked as ELF
        // but with no code in it.
        write(program, std::string("\x7F" "ELF", 4) + std::string(60, '\0'), 0755);
        const std::string path = root + "/share/applications/" + id + ".desktop";
        write(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + " %U\n", 0644);
        return path;
    }
    // Goes the real way through the inspector and the registry. The first dereference needs the
    // task to have finished, the second needs the registration to have given a record.
    AppRecord add(const std::string& id, const std::string& name) {
        auto record = run(registry->registerBundle(entry(id, name)));
        settle();
        return **record;
    }
    // Writes the record straight to storage and reloads the registry, without inspecting anything.
    // The path therefore need not exist, which allows a bare program or an application whose file
    // has gone.
    AppRecord stored(AppIdentity identity, std::string name, std::string path) {
        run(storage.apps->upsert(identity, name, path));
        runVoid(registry->load());
        return *registry->record(identity);
    }

    // Returns a fresh value on each call, so a caller can change one hook for one screen and leave
    // the others as they are. It refers to the services without owning them, so each view must be
    // destroyed before its World.
    ApplicationsServices services() {
        ApplicationsServices s{*registry, *store, main, main, inspector};
        s.discovery = discovery.get();
        s.exclusions = exclusions.get();
        s.activityStore = activity.get();
        s.browseFolder = root + "/share/applications";
        // Where the fixtures' programs come from: the system's folders as a package would have them.
        s.origin = gallery::galleryOrigins();
        return s;
    }

    // Feeds four blocked events for one application into the activity store. The subject is the
    // signing identifier, or the bundle identifier when there is none. Times count back from the
    // real clock, not the virtual one, so the events are 1, 5, 15 and 20 minutes old whenever the
    // gallery runs.
    void events(const AppIdentity& identity) {
        const std::string subject = identity.signingIdentifier().value_or(identity.bundleIdentifier());
        const double now = Date::now().secondsSince1970;
        std::vector<ActivityEvent> list;
        const auto add = [&](ActivityEvent::Kind kind, std::string target, std::optional<std::uint16_t> port,
                             NetworkDirection direction, double ago, std::int64_t times, std::optional<std::string> executable) {
            list.emplace_back(Date::fromSecondsSince1970(now - ago), kind, subject, identity.teamIdentifier(), std::nullopt,
                              std::move(target), port, std::nullopt, ActivityEvent::Outcome::blocked, PolicySource::app,
                              direction, times, false, std::move(executable), std::nullopt, std::vector<std::string>{});
        };
        // The four events differ on purpose: a host name, an IPv6 address, an inbound connection
        // from a private IPv4 address, and a file. The second also comes from a helper program,
        // not the main one.
        add(ActivityEvent::Kind::network, "telemetry.example.com", 443, NetworkDirection::outbound, 60, 14, "/usr/bin/mailer");
        add(ActivityEvent::Kind::network, "2001:db8::7", 8443, NetworkDirection::outbound, 300, 1, "/usr/lib/mailer/helper");
        add(ActivityEvent::Kind::network, "192.168.1.20", 5353, NetworkDirection::inbound, 900, 3, "/usr/bin/mailer");
        // A file event has no port. Its direction is given only because the parameter has no
        // default.
        add(ActivityEvent::Kind::fileAccess, root + "/home/.ssh/id_ed25519", std::nullopt, NetworkDirection::outbound, 1200, 2,
            "/usr/bin/mailer");
        activity->ingest(ActivityBatch{list, 0});
        settle();
    }
};

// Builds the message box from the request and saves it without running it, so nothing blocks
// waiting for a click.
bool alert(const QString& folder, const QString& name, const AlertRequest& request) {
    QMessageBox box;
    box.setText(localized(request.title));
    if (!request.message.isEmpty()) box.setInformativeText(localized(request.message));
    // Cancel is tested first, so a button marked both cancel and destructive gets the reject role.
    // The roles matter for the picture, because QMessageBox orders its buttons by role and
    // platform style, not by the order they were added.
    for (const auto& b : request.buttons)
        box.addButton(localized(b.title), b.isCancel ? QMessageBox::RejectRole
                                                     : (b.isDestructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole));
    box.adjustSize();
    return save(box, folder, name);
}

bool listPages(const QString& folder) {
    // `ok &=` always evaluates its right side, so one picture that fails to save does not keep the
    // later ones from being drawn.
    bool ok = true;
    {
        // This World lives only in this block; the pictures below start from a new one with its
        // own database and folder.
        World w;
        ApplicationsListView empty(w.services(), w.alerts, w.chooser);
        empty.resize(980, 640);
        w.settle();
        ok &= save(empty, folder, QStringLiteral("applications-empty"));
    }
    World w;
    const AppRecord mail = w.add("org.example.Mail", "Mail");
    const AppRecord browser = w.add("org.mozilla.firefox", "Firefox");
    const AppRecord editor = w.add("org.gnome.TextEditor", "Text Editor");
    const AppRecord chat = w.add("org.example.Chat", "Chat");
    const AppRecord backup = w.add("org.example.Backup", "Backup");
    w.stored(AppIdentity("/opt/tools/sync-agent"), "sync-agent", "/opt/tools/sync-agent");
    w.runVoid(w.store->applyPreset(ProtectionPreset::standard, browser.identity()));
    w.runVoid(w.store->applyPreset(ProtectionPreset::noNetwork, editor.identity()));
    // Starts from a policy that forces nothing and turns on network isolation alone, so that is
    // the only thing locked for Backup.
    ForcedPolicy lock = ForcedPolicy::none();
    lock.network.isIsolated = true;
    w.runVoid(w.store->setForcedPolicy(lock, backup.identity()));
    w.run(w.exclusions->trust(chat));
    // The pending list is written straight to the settings under the key discovery uses, then
    // discovery loads again to pick it up. Without the second load it would still hold what it
    // read in the constructor.
    w.runVoid(w.storage.settings->set(std::vector<std::string>{"org.example.Mail"}, AppDiscovery::pendingKey()));
    w.runVoid(w.discovery->load());
    (void)mail;

    {
        // Preparing: the appearance work has not run yet.
        ApplicationsListView preparing(w.services(), w.alerts, w.chooser);
        preparing.resize(980, 640);
        ok &= save(preparing, folder, QStringLiteral("applications-preparing"));
    }
    ApplicationsListView page(w.services(), w.alerts, w.chooser);
    page.resize(980, 640);
    w.settle();
    ok &= save(page, folder, QStringLiteral("applications-list"));
    {
        // A local proxy that no bridge enforces in: the blocked and locked rows carry the proxy chip.
        ApplicationsServices proxied = w.services();
        proxied.proxy = proxyExposureHook(std::make_shared<UnbridgedProxy>());
        ApplicationsListView proxyPage(proxied, w.alerts, w.chooser);
        proxyPage.resize(980, 640);
        w.settle();
        ok &= save(proxyPage, folder, QStringLiteral("applications-list-proxy"));
    }
    page.model().list().toggle(ApplicationsListViewModel::ListFilter::ownSettings);
    w.settle();
    ok &= save(page, folder, QStringLiteral("applications-filtered"));
    // The second toggle takes the filter off again, so the search picture is narrowed by the text
    // alone.
    page.model().list().toggle(ApplicationsListViewModel::ListFilter::ownSettings);
    // Of the six names in the list only "Firefox" contains this text.
    page.search()->setText(QStringLiteral("fire"));
    w.settle();
    ok &= save(page, folder, QStringLiteral("applications-searching"));
    page.search()->clear();
    w.settle();

    // The dialogs of the row actions.
    page.model().requestTrust(browser);
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-trust"), *w.alerts.last);
    // Backup carries the forced policy set above, which is what sets this request apart from the
    // one for Firefox.
    page.model().requestTrust(backup);
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-trust-refused"), *w.alerts.last);
    // Nothing is ever written to the "gone" folder, so this record points at a missing desktop
    // entry, the state in which a user would relocate an application.
    const AppRecord moved = w.stored(AppIdentity("org.example.OldMail"), "Old Mail", w.root + "/gone/oldmail.desktop");
    page.model().relocate(moved);
    // Answers the file chooser with Mail's entry while the record is OldMail, so the picked
    // identity differs from the stored one.
    if (w.chooser.pending) w.chooser.pending(w.root + "/share/applications/org.example.Mail.desktop");
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-relocate-mismatch"), *w.alerts.last);
    // Mail gets a preset of its own before the same relocation is tried again, and this is the
    // only thing that differs from the first attempt. The mismatch dialog therefore has to be
    // saved before this step.
    w.runVoid(w.store->applyPreset(ProtectionPreset::relaxed, AppIdentity("org.example.Mail")));
    page.model().relocate(moved);
    if (w.chooser.pending) w.chooser.pending(w.root + "/share/applications/org.example.Mail.desktop");
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-relocate-refused"), *w.alerts.last);
    // Chat was registered at the start, so picking its entry again leads to the dialog for an
    // application already in the list.
    w.runVoid(page.model().runPick(w.root + "/share/applications/org.example.Chat.desktop"));
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-already-added"), *w.alerts.last);
    return ok;
}

bool detailPages(const QString& folder) {
    bool ok = true;
    World w;
    const AppRecord locked = w.stored(AppIdentity("org.example.Backup"), "Backup", "/usr/bin/backup");
    const AppRecord trusted = w.add("org.example.Chat", "Chat");
    const AppRecord following = w.add("org.example.Mail", "Mail");
    ForcedPolicy lock = ForcedPolicy::none();
    lock.network.isIsolated = true;
    // Forces the child-process rule as well as isolation; the locked child page at the end of this
    // function depends on it.
    lock.childProcess = ChildProcessPolicy::block;
    w.runVoid(w.store->setForcedPolicy(lock, locked.identity()));
    w.run(w.exclusions->trust(trusted));
    // Only the following and the locked application get activity; the trusted one keeps an empty
    // history.
    w.events(following.identity());
    w.events(locked.identity());

    // Each call builds its own view and destroys it on return, so no page carries state into the
    // next. The inner lambda copies the flag because it is stored in the services and must not
    // refer to the parameter.
    const auto page = [&](const AppRecord& record, const QString& name, bool endpointPending) {
        ApplicationsServices s = w.services();
        s.isEndpointPending = [endpointPending] { return endpointPending; };
        AppDetailView view(record, s, w.alerts, false);
        view.resize(760, 1180);
        w.settle();
        return save(view, folder, name);
    };
    ok &= page(locked, QStringLiteral("applications-detail-locked"), false);
    ok &= page(trusted, QStringLiteral("applications-detail-trusted"), false);
    ok &= page(following, QStringLiteral("applications-detail-following"), true);
    {
        // The locked page under a local proxy that no bridge enforces in: the warning names the proxy.
        ApplicationsServices s = w.services();
        s.proxy = proxyExposureHook(std::make_shared<UnbridgedProxy>());
        AppDetailView view(locked, s, w.alerts, false);
        view.resize(760, 1180);
        w.settle();
        ok &= save(view, folder, QStringLiteral("applications-detail-proxy"));
    }

    AppDetailView view(following, w.services(), w.alerts, false);
    // Choosing the preset raises a confirmation, which is kept and never answered. The choice
    // would stay pending, so it is cancelled by hand once the dialog is saved, before the child
    // page below uses the same view model.
    view.model().selectPreset(ProtectionPreset::fullIsolation);
    if (w.alerts.last) ok &= alert(folder, QStringLiteral("applications-dialog-preset"), *w.alerts.last);
    view.model().viewModel().cancelPendingPreset();

    // Borrows the view model of `view`, which must therefore stay alive as long as this page does.
    ChildProcessPolicyView child(view.model().viewModel(), *w.registry, w.main, true);
    child.resize(640, 620);
    w.settle();
    ok &= save(child, folder, QStringLiteral("applications-child-follow"));
    AppDetailViewModel lockedModel(locked, *w.store);
    // Asks for a setting of the application's own that differs from the forced block, so the page
    // has both a lock and a choice that goes against it.
    w.run(lockedModel.setChildProcessPolicy(AppChildProcessPolicy::own(ChildProcessPolicy::followParent)));
    ChildProcessPolicyView lockedChild(lockedModel, *w.registry, w.main, false);
    lockedChild.resize(640, 720);
    w.settle();
    ok &= save(lockedChild, folder, QStringLiteral("applications-child-locked"));
    return ok;
}

bool sheets(const QString& folder) {
    bool ok = true;
    World w;
    const AppRecord mail = w.add("org.example.Mail", "Mail");
    // These three are only written to disk, not registered, so the add sheet has applications to
    // offer besides Mail, which is passed to it as already known by path and by identifier.
    w.entry("org.gnome.Calculator", "Calculator");
    w.entry("org.example.Photos", "Photos");
    w.entry("org.videolan.VLC", "VLC media player");

    AddApplicationSheetView add(w.inspector, {*mail.path}, {mail.identity().bundleIdentifier()}, w.main, w.main, w.chooser,
                                w.root + "/share/applications");
    w.settle();
    ok &= save(add, folder, QStringLiteral("applications-sheet-add"));

    NewAppSetupSheetView setup(mail, w.services(), nullptr);
    w.settle();
    ok &= save(setup, folder, QStringLiteral("applications-sheet-setup"));
    ApplicationsServices pending = w.services();
    // Only this copy of the services reports a pending endpoint; the setup sheet above was built
    // from another copy.
    pending.isEndpointPending = [] { return true; };
    NewAppSetupSheetView isolated(mail, pending, nullptr);
    isolated.model().choose(ProtectionPreset::fullIsolation);
    w.settle();
    ok &= save(isolated, folder, QStringLiteral("applications-sheet-setup-isolation"));

    // Registered only now, because the add sheet saved earlier needed them as applications not yet
    // in the list. `add` writes the same files again, which does no harm.
    const AppRecord photos = w.add("org.example.Photos", "Photos");
    const AppRecord player = w.add("org.videolan.VLC", "VLC media player");
    w.runVoid(w.store->applyPreset(ProtectionPreset::standard, player.identity()));
    auto model = std::make_unique<NewAppTriageViewModel>(std::vector<AppRecord>{mail, photos, player}, *w.store,
                                                         w.discovery.get(), nullptr);
    // The choice is keyed by the identifier text, not by the record. VLC already has the standard
    // preset in the store, so its row differs from the other two in both respects.
    model->setPreset(ProtectionPreset::noNetwork, "org.videolan.VLC");
    NewAppTriageView triage(std::move(model), *w.registry, w.main);
    w.settle();
    ok &= save(triage, folder, QStringLiteral("applications-sheet-triage"));
    return ok;
}

// Each group builds its own World, so the groups share no state and could run in another order.
bool draw(const QString& folder) {
    bool ok = listPages(folder);
    ok &= detailPages(folder);
    ok &= sheets(folder);
    return ok;
}

/// The applications page of the main window's pictures: a few applications in different states.
QWidget* applicationsWindowPage() {
    // The World lives inside the page, not on this function's stack, because the screen refers to
    // its services for as long as it is shown.
    auto* page = new gallery::FixturePage<World>([](World& w) { w.settle(); });
    World& w = page->fixture();
    w.add("org.example.Mail", "Mail");
    const AppRecord browser = w.add("org.mozilla.firefox", "Firefox");
    const AppRecord editor = w.add("org.gnome.TextEditor", "Text Editor");
    const AppRecord backup = w.add("org.example.Backup", "Backup");
    w.runVoid(w.store->applyPreset(ProtectionPreset::standard, browser.identity()));
    w.runVoid(w.store->applyPreset(ProtectionPreset::noNetwork, editor.identity()));
    ForcedPolicy lock = ForcedPolicy::none();
    lock.network.isIsolated = true;
    w.runVoid(w.store->setForcedPolicy(lock, backup.identity()));
    // The screen is created last, after the presets and the lock are in place, so it opens on the
    // finished state.
    page->setScreen(new ApplicationsListView(w.services(), w.alerts, w.chooser));
    return page;
}

}  // namespace

// The two constants exist for their initialisers, which register the functions during static
// initialisation. Nothing is drawn at that point, when no QApplication exists yet; the gallery
// calls the functions later.
static const bool registered = gallery::add("applications", draw);
static const bool applicationsInWindow = gallery::addWindowPage(FeatureDestination::applications, applicationsWindowPage);
