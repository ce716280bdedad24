/*
 * Drives the policy editors with synthetic clicks and keys over a real store, and checks both what
 * the widgets show and what the store then holds. An edit runs from the widget through its model
 * to the store and comes back to the view as a refresh, which happens only when a test lets the
 * queues run. Checks made before that see the state in between, and several tests depend on it.
 * Confirmations and folder choices mostly go to fakes that hold each question until the test
 * answers it. Later tests cover window placement, dialog ownership and the fit of translated
 * placeholders.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "Features/Applications/Files/FilePolicyEditorView.h"
#include "Features/Applications/Lock/ForcedPolicyView.h"
#include "Features/Applications/Network/NetworkPolicyEditorView.h"
#include "Features/Applications/Network/NetworkRuleSheetView.h"
#include "Features/GlobalControl/GlobalChildProcessView.h"
#include "Features/GlobalControl/GlobalControlView.h"
#include "UI/DesignSystem/QtAlertPresenter.h"
#include "UI/DesignSystem/QtTextFit.h"
#include "UI/EditorTestSupport.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"
#include "UI/PolicyEditors/QtEditorWindow.h"
#include "UI/PolicyEditors/QtFolderChooser.h"
#include "Shell/QtPolicyEditorPages.h"
#include "UI/PolicyEditors/RuleListWidget.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// The application whose policy the application-scope tests edit.
const AppIdentity app = appIdentity("widgets");

/// A store on an in-memory database, the editors' context over it, fakes for dialogs.
struct Editors {
    // Declared before the context, which keeps plain pointers into it, so it is destroyed after
    // the context.
    EditorWorld w;
    PolicyEditorContext context;
    // The context holds the same two fakes under their interfaces. These typed pointers let a test
    // read the questions and answer them.
    std::shared_ptr<FakeAlertPresenter> alerts = std::make_shared<FakeAlertPresenter>();
    std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
    // Read through the context's callback each time it is asked, so a test sets it before it
    // builds the view.
    bool pending = false;

    // The callbacks capture this, so an Editors must stay where it was made. Views are declared
    // after it in the tests and so go first.
    explicit Editors(const PolicyCatalog& catalog = emptyCatalog()) : w(catalog) {
        context.store = w.store.get();
        context.main = &w.h.main;
        context.now = [this] { return w.h.clock.currentDate(); };
        context.registeredAppCount = w.count();
        context.homeDirectory = "/home/alice";
        context.isEnforcementPending = [this] { return pending; };
        context.alerts = alerts;
        context.folderChooser = chooser;
    }
    /// Lets the operations, the database and the views' refreshes run.
    void settle() {
        // Qt's events and the world's queues can each hand work to the other, so one pass is not
        // enough for an edit to reach the store and its refresh to reach the widgets.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            w.h.settle();
        }
        QApplication::processEvents();
        // With no event loop running, processEvents leaves deleteLater requests waiting. Sending
        // them here makes closed sheets really go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

/// Clicks a row of a rule list, or its remove button, where a person would; the window is shown first
/// so that the rows are laid out.
void clickRow(RuleListWidget* list, int row, bool onRemoveButton = false) {
    // A failed ASSERT in here ends only this helper; the calling test goes on.
    QWidget* window = list->window();
    if (!window->isVisible()) {
        window->resize(760, 900);
        window->show();
    }
    QApplication::processEvents();
    const QRect rect = onRemoveButton ? list->removeButtonRect(row) : list->rowRect(row);
    // An empty rectangle means there is nothing to click at that row, and its centre would be a
    // meaningless point.
    ASSERT_FALSE(rect.isEmpty());
    // The click goes to the viewport because that is the widget of a scrolling list that receives
    // the mouse.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// ---- files ---------------------------------------------------------------------------------------

TEST(FileEditorView, ATemplateIsAppliedOnlyAfterConfirmation) {
    Editors e;
    FilePolicyEditorView view(e.context, PolicyEditorScope::app(app));
    QTest::mouseClick(view.templateRow(FileAccessTemplate::isolated), Qt::LeftButton);
    ASSERT_EQ(e.alerts->shown.size(), 1u);
    // Button 0 confirms and button 1 cancels. Only the isolated template marks the confirmation as
    // destructive; the strict one below does not.
    EXPECT_TRUE(e.alerts->shown[0].request.buttons[0].isDestructive);
    // Answering also takes the question out of shown, which is why the next one is again the only
    // entry.
    e.alerts->answer(1);  // cancel
    e.settle();
    EXPECT_TRUE(view.model().isFollowingGlobal());
    view.templateRow(FileAccessTemplate::strict)->setFocus();
    // The keyboard must reach the same confirmation as the click did.
    QTest::keyClick(view.templateRow(FileAccessTemplate::strict), Qt::Key_Return);
    ASSERT_EQ(e.alerts->shown.size(), 1u);
    EXPECT_FALSE(e.alerts->shown[0].request.buttons[0].isDestructive);
    e.alerts->answer(0);
    e.settle();
    EXPECT_EQ(view.model().currentTemplate(), FileAccessTemplate::strict);
    EXPECT_TRUE(view.templateRow(FileAccessTemplate::strict)->isChecked());
    // sourceButton(false) stands for the application's own policy: applying a template also ends
    // following the global one.
    EXPECT_TRUE(view.sourceButton(false)->isChecked());
    // The current template again asks nothing.
    QTest::mouseClick(view.templateRow(FileAccessTemplate::strict), Qt::LeftButton);
    EXPECT_TRUE(e.alerts->shown.empty());
}

// While the application follows the global policy, the global rule is listed but cannot be
// removed, and the defaults are disabled. Saving a changed copy through the sheet gives the
// application its own policy.
TEST(FileEditorView, FollowingApplicationDisablesDefaultsAndOverridesGlobalRulesThroughTheSheet) {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.file.rules = {pathRule("/home/alice/Documents", true, FileAccessGrant::readOnly)};
    Editors e(catalog);
    FilePolicyEditorView view(e.context, PolicyEditorScope::app(app));
    EXPECT_FALSE(view.defaultRow(FilePermission::readWrite)->isEnabled());
    EXPECT_FALSE(view.customDefaultRow()->isEnabled());
    // The view has not been shown yet, so isVisible would be false for everything. isVisibleTo
    // asks whether the widget would appear once the view does.
    EXPECT_FALSE(view.addFolderButton()->isVisibleTo(&view));
    EXPECT_FALSE(view.includeGlobalRulesSwitch()->isVisibleTo(&view));
    ASSERT_EQ(view.ruleList()->rowCount(), 1);
    // The context's home directory is /home/alice, so the path is shortened to ~.
    EXPECT_EQ(view.ruleList()->titleText(0), QStringLiteral("~/Documents"));
    EXPECT_FALSE(view.ruleList()->hasRemoveButton(0));

    clickRow(view.ruleList(), 0);
    ASSERT_NE(view.sheet(), nullptr);
    // Escape closes the sheet without saving.
    QTest::keyClick(view.sheet(), Qt::Key_Escape);
    e.settle();
    EXPECT_EQ(view.sheet(), nullptr);
    EXPECT_TRUE(view.model().isFollowingGlobal());

    clickRow(view.ruleList(), 0);
    ASSERT_NE(view.sheet(), nullptr);
    view.sheet()->independentSwitch(FileOperation::delete_)->click();
    QTest::mouseClick(view.sheet()->saveButton(), Qt::LeftButton);
    e.settle();
    EXPECT_FALSE(view.model().isFollowingGlobal());
    // Still one row: the application's own rule replaces the global one for the same folder
    // instead of standing beside it.
    ASSERT_EQ(view.ruleList()->rowCount(), 1);
    EXPECT_TRUE(view.ruleList()->hasRemoveButton(0));
    EXPECT_TRUE(view.defaultRow(FilePermission::readWrite)->isEnabled());
    EXPECT_TRUE(view.includeGlobalRulesSwitch()->isVisibleTo(&view));
}

TEST(FileEditorView, ASwitchSnapsBackUntilTheStoreHasTheValueAndAFailedSaveShowsTheError) {
    Editors e;
    FilePolicyEditorView view(e.context, PolicyEditorScope::app(app));
    QTest::mouseClick(view.sourceButton(false), Qt::LeftButton);
    e.settle();
    QCheckBox* include = view.includeGlobalRulesSwitch();
    ASSERT_TRUE(include->isChecked());
    // Holds the database write, so the test can look at the switch between the edit and the end of
    // its save.
    e.w.h.policies->writeGate.close();
    include->click();  // off, but the edit has not run yet
    // Runs only Qt's events. The edit is queued on the world's main queue and has not started.
    QApplication::processEvents();
    EXPECT_TRUE(include->isChecked());  // snapped back to the stored value
    // Now the edit runs and changes the catalog in memory, while its write stops at the gate.
    e.w.h.main.runUntilIdle();
    QApplication::processEvents();
    EXPECT_FALSE(include->isChecked());  // the catalog already holds the change while the write waits
    e.w.h.policies->writeGate.open();
    e.settle();
    EXPECT_FALSE(include->isChecked());

    // The stored value is off and the click asks for on. The save throws, so the view must return
    // to off and say why.
    e.w.h.policies->failures.failNext("saveAppPolicy", std::make_exception_ptr(std::runtime_error("disk")));
    include->click();
    e.settle();
    EXPECT_FALSE(include->isChecked());  // the reloaded value
    EXPECT_FALSE(view.form()->errorText().isEmpty());
}

// The global policy has nothing to follow, so it has no source section, and no row for noAccess
// either. The count of registered applications appears in the impact text.
TEST(FileEditorView, GlobalScopeAddsAFolderThroughTheChooserAndShowsFollowers) {
    Editors e;
    e.w.registered = 3;
    e.pending = true;
    FilePolicyEditorView view(e.context, PolicyEditorScope::global());
    EXPECT_TRUE(view.isPendingNoticeShown());
    EXPECT_EQ(view.section("source"), nullptr);
    EXPECT_EQ(view.defaultRow(FilePermission::noAccess), nullptr);
    EXPECT_TRUE(view.impactText().contains(QStringLiteral("3")));
    EXPECT_TRUE(view.emptyRulesLabel()->isVisibleTo(&view));
    QTest::mouseClick(view.addFolderButton(), Qt::LeftButton);
    // A cancelled chooser must leave no sheet behind, and the button must work again right after.
    ASSERT_TRUE(e.chooser->answer(std::nullopt));  // cancelled: nothing
    EXPECT_EQ(view.sheet(), nullptr);
    QTest::mouseClick(view.addFolderButton(), Qt::LeftButton);
    // A folder outside the home directory, so its title below is the full path.
    ASSERT_TRUE(e.chooser->answer(std::string("/srv/data")));
    ASSERT_NE(view.sheet(), nullptr);
    // A new folder rule starts with read and write, and saving without touching anything keeps
    // that.
    EXPECT_EQ(view.sheet()->model().currentPermission(), FilePermission::readWrite);
    QTest::keyClick(view.sheet()->saveButton(), Qt::Key_Return);
    e.settle();
    ASSERT_EQ(view.ruleList()->rowCount(), 1);
    EXPECT_EQ(view.ruleList()->titleText(0), QStringLiteral("/srv/data"));
    EXPECT_FALSE(view.emptyRulesLabel()->isVisibleTo(&view));
    // Clicks the remove button instead of the row. The rule goes without a question, and the label
    // for the empty list takes the list's place.
    clickRow(view.ruleList(), 0, true);
    e.settle();
    EXPECT_EQ(view.ruleList()->rowCount(), 0);
    EXPECT_TRUE(view.emptyRulesLabel()->isVisibleTo(&view));
    EXPECT_FALSE(view.ruleList()->isVisibleTo(&view));
}

// ---- lock ----------------------------------------------------------------------------------------

TEST(LockEditorView, IsolationIsConfirmedAndTheSwitchFollowsTheStore) {
    Editors e;
    ForcedPolicyView view(e.context, app);
    EXPECT_FALSE(view.isClearSectionShown());
    // Turning isolation on only asks. The switch shows the stored lock, so it stays off until the
    // confirmation has been given and saved.
    view.isolateSwitch()->click();
    e.settle();
    EXPECT_FALSE(view.isolateSwitch()->isChecked());  // waits for the confirmation
    ASSERT_EQ(e.alerts->shown.size(), 1u);
    e.alerts->answer(1);
    e.settle();
    EXPECT_FALSE(view.isolateSwitch()->isChecked());
    EXPECT_FALSE(view.model().hasAnyLock());
    view.isolateSwitch()->click();
    // The question is already there when click returns, so it can be answered without settling
    // first.
    e.alerts->answer(0);
    e.settle();
    EXPECT_TRUE(view.isolateSwitch()->isChecked());
    // With the whole network locked, single hosts have nothing to add, so their field is hidden.
    EXPECT_FALSE(view.domainField()->isVisibleTo(&view));
    EXPECT_TRUE(view.isClearSectionShown());
    view.isolateSwitch()->click();  // off: no question
    e.settle();
    EXPECT_TRUE(e.alerts->shown.empty());
    EXPECT_FALSE(view.model().isNetworkLocked());
}

TEST(LockEditorView, ReturnAddsAHostAndClearsTheFieldAtOnceInvalidTextStays) {
    Editors e;
    ForcedPolicyView view(e.context, app);
    EXPECT_TRUE(view.domainMessage().isEmpty());
    QTest::keyClicks(view.domainField(), QStringLiteral("not a host"));
    EXPECT_FALSE(view.addDomainButton()->isEnabled());
    // Not only a disabled button: the editor says what is wrong.
    EXPECT_EQ(view.domainMessage(), QStringLiteral("Not a host, address or range"));
    // Return must not get around the disabled button: the text is neither added nor cleared, so
    // the person can correct it.
    QTest::keyClick(view.domainField(), Qt::Key_Return);
    EXPECT_EQ(view.domainField()->text(), QStringLiteral("not a host"));
    view.domainField()->clear();
    EXPECT_TRUE(view.domainMessage().isEmpty());
    QTest::keyClicks(view.domainField(), QStringLiteral("tracker.example"));
    EXPECT_TRUE(view.addDomainButton()->isEnabled());
    EXPECT_TRUE(view.domainMessage().isEmpty());
    QTest::keyClick(view.domainField(), Qt::Key_Return);
    // The field must be empty before the store answers. If it were cleared only afterwards, the
    // clearing would wipe out the next host, which is typed here while the first edit still waits.
    EXPECT_TRUE(view.domainField()->text().isEmpty());  // before the edit has run
    QTest::keyClicks(view.domainField(), QStringLiteral("ads.example"));
    QTest::mouseClick(view.addDomainButton(), Qt::LeftButton);
    e.settle();
    ASSERT_EQ(view.domainRows().size(), 2u);
    // Rows keep the order in which the hosts were added; sorted by name, ads.example would come
    // first.
    EXPECT_EQ(view.domainRows()[1]->titleText(), QStringLiteral("ads.example"));
    QTest::mouseClick(view.domainRows()[0]->removeButton(), Qt::LeftButton);
    e.settle();
    ASSERT_EQ(view.domainRows().size(), 1u);
    // Clears the remaining host without a question, and with no lock left the section hides
    // itself.
    QTest::mouseClick(view.clearAllButton(), Qt::LeftButton);
    e.settle();
    EXPECT_TRUE(view.domainRows().empty());
    EXPECT_FALSE(view.isClearSectionShown());
}

TEST(LockEditorView, FoldersAndChildProcesses) {
    Editors e;
    e.pending = true;
    ForcedPolicyView view(e.context, app);
    EXPECT_TRUE(view.isPendingNoticeShown());
    QTest::mouseClick(view.protectFolderButton(), Qt::LeftButton);
    ASSERT_TRUE(e.chooser->answer(std::string("/")));
    // Both edits are queued before either has run; the second must not overwrite the folder added
    // by the first.
    view.blockChildrenSwitch()->click();
    e.settle();
    ASSERT_EQ(view.folderRows().size(), 1u);
    EXPECT_EQ(view.folderRows()[0]->titleText(), QStringLiteral("/"));
    EXPECT_TRUE(view.blockChildrenSwitch()->isChecked());
}

// ---- network -------------------------------------------------------------------------------------

TEST(NetworkEditorView, FollowingThenOwnEnablesModesAndTheAddSheetSavesWithReturn) {
    Editors e;
    NetworkPolicyEditorView view(e.context, PolicyEditorScope::app(app));
    EXPECT_FALSE(view.modeRow(NetworkMode::blockAll)->isEnabled());
    // The inherited mode is shown as chosen although it cannot be changed here.
    EXPECT_TRUE(view.modeRow(NetworkMode::allowByDefault)->isChecked());
    EXPECT_FALSE(view.addButton(NetworkListKind::whitelist)->isVisibleTo(&view));
    EXPECT_EQ(view.resultBadge(), InheritanceBadge::fromGlobal);
    QTest::mouseClick(view.sourceButton(false), Qt::LeftButton);
    e.settle();
    EXPECT_TRUE(view.modeRow(NetworkMode::blockAll)->isEnabled());
    EXPECT_TRUE(view.includeSwitch(NetworkListKind::blacklist)->isVisibleTo(&view));

    QTest::mouseClick(view.addButton(NetworkListKind::blacklist), Qt::LeftButton);
    ASSERT_NE(view.sheet(), nullptr);
    EXPECT_FALSE(view.sheet()->isComposeShown());
    EXPECT_FALSE(view.sheet()->saveButton()->isEnabled());
    // A space makes the address invalid, so saving stays disabled and the footer explains it.
    QTest::keyClicks(view.sheet()->addressField(), QStringLiteral("exa mple"));
    EXPECT_FALSE(view.sheet()->saveButton()->isEnabled());
    EXPECT_FALSE(view.sheet()->hostFooterText().isEmpty());
    view.sheet()->addressField()->clear();
    // Field and model are both emptied from code, so that the address typed next starts from a
    // clean state.
    view.sheet()->model().setAddressText("");
    QTest::keyClicks(view.sheet()->addressField(), QStringLiteral("ads.example"));
    // Return in the address field saves like the button, and the sheet closes once the edit has
    // gone through.
    QTest::keyClick(view.sheet()->addressField(), Qt::Key_Return);
    e.settle();
    EXPECT_EQ(view.sheet(), nullptr);
    ASSERT_EQ(view.ruleList(NetworkListKind::blacklist)->rowCount(), 1);

    QTest::mouseClick(view.modeRow(NetworkMode::blockAll), Qt::LeftButton);
    e.settle();
    EXPECT_TRUE(view.modeRow(NetworkMode::blockAll)->isChecked());
    // When everything is blocked, a list of blocked hosts has no effect and is hidden.
    EXPECT_FALSE(view.listSection(NetworkListKind::blacklist)->isVisibleTo(&view));
    EXPECT_FALSE(view.resultFooter().isEmpty());
}

TEST(NetworkEditorView, EditingKeepsTheExactHostAndTimedRulesRefreshEachMinute) {
    PolicyCatalog catalog = emptyCatalog();
    // The rule ends 90 s after the start of the virtual clock. A fresh VirtualClock supplies that
    // date before the Editors exist.
    NetworkRule exact = hostRule("api.example.com", VirtualClock().currentDate().addingTimeInterval(90));
    catalog.global.network.whitelist = {exact};
    Editors e(catalog);
    NetworkPolicyEditorView view(e.context, PolicyEditorScope::global());
    EXPECT_TRUE(view.isMinuteTimerActive());
    ASSERT_EQ(view.ruleList(NetworkListKind::whitelist)->rowCount(), 1);
    EXPECT_TRUE(view.ruleList(NetworkListKind::whitelist)->detailTexts(0).join(' ').contains(QStringLiteral("1")));
    // Moves time to 120 s, which is 30 s past the rule's end. The view is then told directly that
    // a minute has passed, without waiting for its real timer.
    e.w.h.clock.advance(std::chrono::seconds(120));
    view.minutePassed();
    const QStringList details = view.ruleList(NetworkListKind::whitelist)->detailTexts(0);
    EXPECT_TRUE(details.contains(localized("network.rule.expired"))) << details.join('|').toStdString();

    clickRow(view.ruleList(NetworkListKind::whitelist), 0);
    ASSERT_NE(view.sheet(), nullptr);
    // Saving an untouched sheet must write back an equal rule, with the same host and end, even
    // though it has expired meanwhile.
    QTest::mouseClick(view.sheet()->saveButton(), Qt::LeftButton);
    e.settle();
    EXPECT_EQ(e.w.store->catalog().global.network.whitelist, std::vector<NetworkRule>{exact});
}

TEST(NetworkEditorView, ForcedIsolationHidesTheListsAndShowsTheLock) {
    PolicyCatalog catalog = emptyCatalog();
    // The first argument of the network lock isolates the application; the host list beside it is
    // empty.
    catalog.forcedByApp.insert_or_assign(app, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    Editors e(catalog);
    NetworkPolicyEditorView view(e.context, PolicyEditorScope::app(app));
    EXPECT_TRUE(view.isForcedIsolationShown());
    EXPECT_FALSE(view.listSection(NetworkListKind::whitelist)->isVisibleTo(&view));
    EXPECT_EQ(view.resultBadge(), InheritanceBadge::forced);
    // No timed rule is on show, so there is nothing to refresh each minute.
    EXPECT_FALSE(view.isMinuteTimerActive());
}

// ---- global defaults -----------------------------------------------------------------------------

TEST(GlobalControlView, RowsOpenTheirEditorsAndChipsFollowAChoice) {
    Editors e;
    e.w.registered = 4;
    // The page has no parent, so the test owns it and deletes it while the Editors it points into
    // still exist.
    QWidget* page = makeGlobalControlPage(e.context, std::nullopt);
    auto* view = static_cast<GlobalControlView*>(page);
    // Without a section the page starts at the hub. A section, as in the second half, opens its
    // editor at once.
    EXPECT_EQ(view->openedEditor(), nullptr);
    EXPECT_TRUE(view->hub()->followersText(PolicySection::childProcess).contains(QStringLiteral("4")));
    QTest::mouseClick(view->hub()->row(PolicySection::childProcess), Qt::LeftButton);
    // The cast also checks the kind: it gives null if another section's editor was opened.
    auto* child = qobject_cast<GlobalChildProcessView*>(view->openedEditor());
    ASSERT_NE(child, nullptr);
    QTest::mouseClick(child->row(ChildProcessPolicy::block), Qt::LeftButton);
    e.settle();
    EXPECT_TRUE(child->row(ChildProcessPolicy::block)->isChecked());
    // The choice was made in the editor, so the hub's chip must have picked it up from the store.
    view->back();
    e.settle();
    EXPECT_EQ(view->hub()->chipText(PolicySection::childProcess), localized("childProcess.block.title"));
    delete page;

    QWidget* opened = makeGlobalControlPage(e.context, PolicySection::network);
    EXPECT_NE(qobject_cast<NetworkPolicyEditorView*>(static_cast<GlobalControlView*>(opened)->openedEditor()), nullptr);
    delete opened;
}

TEST(PolicyEditorPages, EachApplicationEditorIsMadeForItsApplication) {
    Editors e;
    // Set before the pages are made, since each shows the application's name as its subtitle.
    e.context.displayName = [](const AppIdentity&) { return std::optional<std::string>("Example"); };
    for (AppPolicyEditor kind : {AppPolicyEditor::network, AppPolicyEditor::files, AppPolicyEditor::lock}) {
        std::unique_ptr<QWidget> page(makeAppPolicyEditor(e.context, kind, app));
        // All three editors must share this base class, through which their form is reached.
        auto* editor = qobject_cast<EditorPageWidget*>(page.get());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->form()->subtitleText(), QStringLiteral("Example"));
    }
}

TEST(EditorWindow, PlacementStaysOnTheScreenOfTheMainWindow) {
    // The anchor is the main window, available the usable part of its screen, and frame what the
    // window manager draws around the editor. The expected rectangle leaves that frame out.
    struct Case {
        const char* name;
        QRect anchor, available;
        QMargins frame;
        QRect expected;
    };
    const QMargins titleBar(0, 40, 0, 0);
    // The editor is centred on the anchor and then pushed inside the screen. In the first case the
    // middle is 600 + 450 = 1050, less half of 760 gives 670, but the right edge allows only 1280
    // - 760 = 520. In the second, 350 - 320 = 30 would put the title bar off the top, so y becomes
    // 40. On the small screen the height shrinks to 500 - 40 = 460.
    const std::vector<Case> cases = {
        {"main window at the right of 1280x800", QRect(600, 100, 900, 600), QRect(0, 0, 1280, 800), titleBar,
         QRect(520, 80, 760, 640)},
        {"centred on 1024x700", QRect(0, 0, 1024, 700), QRect(0, 0, 1024, 700), titleBar, QRect(132, 40, 760, 640)},
        {"a screen smaller than the editor", QRect(0, 0, 800, 500), QRect(0, 0, 800, 500), titleBar, QRect(20, 40, 760, 460)},
        {"the second of two screens", QRect(1400, 100, 1280, 800), QRect(1280, 0, 1920, 1080), titleBar,
         QRect(1660, 180, 760, 640)},
        {"main window half off the left edge", QRect(-500, 300, 800, 600), QRect(0, 0, 1280, 800), titleBar,
         QRect(0, 160, 760, 640)},
        {"a frame on every side", QRect(0, 0, 800, 800), QRect(0, 0, 800, 800), QMargins(2, 2, 2, 2), QRect(20, 80, 760, 640)},
    };
    for (const Case& c : cases) {
        const QRect placed = editorWindowGeometry(editorWindowSize, c.anchor, c.available, c.frame);
        EXPECT_EQ(placed, c.expected) << c.name;
        // The frame counts too: in the first case the title bar takes y from 40 to 80, still on
        // the screen.
        EXPECT_TRUE(c.available.contains(placed.marginsAdded(c.frame))) << c.name;
    }
}

TEST(EditorWindow, TitledWithWhatItEditsAndItsDialogsOpenOverIt) {
    QWidget main;
    main.resize(900, 600);
    main.show();
    Editors e;
    e.context.displayName = [](const AppIdentity&) { return std::optional<std::string>("Example"); };
    // The running program's dialogs over the main window, as the shell makes them.
    e.context.folderChooser = std::make_shared<QtFolderChooser>(&main);
    e.context.alerts = std::make_shared<QtAlertPresenter>(&main);
    // A QPointer turns null when its widget is deleted, which is how the end of this test sees
    // that closing the editor destroyed it.
    QPointer<QWidget> editor = makeAppPolicyEditor(e.context, AppPolicyEditor::lock, app, &main);
    showEditorWindow(editor, &main);
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isWindow());
    // The editor is a window of its own but still a child of the main window.
    EXPECT_EQ(editor->parentWidget(), &main);
    EXPECT_EQ(editor->windowTitle(), localized("forced.title") + QStringLiteral(" — Example"));
    // The frame is compared, not only the content, so a title bar above the screen's edge would
    // fail.
    const QRect screen = main.screen()->availableGeometry();
    const QRect frame = editor->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                                        << " on " << screen.width() << "x" << screen.height();

    auto* view = qobject_cast<ForcedPolicyView*>(editor.data());
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(view->protectFolderButton(), Qt::LeftButton);
    // The chooser was made for the main window. Finding its dialog among the editor's children
    // shows that the editor's own window is used instead.
    QFileDialog* chooser = editor->findChild<QFileDialog*>();
    ASSERT_NE(chooser, nullptr) << "the folder chooser opens over the editor, not the main window";
    EXPECT_EQ(chooser->parentWidget(), editor.data());
    // Ends the open question as a cancel before the editor closes.
    chooser->reject();
    e.settle();
    editor->close();
    QApplication::processEvents();
    // Closing only schedules the deletion; without an event loop it happens here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(editor) << "closing the editor ends it";
}

TEST(NetworkRuleSheetView, EveryPlaceholderShowsWholeInBothLanguages) {
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::Chinese, QLocale::China)}) {
        // The language is set for the whole program, so it is put back to English at the end for
        // the tests that compare English text.
        ASSERT_TRUE(QtLocalizer::install(locale));
        Editors e;
        auto model = std::make_shared<NetworkRuleSheetModel>(NetworkListKind::blacklist, std::nullopt, nullptr,
                                                             std::string("Example"));
        // Saving is not part of this test, so the callback does nothing.
        NetworkRuleSheetView sheet(model, *e.context.main, [](NetworkRule) {});
        // The fields get their real widths only once the sheet is shown and laid out.
        sheet.show();
        for (MatchKind kind : {MatchKind::address, MatchKind::keyword}) {
            // The placeholders are checked again for each kind of match, after the sheet has taken
            // in the change.
            model->setMatchKind(kind);
            QApplication::processEvents();
            for (QLineEdit* field : {sheet.addressField(), sheet.portField()}) {
                ASSERT_FALSE(field->placeholderText().isEmpty());
                EXPECT_GE(field->width(), placeholderWidth(field))
                    << locale.name().toStdString() << ": " << field->placeholderText().toStdString() << " is cut";
            }
        }
    }
    QtLocalizer::install(QLocale(QLocale::English));
}

}  // namespace
}  // namespace harrowmet
