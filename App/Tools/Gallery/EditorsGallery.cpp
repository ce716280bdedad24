// The gallery's policy editors: the file, lock and network editors for an application and for the
// global policy, their sheets and confirmations, and the global defaults pages, in the states the
// screens tell apart (empty, following the global policy, own, custom template, locked, invalid entry).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <memory>
#include <stdexcept>

#include "Features/Applications/Files/FilePolicyEditorView.h"
#include "Features/Applications/Files/FolderPermissionSheetView.h"
#include "Features/Applications/Lock/ForcedPolicyView.h"
#include "Features/Applications/Network/NetworkPolicyEditorView.h"
#include "Features/Applications/Network/NetworkRuleSheetView.h"
#include "Features/GlobalControl/GlobalChildProcessView.h"
#include "Features/GlobalControl/GlobalControlView.h"
#include "FirewallCore/Network/DomainName.h"
#include "GallerySupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

using namespace harrowmet;

namespace {

using gallery::save;

/// The gallery draws states; it never edits, so nothing is ever written.
class NoWrites final : public PolicyRepository {
public:
    // World hands its catalog straight to the store, so no scene needs a load. This method has no
    // co_return and is therefore an ordinary function: it throws at the call itself, not when the
    // task is awaited.
    Task<PolicyCatalog> loadCatalog() override { throw std::logic_error("the gallery does not load"); }
    Task<void> saveGlobalPolicy(GlobalPolicy) override { co_return; }
    Task<void> saveAppPolicy(AppPolicy) override { co_return; }
    Task<void> deleteAppPolicy(AppIdentity) override { co_return; }
    Task<void> saveForcedPolicy(ForcedPolicy, std::optional<AppIdentity>) override { co_return; }
    Task<void> replaceCatalog(PolicyCatalog) override { co_return; }
    Task<void> migrateAppPolicy(AppIdentity, AppIdentity) override { co_return; }
};

// Accepts each snapshot and drops it, and reports that none was published before. The store can
// therefore run its normal publishing path while nothing leaves the process.
class NoPublications final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

/// Proposes rules; the gallery shows its section and a failed reply.
class GalleryAssistant final : public EditorAssistant {
public:
    // Answering true is what lets the rule sheet offer its describe-a-rule section. The reply
    // below ignores the text and carries no rule, so composing ends in the failed state.
    bool canCompose() const override { return true; }
    Task<ComposedRuleReply> composeRule(std::string, bool, std::optional<std::string>) override {
        co_return ComposedRuleReply{ComposedRuleReply::Kind::unreadable, {}, {}, {}};
    }
};

// The one application of all app-scoped scenes. The same value has to be the key in the catalog's
// maps and the scope of the view, otherwise the view would find no entry and draw the application
// as if it had none.
const AppIdentity browser("org.example.Browser", std::string("TEAM1"), std::string("org.example.Browser"));

// The parse result is dereferenced unchecked, so host must be a valid domain name; address ranges
// and keywords are built with HostMatcher directly. For example rule("updates.example",
// PortMatcher::single(443)) gives port 443 with subdomains on, any protocol and any direction.
NetworkRule rule(const std::string& host, PortMatcher port = PortMatcher::any(), bool subdomains = true) {
    return NetworkRule(Uuid::random(), HostMatcher::domain(*DomainName::parse(host), subdomains), port,
                       NetworkProtocol::any, NetworkDirection::any);
}

// Everything one scene's view reads. The context keeps raw pointers to the store and the executor,
// and its clock callback captures this, so a World must stay at its address and outlive its view;
// the scenes declare it before the view for that reason. The store is declared after the executor
// and clock it was given, so it is destroyed before them.
struct World {
    ManualExecutor main;
    VirtualClock clock;
    std::unique_ptr<PolicyStore> store;
    PolicyEditorContext context;
    std::shared_ptr<FakeAlertPresenter> alerts = std::make_shared<FakeAlertPresenter>();

