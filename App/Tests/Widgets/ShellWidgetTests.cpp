/*
 * Tests the frame around the pages: the sidebar and its page area, the tray menu, the tiles and
 * icons, and the main window. In the RootView tests clicks travel from the list to the model,
 * while router requests and model changes travel back to the view, which catches up when the event
 * loop runs; hence processEvents() before pages, rows and alerts are read. The tray tests turn
 * ProtectionInputs into a menu with statusMenu(), render it, and look the actions up by id.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatTileWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Navigation/MainWindowView.h"
#include "UI/Navigation/RootView.h"
#include "UI/Navigation/TrayMenuView.h"

namespace harrowmet {
namespace {

// The order of the members matters: model is built from router, and view from model and alerts.
// Each is therefore constructed after what it uses and destroyed before it.
struct RootFixture {
    NavigationRouter router;
    RootViewModel model{router, [](const AppIdentity&) { return true; }, [] {}};
    FakeAlertPresenter alerts;
    RootView view{model, alerts};
};

// The rectangle is in viewport coordinates, so clicks aimed with it must be sent to
// list->viewport() and not to the list.
QRect rowRect(QListWidget* list, int row) { return list->visualItemRect(list->item(row)); }

TEST(RootView, AClickInTheSidebarReachesTheModelAndShowsThatPage) {
    RootFixture f;
    f.view.resize(1120, 730);
    f.view.show();
    auto* list = f.view.sidebar();
    ASSERT_EQ(list->count(), 8);
    EXPECT_EQ(list->currentRow(), 0);
    std::vector<FeatureDestination> made;
    f.view.setPageFactory([&made](FeatureDestination destination, const RootViewModel::Detail&) {
        made.push_back(destination);
        auto* page = new QWidget;
        // The object name lets the test tell which page is on show. It is built from data and
        // length, so it does not rely on a terminating null.
        page->setObjectName(QString::fromLatin1(rawValue(destination).data(), int(rawValue(destination).size())));
        return page;
    });
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(list, 5).center());
    EXPECT_EQ(f.model.shownDestination(), FeatureDestination::settings);
    QApplication::processEvents();
    ASSERT_NE(f.view.currentPage(), nullptr);
    EXPECT_EQ(f.view.currentPage()->objectName(), QStringLiteral("settings"));
    // Looks only at the last entry, since a page for the first destination may have been built
    // before the click.
    EXPECT_EQ(made.back(), FeatureDestination::settings);
}

TEST(RootView, AClickOnTheSelectedEntryStartsItsPageAfreshAndAClickThatSelectsBuildsItOnce) {
    RootFixture f;
    f.view.resize(1120, 730);
    f.view.show();
    auto* list = f.view.sidebar();
    std::vector<FeatureDestination> made;
    f.view.setPageFactory([&made](FeatureDestination destination, const RootViewModel::Detail&) {
        made.push_back(destination);
        return new QWidget;
    });
    // Setting the factory may already have built a page for the current entry, so the record
    // starts afresh before the counted clicks.
    made.clear();
    // Applications is row 1: selecting it builds its page once.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(list, 1).center());
    QApplication::processEvents();
    ASSERT_EQ(f.model.shownDestination(), FeatureDestination::applications);
    EXPECT_EQ(made, std::vector<FeatureDestination>{FeatureDestination::applications});
    QWidget* applicationPage = f.view.currentPage();

    // On an application's page, a click on the entry already selected goes back to the list: a fresh page.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(list, 1).center());
    QApplication::processEvents();
    // One entry comes from selecting the row and one from clicking it again, so a doubled build on
    // either click would make this list longer.
    EXPECT_EQ(made, (std::vector<FeatureDestination>{FeatureDestination::applications, FeatureDestination::applications}));
    EXPECT_NE(f.view.currentPage(), applicationPage);
    EXPECT_EQ(f.model.shownDestination(), FeatureDestination::applications);
}

TEST(RootView, RouterRequestsSelectTheRowAndChangesCoalesceIntoOneRefresh) {
    RootFixture f;
    // Counted from a baseline because building the view may refresh it too. The router request and
    // the protection change below are two changes, yet they add only one.
    const int before = f.view.refreshCount();
    f.router.show(FeatureDestination::activity);
    ProtectionInputs inputs;
    inputs.pendingAsks = 2;
    inputs.filter = ExtensionStatus::active();
    f.model.setProtection(inputs);
    QApplication::processEvents();
    EXPECT_EQ(f.view.refreshCount(), before + 1);
    EXPECT_EQ(f.view.sidebar()->currentRow(), 2);
    // This role carries the number of waiting asks on the activity row. With nothing to count it
    // holds an invalid variant, not zero, as row 1 shows here and row 2 shows once the asks drop
    // to 0.
    EXPECT_EQ(f.view.sidebar()->item(2)->data(Qt::UserRole + 1).toLongLong(), 2);
    EXPECT_FALSE(f.view.sidebar()->item(1)->data(Qt::UserRole + 1).isValid());
    EXPECT_EQ(f.view.footerText(), QStringLiteral("Protection is on"));
    // The rows are the same items, updated in place.
    QListWidgetItem* row = f.view.sidebar()->item(2);
    inputs.pendingAsks = 0;
    f.model.setProtection(inputs);
    QApplication::processEvents();
    EXPECT_EQ(f.view.sidebar()->item(2), row);
    EXPECT_FALSE(row->data(Qt::UserRole + 1).isValid());
}

TEST(RootView, ErrorsRaiseOneAlertAndDismissingItClearsThem) {
    RootFixture f;
    f.model.setErrors(UserFacingError(Uuid::random(), "storage.error.query"), std::nullopt);
    QApplication::processEvents();
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].request.message, LocalizedText("storage.error.query"));
    // Answering the alert is what empties the model's alert; the test makes no separate call to
    // clear it.
    f.alerts.answer(0);
    EXPECT_EQ(f.model.alert(), std::nullopt);
}

TEST(TrayMenuView, RendersTheModelAndUpdatesInPlace) {
    std::vector<MenuAction> chosen;
    TrayMenuView tray([&](const MenuItem& item) { chosen.push_back(item.action); }, [] {});
    ProtectionInputs inputs;
    inputs.filter = ExtensionStatus::active();
    // A fixed formatter keeps the menu text independent of the locale and time zone of the
    // machine, whatever date is passed.
    const auto time = [](Date) { return std::string("12:00"); };
    tray.render(statusMenu(inputs, false, time));
    QAction* status = tray.action("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Protection: On"));
    EXPECT_FALSE(status->isEnabled());
    EXPECT_TRUE(tray.action("pause")->isVisible());
    EXPECT_FALSE(tray.action("resume")->isVisible());
    EXPECT_FALSE(tray.isIconDimmed());

    // Installed without being active reads as "Off" and dims the icon. The date set below adds the
    // line that says when protection resumes.
    inputs.filter = ExtensionStatus::installed();
    inputs.hasPauser = true;
    inputs.automaticResumeDate = Date::fromSecondsSince1970(0);
    tray.render(statusMenu(inputs, false, time));
    // The same pointer after a second render shows that the action was updated and not replaced,
    // so the checks on status still read a live object.
    EXPECT_EQ(tray.action("status"), status);
    EXPECT_EQ(status->text(), QStringLiteral("Protection: Off"));
    EXPECT_TRUE(tray.action("resume")->isVisible());
    EXPECT_EQ(tray.action("autoResume")->text(), QStringLiteral("Resumes at 12:00"));
    EXPECT_TRUE(tray.isIconDimmed());

    // Triggering an action hands its whole MenuItem to the callback, which keeps the action value.
    // The timed entry "pause.15" therefore arrives as pauseTimed.
    tray.action("pause.15")->trigger();
    tray.action("settings")->trigger();
    tray.action("quit")->trigger();
    EXPECT_EQ(chosen, (std::vector<MenuAction>{MenuAction::pauseTimed, MenuAction::showSettings, MenuAction::quit}));
}

TEST(TrayMenuView, ShowsNoShortcutsItCannotTakeAndNoRemovalForAnotherUsersServices) {
    TrayMenuView tray([](const MenuItem&) {}, [] {});
    ProtectionInputs inputs;
    inputs.filter = ExtensionStatus::active();
    const auto time = [](Date) { return std::string("12:00"); };
    tray.render(statusMenu(inputs, false, time));
    for (const char* id : {"applications", "activity", "globalControl", "settings", "quit"}) {
        ASSERT_NE(tray.action(id), nullptr) << id;
        EXPECT_TRUE(tray.action(id)->shortcut().isEmpty()) << id;
    }
    EXPECT_TRUE(tray.action("uninstall")->isVisible());
    // Only this flag changes between the two renders, so it alone accounts for the removal entry
    // disappearing.
    inputs.belongsToAnotherUser = true;
    tray.render(statusMenu(inputs, false, time));
    EXPECT_FALSE(tray.action("uninstall")->isVisible());
}

TEST(DesignSystem, ATileIsAButtonOnlyWithAnAction) {
    StatTileWidget tile;
    tile.setTile(7, LocalizedText("sidebar.activity"), SemanticStatus::block, true);
    // Without an action the tile stays out of the tab order. Setting one gives it strong focus, so
    // that the keyboard can reach it as well as the mouse.
    EXPECT_EQ(tile.focusPolicy(), Qt::NoFocus);
    int pressed = 0;
    tile.setAction([&] { ++pressed; });
    EXPECT_EQ(tile.focusPolicy(), Qt::StrongFocus);
    // The tile is not shown in this test, so it gets an explicit size for the click at its centre
    // to land in.
    tile.resize(120, 60);
    QTest::keyClick(&tile, Qt::Key_Space);
    QTest::mouseClick(&tile, Qt::LeftButton);
    // Space and the click must each run the action once, which makes 2.
    EXPECT_EQ(pressed, 2);
}

TEST(DesignSystem, EverySymbolHasAnIconOffscreen) {
    for (FeatureDestination d : featureDestinationAllCases) {
        EXPECT_FALSE(QtSymbolIcons::icon(systemImage(d)).isNull()) << systemImage(d);
        // An icon can be non-null and still draw nothing at a given size, so a pixmap is requested
        // as well.
        EXPECT_FALSE(QtSymbolIcons::icon(systemImage(d)).pixmap(18, 18).isNull()) << systemImage(d);
    }
    for (const char* symbol : {"info.circle", "exclamationmark.triangle", "globe", "app"})
        EXPECT_FALSE(QtSymbolIcons::icon(symbol).pixmap(18, 18).isNull()) << symbol;
    EXPECT_FALSE(QtSymbolIcons::applicationIcon().pixmap(64, 64).isNull());
}

TEST(MainWindowView, ClosingHidesTheWindowAndKeepsIt) {
    MainWindowView window;
    EXPECT_EQ(window.size(), QSize(MainWindowView::defaultWidth, MainWindowView::defaultHeight));
    int closed = 0;
    window.onClosed = [&] { ++closed; };
    window.show();
    ASSERT_TRUE(window.isVisible());
    // Closing must only hide the window: the callback runs once and the same object can be shown
    // again afterwards.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(closed, 1);
    window.show();
    EXPECT_TRUE(window.isVisible());
}

TEST(MainWindowView, ALaunchFailureOffersARetry) {
    MainWindowView window;
    int retries = 0;
    window.showFailure(UserFacingError(Uuid::random(), "storage.error.unavailable"), [&] { ++retries; });
    // Looked up by object name and base class, so the test depends on the name "retry" but not on
    // the label or the concrete button type.
    auto* retry = window.findChild<QAbstractButton*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace harrowmet