    explicit World(PolicyCatalog catalog, bool pending = false) {
        store = std::make_unique<PolicyStore>(
            std::move(catalog), std::make_shared<NoWrites>(), ProtectionPresets(FileAccessTemplates(FilePath("/home/alice"))),
            PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
            std::make_shared<NoPublications>(), 0, nullptr, main, clock);
        context.store = store.get();
        context.main = &main;
        // Screens take the time from the virtual clock, so remaining times come out the same on
        // each run, whatever the real date is.
        context.now = [this] { return clock.currentDate(); };
        // A fixed count, independent of the catalog, which in these scenes holds at most one
        // application.
        context.registeredAppCount = [] { return std::size_t{12}; };
        context.displayName = [](const AppIdentity& app) -> std::optional<std::string> {
            if (app == browser) return std::string("Example Browser");
            return std::nullopt;
        };
        // The same home folder as in the store's templates and the fixtures' rules. If it
        // differed, paths such as /home/alice/Documents would no longer lie under the home folder
        // the views know.
        context.homeDirectory = "/home/alice";
        // Captured by value, because the callback runs long after the constructor's parameter is
        // gone.
        context.isEnforcementPending = [pending] { return pending; };
        context.folderChooser = std::make_shared<FakeFolderChooser>();
        // The presenter is shared between the context and the World: a view asks its question
        // through the context, and alert() reads the same question back from here.
        context.alerts = alerts;
    }
};

// The starting point of all scenes: the product's default global policy, no application entries
// and no locks. It returns a fresh value on each call, so changes made for one scene family don't
// reach another.
PolicyCatalog baseCatalog() {
    return PolicyCatalog(GlobalPolicy::productDefault(FileAccessTemplates(FilePath("/home/alice"))), {}, ForcedPolicy::none(), {});
}

// Callers give one part its own policy and let the other follow the global one, so a picture shows
// one deviation at a time. Child processes follow the global policy throughout.
AppPolicy appWith(AppNetworkPolicy network, AppFilePolicy file) {
    return AppPolicy(browser, std::move(network), std::move(file), AppChildProcessPolicy::followGlobal());
}

// The size has to be set before save(), which shows the widget and grabs it as it stands. Scenes
// with long lists pass a taller size; the sheets call save() directly and keep the size they
// choose themselves.
bool shot(QWidget& widget, const QString& folder, const QString& name, QSize size = QSize(760, 980)) {
    widget.resize(size);
    return save(widget, folder, name);
}

/// Draws the alert the fake presenter holds as the desktop would show it.
bool alert(World& world, const QString& folder, const QString& name) {
    // An action that raised no question counts as a failed picture, so a confirmation that stops
    // appearing shows up in the exit status. Otherwise the newest question is drawn.
    if (world.alerts->shown.empty()) return false;
    const AlertRequest request = world.alerts->shown.back().request;
    QMessageBox box;
    box.setText(localized(request.title));
    box.setInformativeText(localized(request.message));
    // Cancel is tested first, so a button marked both cancel and destructive gets the reject role.
    // Qt arranges message box buttons by role, so the order in the picture may differ from the
    // order in the request.
    for (const auto& b : request.buttons)
        box.addButton(localized(b.title), b.isCancel ? QMessageBox::RejectRole
                                                     : (b.isDestructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole));
    // The box is never executed: save() shows it without blocking, grabs it and hides it, so no
    // one has to answer.
    return save(box, folder, name);
}

// Results are gathered with &=, which doesn't short-circuit: after a picture fails, the later ones
// are still drawn and the failure is still returned. Each block builds its own World from a copy
// of the catalog, so no scene sees another's changes.
bool fileEditors(const QString& folder) {
    bool ok = true;
    PolicyCatalog catalog = baseCatalog();
    // One rule for each kind of grant the list tells apart: nothing allowed, reading allowed with
    // the rest asked for, and full access to a single file. The first set of a grant is what is
    // allowed, the second what is asked.
    catalog.global.file.rules = {
        FileRule(Uuid::random(), FilePath("/home/alice/.ssh"), true, FileAccessGrant::noAccess),
        FileRule(Uuid::random(), FilePath("/home/alice/Documents"), true, FileAccessGrant(FileOperationSet::read, FileOperationSet::all - FileOperationSet::read)),
        FileRule(Uuid::random(), FilePath("/srv/shared/report.txt"), false, FileAccessGrant::readWrite),
    };
    // Locks the same .ssh folder that the first rule covers, so the editor has a rule and a lock
    // on one path to present.
    catalog.forced.file.restrictions = {ForcedFileRestriction(Uuid::random(), FilePath("/home/alice/.ssh"), true, FileOperationSet::all)};
    {
        // The second argument marks enforcement as pending, so this picture includes that state;
        // the application scenes below leave it off.
        World w(catalog, true);
        FilePolicyEditorView view(w.context, PolicyEditorScope::global());
        ok &= shot(view, folder, QStringLiteral("editors-files-global"), QSize(760, 1100));
    }
    {
        World w(catalog);
        FilePolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-files-app-following"), QSize(760, 1300));
        // Calls the row's handler directly, since save() has already hidden the view. The question
        // lands in this World's presenter, where the next line picks it up.
        view.templateRow(FileAccessTemplate::isolated)->onActivated();
        ok &= alert(w, folder, QStringLiteral("editors-files-template-confirm"));
    }
    {
        PolicyCatalog own = catalog;
        // Starts from the strict template for the browser, then adds one folder rule, so the
        // picture holds both the template's rules and an added one.
        OwnFilePolicy strict = FileAccessTemplates(FilePath("/home/alice")).strict(browser);
        strict.rules.push_back(FileRule(Uuid::random(), FilePath("/srv/projects"), true, FileAccessGrant::readOnly));
        own.apps.insert_or_assign(browser, appWith(AppNetworkPolicy::followGlobal(), AppFilePolicy::own(strict)));
        World w(own);
        FilePolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-files-app-template"), QSize(760, 1600));
    }
    {
        PolicyCatalog custom = catalog;
        // Written by hand instead of taken from FileAccessTemplates: read only by default and no
        // rules. This gives the editor an own policy that didn't come from a template.
        custom.apps.insert_or_assign(browser, appWith(AppNetworkPolicy::followGlobal(),
                                                      AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::readOnly, {}, false))));
        World w(custom);
        FilePolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-files-app-custom"), QSize(760, 1100));
    }
    // The folder permission sheet: asking for the rest, and a custom grant with every operation shown.
    {
        // The same grant as the global Documents rule above, opened on its own in the sheet. The
        // empty callback drops whatever the sheet would hand back.
        FolderSheetSubject subject{FolderSheetSubject::Purpose::folderRule,
                                   FileRule(Uuid::random(), FilePath("/home/alice/Documents"), true,
                                            FileAccessGrant(FileOperationSet::read, FileOperationSet::all - FileOperationSet::read))};
        FolderPermissionSheetView sheet(subject, [](FolderSheetSubject) {});
        ok &= save(sheet, folder, QStringLiteral("editors-folder-sheet-ask"));
        // A copy, so the path stays the same and just the grant differs. Creating and deleting are
        // allowed and nothing is asked, which leaves reading out of both sets.
        FolderSheetSubject custom = subject;
        custom.rule.grant = FileAccessGrant(FileOperationSet::create | FileOperationSet::delete_, FileOperationSet::none);
        FolderPermissionSheetView open(custom, [](FolderSheetSubject) {});
        // Must come before save(), since the single operations are to be visible in the picture.
        open.advancedToggle()->setChecked(true);
        ok &= save(open, folder, QStringLiteral("editors-folder-sheet-custom"));
    }
    return ok;
}

bool lockEditors(const QString& folder) {
    bool ok = true;
    {
        World w(baseCatalog(), true);
        ForcedPolicyView view(w.context, browser);
        // One view serves three states, so the order counts: the empty picture has to be taken
        // before text is entered, and the confirmation comes last.
        ok &= shot(view, folder, QStringLiteral("editors-lock-empty"), QSize(760, 820));
        // The spaces keep this from being a domain name. Setting the text from code doesn't send
        // the signal for user edits, so the error state has to follow from the text itself.
        view.domainField()->setText(QStringLiteral("not a host"));
        ok &= shot(view, folder, QStringLiteral("editors-lock-invalid-entry"), QSize(760, 820));
        view.isolateSwitch()->click();
        ok &= alert(w, folder, QStringLiteral("editors-lock-isolate-confirm"));
    }
    PolicyCatalog locked = baseCatalog();
    // A lock with each part filled but without isolation: two blocked hosts, one folder and child
    // processes. The address range goes through fromUserInput because rule() accepts domain names
    // only.
    ForcedPolicy lock(ForcedNetworkPolicy(false, {rule("tracker.example"), NetworkRule(Uuid::random(), *HostMatcher::fromUserInput("10.0.0.0/8"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any)}),
                      ForcedFilePolicy({ForcedFileRestriction(Uuid::random(), FilePath("/home/alice/Private"), true, FileOperationSet::all)}),
                      ChildProcessPolicy::block);
    locked.forcedByApp.insert_or_assign(browser, lock);
    {
        World w(locked);
        ForcedPolicyView view(w.context, browser);
        ok &= shot(view, folder, QStringLiteral("editors-lock-hosts-folders"), QSize(760, 980));
    }
    // The catalog holds its own copy of the lock, so changing this one isn't enough; it has to be
    // assigned again, replacing the entry under the same key. The hosts stay in the lock, so the
    // picture shows isolation on top of listed hosts.
    lock.network.isIsolated = true;
    locked.forcedByApp.insert_or_assign(browser, lock);
    {
        World w(locked);
        ForcedPolicyView view(w.context, browser);
        ok &= shot(view, folder, QStringLiteral("editors-lock-isolated"), QSize(760, 980));
    }
    return ok;
}

// One prepared catalog feeds all the editor scenes; those that need a variation change a copy. The
// rule sheets afterwards need no World, just a model and an executor.
bool networkEditors(const QString& folder) {
    bool ok = true;
    PolicyCatalog catalog = baseCatalog();
    catalog.global.network.mode = NetworkMode::askOnNewAddress;
    NetworkRule timed = rule("updates.example", PortMatcher::single(443));
    // 5400 seconds is 90 minutes. The date comes from a separate VirtualClock, so the remaining
    // time is right only while a new clock starts at the same moment as the one in World.
    timed.expiresAt = VirtualClock().currentDate().addingTimeInterval(5400);
    timed.note = "Until the update is done";
    // The counterpart of the timed rule: a port range, no subdomains, TCP only and switched off.
    // Together the two show the list's enabled and disabled rows.
    NetworkRule off = rule("cdn.example", PortMatcher::range(8000, 8080), false);
    off.isEnabled = false;
    off.transport = NetworkProtocol::tcp;
    catalog.global.network.whitelist = {timed, off};
    catalog.global.network.blacklist = {NetworkRule(Uuid::random(), HostMatcher::keyword("ads"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::outbound)};
    // This lock applies globally, not to one application, and is part of each copy of the catalog
    // below.
    catalog.forced.network.blacklist = {rule("malware.example")};
    {
        World w(catalog);
        NetworkPolicyEditorView view(w.context, PolicyEditorScope::global());
        ok &= shot(view, folder, QStringLiteral("editors-network-global"), QSize(760, 1300));
    }
    {
        World w(catalog);
        NetworkPolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-network-app-following"), QSize(760, 1300));
    }
    {
        PolicyCatalog own = catalog;
        // Own lists that differ from the global ones, so inherited and own rules can't be mistaken
        // for each other in the picture.
        own.apps.insert_or_assign(browser, appWith(AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::allowListOnly,
                                                                                          {rule("example.org", PortMatcher::single(443), false)},
                                                                                          {rule("telemetry.example")}, true, false)),
                                                   AppFilePolicy::followGlobal()));
        World w(own);
        NetworkPolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-network-app-own"), QSize(760, 1400));
    }
    {
        PolicyCatalog isolated = catalog;
        // The browser gets a lock but no entry among the applications: it still follows the global
        // policy while the lock isolates it.
        isolated.forcedByApp.insert_or_assign(browser, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
        World w(isolated);
        NetworkPolicyEditorView view(w.context, PolicyEditorScope::app(browser));
        ok &= shot(view, folder, QStringLiteral("editors-network-app-isolated"), QSize(760, 1000));
    }
    {
        PolicyCatalog blocked = catalog;
        // Just the mode changes. Both lists keep their rules, so the picture shows what the editor
        // does with them when everything is blocked.
        blocked.global.network.mode = NetworkMode::blockAll;
        World w(blocked);
        NetworkPolicyEditorView view(w.context, PolicyEditorScope::global());
        ok &= shot(view, folder, QStringLiteral("editors-network-global-blockall"), QSize(760, 900));
    }
    // The rule sheet: adding (empty, invalid, with the assistant's section), editing a keyword and
    // the local network.
    ManualExecutor main;
    // Runs prepare after the view exists and before the picture, so changes to the model reach a
    // live view. Prepare is a generic parameter because each caller passes a lambda of a different
    // type.
    const auto sheet = [&](std::shared_ptr<NetworkRuleSheetModel> model, const QString& name, auto&& prepare) {
        NetworkRuleSheetView view(model, main, [](NetworkRule) {});
        prepare(view);
        return save(view, folder, name);
    };
    ok &= sheet(std::make_shared<NetworkRuleSheetModel>(NetworkListKind::blacklist, std::nullopt, nullptr, std::nullopt),
                QStringLiteral("editors-rule-sheet-add"), [](NetworkRuleSheetView&) {});
    ok &= sheet(std::make_shared<NetworkRuleSheetModel>(NetworkListKind::whitelist, std::nullopt, nullptr, std::nullopt),
                QStringLiteral("editors-rule-sheet-invalid"), [](NetworkRuleSheetView& v) {
                    // Both fields are wrong at once: the address contains a space, and the port
                    // range runs backwards, from 90 down to 80.
                    v.model().setAddressText("exa mple");
                    v.model().setPortText("90-80");
                });
    ok &= sheet(std::make_shared<NetworkRuleSheetModel>(NetworkListKind::whitelist, std::nullopt, nullptr, std::nullopt),
                QStringLiteral("editors-rule-sheet-valid"), [](NetworkRuleSheetView& v) {
                    // A pasted web address instead of a bare host, with scheme and path, to show
                    // what the sheet makes of it.
                    v.model().setAddressText("https://api.example.com/v1");
                    v.model().setPortText("443");
                });
    auto assistant = std::make_shared<GalleryAssistant>();
    // Kept in a variable, unlike the other models, because the preparation below calls compose()
    // on it.
    auto composing = std::make_shared<NetworkRuleSheetModel>(NetworkListKind::blacklist, std::nullopt, assistant,
                                                             std::string("org.example.Browser"));
    ok &= sheet(composing, QStringLiteral("editors-rule-sheet-compose"), [&](NetworkRuleSheetView& v) {
        // The description has to be in place before composing starts. The executor runs jobs only
        // when told to, so it is run here until idle; without that the picture would be taken
        // before the assistant's failed reply arrives.
        v.model().setDescribeText("block its ad servers");
        spawn(main, composing->compose());
        main.runUntilIdle();
    });
    NetworkRule keyword(Uuid::random(), HostMatcher::keyword("track"), PortMatcher::any(), NetworkProtocol::udp,
                        NetworkDirection::outbound, std::string("Trackers"));
    // Passing an existing rule where the sheets above pass nullopt opens the sheet for editing
    // instead of adding.
    ok &= sheet(std::make_shared<NetworkRuleSheetModel>(NetworkListKind::blacklist, keyword, nullptr, std::nullopt),
                QStringLiteral("editors-rule-sheet-edit-keyword"), [](NetworkRuleSheetView& v) {
                    // Found by type, not by name: findChild returns the first QToolButton under
                    // the sheet, so another tool button added to the sheet could end up being the
                    // one checked here.
                    v.findChild<QToolButton*>()->setChecked(true);
                });
    NetworkRule local(Uuid::random(), HostMatcher::localNetwork(), PortMatcher::single(631), NetworkProtocol::any,
                      NetworkDirection::any);
    ok &= sheet(std::make_shared<NetworkRuleSheetModel>(NetworkListKind::whitelist, local, nullptr, std::nullopt),
                QStringLiteral("editors-rule-sheet-local-network"), [](NetworkRuleSheetView&) {});
    return ok;
}

bool globalPages(const QString& folder) {
    bool ok = true;
    PolicyCatalog catalog = baseCatalog();
    catalog.global.childProcess = ChildProcessPolicy::ask;
    // One application with its own network policy, so the pages have an exception to the global
    // defaults to report.
    catalog.apps.insert_or_assign(browser, appWith(AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, true, true)),
                                                   AppFilePolicy::followGlobal()));
    World w(catalog, true);
    // A single hub is used for all three pictures. It is drawn first as it opens, and then after
    // each open() call has moved it to another section.
    GlobalControlView hub(w.context);
    ok &= shot(hub, folder, QStringLiteral("editors-global-hub"), QSize(760, 560));
    hub.open(PolicySection::childProcess);
    ok &= shot(hub, folder, QStringLiteral("editors-global-child-processes"), QSize(760, 760));
    hub.open(PolicySection::network);
    ok &= shot(hub, folder, QStringLiteral("editors-global-network"), QSize(760, 900));
    return ok;
}

bool everything(const QString& folder) {
    bool ok = fileEditors(folder);
    ok &= lockEditors(folder);
    ok &= networkEditors(folder);
    ok &= globalPages(folder);
    return ok;
}

/// The global defaults page of the main window's pictures.
struct GlobalFixture : World {
    // FixturePage creates its fixture without arguments, while World demands a catalog; this
    // constructor bridges the two.
    GlobalFixture() : World(baseCatalog()) {}
};

QWidget* globalControlWindowPage() {
    auto* page = new gallery::FixturePage<GlobalFixture>([](GlobalFixture& w) { w.main.runUntilIdle(); });
    // The page owns the fixture on the heap, so the pointers inside the context stay valid when
    // the page is passed around, and the page deletes this screen before the fixture.
    page->setScreen(new GlobalControlView(page->fixture().context));
    return page;
}

}  // namespace

static const bool registered = gallery::add("editors", everything);
static const bool globalInWindow = gallery::addWindowPage(FeatureDestination::globalControl, globalControlWindowPage);
