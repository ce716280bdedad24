/*
 * Exercises the applications list, its sheets, the detail page, the child process options and the
 * triage sheet as live widgets over a world of fake applications. Tests change the store or click
 * a control, pump the services and the Qt event loop, and then read both the widgets and the
 * stored policy. Checks on the list also compare running change counters, which tell an update in
 * place from rows being removed and inserted again. The text fitting tests repeat their checks in
 * English and Chinese and put the language back afterwards, as it is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "Features/Applications/ChildProcess/ChildProcessPolicyView.h"
#include "Features/Applications/Detail/AppDetailView.h"
#include "Features/Applications/List/AddApplicationSheetView.h"
#include "Features/Applications/List/ApplicationsListView.h"
#include "Features/Applications/List/NewAppSetupSheetView.h"
#include "Features/Applications/List/QtApplicationsListModel.h"
#include "Features/Applications/Triage/NewAppTriageView.h"
#include "UI/ApplicationsTestSupport.h"
#include "UI/OriginTestSupport.h"
#include "Widgets/TextFitSupport.h"
#include "UI/DesignSystem/QtTextFit.h"
#include "UI/DesignSystem/StatTileWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace applications_widget_tests {

using namespace harrowmet::testing;

/// Runs the services' main thread and the Qt event loop until both are quiet.
void pump(ApplicationsWorld& w) {
    // Each side can queue work for the other, so one pass may leave something undone. Five is a
    // fixed number of rounds and not a test for quiet: a longer chain of hand-overs would need
    // more.
    for (int i = 0; i < 5; ++i) {
        w.drain();
        QApplication::processEvents();
    }
}

// Members are destroyed in reverse order, so the view goes first, then the world it refers to, and
// last the origins whose lookup it was given.
struct ListFixture {
    FakeOrigins origins;
    ApplicationsWorld w;
    std::unique_ptr<ApplicationsListView> view;
    // Kept apart from construction so that a test can add applications first and have them in the
    // list from the start.
    void open() {
        ApplicationsServices services = w.services();
        services.origin = origins.lookup();
        view = std::make_unique<ApplicationsListView>(std::move(services), w.alerts, w.chooser);
        view->resize(900, 600);
        view->show();
        pump(w);
    }
    // Reads the rows of the list model, so the names come back filtered and in the order shown.
    std::vector<std::string> shownNames() {
        std::vector<std::string> names;
        for (const auto& row : view->rows()->rows()) names.push_back(row.name);
        return names;
    }
};

TEST(ApplicationsListView, ShowsRowsSearchesAndKeepsTheSelectionAcrossChanges) {
    ListFixture f;
    f.w.add("org.example.Beta", "Beta");
    f.w.add("org.example.Delta", "Delta");
    f.open();
    // Page 2 holds the list. Other tests here meet page 0 for the empty state and page 3 for an
    // application's own page.
    ASSERT_EQ(f.view->shownPage(), 2);
    EXPECT_EQ(f.shownNames(), (std::vector<std::string>{"Beta", "Delta"}));

    f.view->list()->setCurrentIndex(f.view->rows()->index(1));
    // A copy of the running totals. Later checks compare differences, so rows inserted while the
    // list opened do not count.
    auto before = f.view->rows()->totalChanges();
    f.w.add("org.example.Alpha", "Alpha");
    pump(f.w);
    EXPECT_EQ(f.shownNames(), (std::vector<std::string>{"Alpha", "Beta", "Delta"}));
    // One insertion and no removal mean the model took in Alpha as a single change. A reset of the
    // rows would lose the selection checked below, which has to move from row 1 to row 2.
    EXPECT_EQ(f.view->rows()->totalChanges().inserted, before.inserted + 1);
    EXPECT_EQ(f.view->rows()->totalChanges().removed, before.removed);
    EXPECT_EQ(f.view->list()->currentIndex().row(), 2);  // still Delta

    // Capital letters from the middle of the name: "ELT" finds Delta, so the search ignores case
    // and is not tied to the beginning.
    QTest::keyClicks(f.view->search(), "ELT");
    pump(f.w);
    EXPECT_EQ(f.shownNames(), std::vector<std::string>{"Delta"});
    f.view->search()->clear();
    pump(f.w);

    // A preset applied elsewhere changes the row in place.
    const AppIdentity delta = f.view->rows()->rows()[2].id;
    before = f.view->rows()->totalChanges();
    f.w.apply(ProtectionPreset::noNetwork, delta);
    pump(f.w);
    // The preset must count as exactly one changed row. A removal followed by an insertion would
    // end with the same names but disturb the selection.
    EXPECT_EQ(f.view->rows()->totalChanges().changed, before.changed + 1);
    EXPECT_EQ(f.view->rows()->totalChanges().inserted, before.inserted);
    EXPECT_EQ(f.view->rows()->totalChanges().removed, before.removed);
    // Compares the text's key and not its wording, so the check does not depend on the language
    // installed.
    EXPECT_EQ(f.view->rows()->rows()[2].chips.back().text.key(), "protectionMode.noNetwork");
}

TEST(ApplicationsListView, ARowSaysWhereItsProgramComesFromOnceKnownInPlace) {
    ListFixture f;
    const AppRecord beta = f.w.add("org.example.Beta", "Beta");
    f.open();
    ASSERT_EQ(f.view->rows()->rowCount(), 1);
    const QModelIndex row = f.view->rows()->index(0);
    // Until the origin is known the row must make no claim at all, neither for a package nor
    // against one.
    EXPECT_EQ(f.view->rows()->data(row, Qt::AccessibleTextRole).toString().count(QStringLiteral("package")), 0);
    const auto before = f.view->rows()->totalChanges();
    // Learned after the list is open, so the existing row has to be updated, not built with the
    // answer.
    f.origins.learn(*beta.path, fromNoPackage());
    pump(f.w);
    EXPECT_EQ(f.view->rows()->totalChanges().changed, before.changed + 1);
    EXPECT_EQ(f.view->rows()->totalChanges().inserted, before.inserted);
    EXPECT_TRUE(f.view->rows()->data(row, Qt::AccessibleTextRole).toString().contains(QStringLiteral("Not from a package")));
    EXPECT_TRUE(f.view->rows()->rows()[0].isOutsidePackage);
}

TEST(ApplicationsListView, RowsDoNotMoveUnderThePointerWhileANewApplicationArrives) {
    ListFixture f;
    f.w.add("org.example.Beta", "Beta");
    f.w.add("org.example.Delta", "Delta");
    f.open();
    QWidget* viewport = f.view->list()->viewport();
    const QPoint onDelta = f.view->list()->visualRect(f.view->rows()->index(1)).center();
    // The enter event is sent by hand, since no real pointer moves in the test. It tells the list
    // that the pointer is over its viewport, which is what holds back the new order.
    QEnterEvent enter(onDelta, viewport->mapToGlobal(onDelta), viewport->mapToGlobal(onDelta));
    QCoreApplication::sendEvent(viewport, &enter);

    // A new application sorts first: the person aiming at Delta must still click Delta.
    f.w.add("org.example.Alpha", "Alpha");
    pump(f.w);
    // Alpha is in the store by now but kept out of the rows. Shown at once, it would push Delta
    // from row 1 to row 2 and put Beta under the point clicked next.
    EXPECT_EQ(f.shownNames(), (std::vector<std::string>{"Beta", "Delta"}));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, onDelta);
    EXPECT_EQ(f.view->rows()->rows()[static_cast<std::size_t>(f.view->list()->currentIndex().row())].name, "Delta");

    // A change in place still shows at once.
    const AppIdentity beta = f.view->rows()->rows()[0].id;
    // A changed chip moves no row, so it need not wait for the pointer to leave.
    f.w.apply(ProtectionPreset::noNetwork, beta);
    pump(f.w);
    EXPECT_EQ(f.view->rows()->rows()[0].chips.back().text.key(), "protectionMode.noNetwork");

    // Once the pointer leaves, the list takes its new order, keeping the selection.
    QEvent leave(QEvent::Leave);
    // sendEvent delivers the event directly and nothing is pumped before the check, so the held
    // order has to be applied while the leave event is handled.
    QCoreApplication::sendEvent(viewport, &leave);
    EXPECT_EQ(f.shownNames(), (std::vector<std::string>{"Alpha", "Beta", "Delta"}));
    // Delta was selected in row 1 and is now in row 2; the selection must follow the application,
    // not the row number.
    EXPECT_EQ(f.view->rows()->rows()[static_cast<std::size_t>(f.view->list()->currentIndex().row())].name, "Delta");
}

TEST(ApplicationsListView, TilesFilterAndTheEmptyStateShowsWithoutApplications) {
    ListFixture f;
    f.open();
    EXPECT_EQ(f.view->shownPage(), 0);
    const AppRecord a = f.w.add("org.example.A", "A");
    f.w.add("org.example.B", "B");
    // A gets a setting of its own while B keeps following the global one, so the tile for own
    // settings must leave just A.
    f.w.apply(ProtectionPreset::relaxed, a.identity());
    pump(f.w);
    EXPECT_EQ(f.view->shownPage(), 2);
    StatTileWidget* own = f.view->tile(ApplicationsListViewModel::ListFilter::ownSettings);
    ASSERT_TRUE(own->isVisible());
    QTest::mouseClick(own, Qt::LeftButton);
    pump(f.w);
    EXPECT_EQ(f.shownNames(), std::vector<std::string>{"A"});
    EXPECT_TRUE(own->isSelected());
    // Neither application was given that mode, so its tile has nothing to count and stays out of
    // sight.
    EXPECT_FALSE(f.view->tile(ApplicationsListViewModel::ListFilter::trusted)->isVisible());
}

TEST(ApplicationsListView, AddingOpensTheSetupSheetOnceTheAddSheetHasGone) {
    ListFixture f;
    f.w.add("org.example.A", "A");
    // Made with entry() and not add(), so the program can be picked in the sheet but is not yet
    // one of the listed applications.
    const std::string fresh = f.w.apps.entry("org.example.New", "New", "new");
    f.open();
    QTest::mouseClick(f.view->addButton(), Qt::LeftButton);
    pump(f.w);
    ASSERT_NE(f.view->addSheet(), nullptr);
    // Picks through the sheet's model instead of clicking a row, so the test does not depend on
    // where the row is drawn.
    f.view->addSheet()->model().pickRow(fresh);
    pump(f.w);
    // The two sheets follow one another: the first must be gone by the time the second is up. Both
    // are asked for again from the view, since a pointer kept from before the pump may no longer
    // be valid.
    EXPECT_EQ(f.view->addSheet(), nullptr);
    ASSERT_NE(f.view->setupSheet(), nullptr);
    NewAppSetupSheetView* setup = f.view->setupSheet();
    EXPECT_FALSE(setup->askButton()->isVisible());  // no assistant
    QTest::mouseClick(setup->presetButton(ProtectionPreset::relaxed), Qt::LeftButton);
    // Choosing a preset and applying it are separate steps; the store is read after the apply.
    QTest::mouseClick(setup->applyButton(), Qt::LeftButton);
    pump(f.w);
    EXPECT_EQ(f.view->setupSheet(), nullptr);
    EXPECT_EQ(f.w.store->protectionMode(AppIdentity("org.example.New")), ProtectionMode::relaxed);
}

TEST(ApplicationsListView, OpeningARowShowsTheApplicationsPageAndBack) {
    ListFixture f;
    f.w.add("org.example.A", "A");
    f.open();
    // Emits the signal itself, because whether a single or a double click activates an item
    // depends on the platform's style.
    f.view->list()->activated(f.view->rows()->index(0));
    pump(f.w);
    ASSERT_NE(f.view->detail(), nullptr);
    EXPECT_EQ(f.view->shownPage(), 3);
    EXPECT_EQ(f.view->detail()->titleLabel()->text(), QStringLiteral("A"));
    f.view->closeApplication();
    pump(f.w);
    EXPECT_EQ(f.view->shownPage(), 2);
}

TEST(AppDetailView, PresetsAskForConfirmationAndSectionsOpenTheirEditors) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    AppDetailView view(a, w.services(), w.alerts, false);
    std::vector<AppSection> opened;
    // Records the sections in the order they are asked for, in place of opening real editors.
    view.model().openEditor = [&](AppSection section, const AppIdentity&) { opened.push_back(section); };
    view.resize(700, 900);
    view.show();
    pump(w);
    EXPECT_TRUE(view.presetButton(ProtectionPreset::followGlobal)->isChecked());
    EXPECT_TRUE(view.origin()->text().isEmpty()) << "no origin known, no signature claimed";
    EXPECT_FALSE(view.explainButton()->isVisible());

    QTest::mouseClick(view.presetButton(ProtectionPreset::noNetwork), Qt::LeftButton);
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    // A checkable button turns on when clicked, so the page has to keep the old preset checked
    // until the alert has been answered.
    EXPECT_TRUE(view.presetButton(ProtectionPreset::followGlobal)->isChecked());  // not before confirmation
    // Takes the alert's first choice, which is the one that goes ahead with the preset.
    w.alerts.answer(0);
    pump(w);
    EXPECT_TRUE(view.presetButton(ProtectionPreset::noNetwork)->isChecked());
    EXPECT_EQ(view.headerChip()->text(), QStringLiteral("No network"));

    QTest::mouseClick(view.sectionButton(AppSection::network), Qt::LeftButton);
    QTest::mouseClick(view.sectionButton(AppSection::forced), Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<AppSection>{AppSection::network, AppSection::forced}));
    // Unlike the two sections before, this one is checked through a view that the page itself
    // holds.
    QTest::mouseClick(view.sectionButton(AppSection::childProcess), Qt::LeftButton);
    pump(w);
    ASSERT_NE(view.childProcesses(), nullptr);
    EXPECT_TRUE(view.childProcesses()->isVisible());
}

TEST(ChildProcessPolicyView, TheSourcePickerShowsAndHidesTheOptions) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    AppDetailViewModel model(a, *w.store);
    ChildProcessPolicyView view(model, *w.registry, w.h.main, false);
    view.show();
    pump(w);
    // A new application follows the global policy, so there is nothing of its own to choose and
    // the footer is shown instead. Choosing its own policy reveals the options.
    EXPECT_FALSE(view.options()->isVisible());
    EXPECT_TRUE(view.sourceFooter()->isVisible());
    QTest::mouseClick(view.ownButton(), Qt::LeftButton);
    pump(w);
    EXPECT_TRUE(view.options()->isVisible());
    QTest::mouseClick(view.option(ChildProcessPolicy::block), Qt::LeftButton);
    pump(w);
    EXPECT_TRUE(view.option(ChildProcessPolicy::block)->isChecked());
    // The chip shows the policy in effect, so it has to follow the option just chosen.
    EXPECT_EQ(view.effectiveChip()->status(), SemanticStatus::block);
}

TEST(NewAppTriageView, EveryPresetNameShowsWholeInBothLanguages) {
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::Chinese, QLocale::China)}) {
        ASSERT_TRUE(QtLocalizer::install(locale));
        ApplicationsWorld w;
        const AppRecord a = w.add("org.example.A", "A");
        const AppRecord b = w.add("org.example.B", "An Application With A Rather Long Name");
        auto model = std::make_unique<NewAppTriageViewModel>(std::vector<AppRecord>{a, b}, *w.store, w.discovery.get(), nullptr);
        NewAppTriageView view(std::move(model), *w.registry, w.h.main);
        view.show();
        QApplication::processEvents();
        const auto pickers = view.findChildren<QComboBox*>();
        ASSERT_EQ(pickers.size(), 2);
        for (QComboBox* picker : pickers) {
            // Measures each entry of the picker, not just the selected one, because a person may
            // choose the longest later.
            int widest = 0;
            for (int i = 0; i < picker->count(); ++i)
                widest = std::max(widest, picker->fontMetrics().horizontalAdvance(picker->itemText(i)));
            // "Follow global defaults" was cut to "Follow global defaul" by a fixed width.
            EXPECT_GE(picker->width(), picker->sizeHint().width()) << locale.name().toStdString();
            // Strictly wider than the longest text, since the frame and the arrow need room as
            // well.
            EXPECT_GT(picker->width(), widest) << locale.name().toStdString();
            // Three levels up from the picker is taken to be the viewport of the sheet. Another
            // container between them would make this measure a different widget.
            QWidget* viewport = picker->parentWidget()->parentWidget()->parentWidget();
            // The picker's right edge in the viewport's coordinates, so the offsets of the rows
            // and containers between them are counted.
            const QPoint right = picker->mapTo(viewport, QPoint(picker->width(), 0));
            EXPECT_LE(right.x(), viewport->width()) << locale.name().toStdString() << ": the picker runs out of the sheet";
        }
    }
    QtLocalizer::install(QLocale(QLocale::English));
}

TEST(ApplicationSheets, TheSetupAndAddSheetsShowEveryTextWholeInBothLanguages) {
    // In both languages, and with the larger text a person may set for their desktop.
    const QFont normal = QApplication::font();
    // Two text sizes with two languages make four passes, each with new sheets.
    for (const double scale : {1.0, 1.5})
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::Chinese, QLocale::China)}) {
        SCOPED_TRACE(locale.name().toStdString() + " at " + std::to_string(scale));
        ASSERT_TRUE(QtLocalizer::install(locale));
        // Starts from the normal font in each pass, so the scale does not build up: a 10 point
        // font becomes 15 in both large passes, not 22.5 in the second.
        QFont font = normal;
        font.setPointSizeF(normal.pointSizeF() * scale);
        // Set before any sheet is built, so that the layouts are measured with this font from the
        // beginning.
        QApplication::setFont(font);
        ApplicationsWorld w;
        const AppRecord mail = w.add("org.example.Mail", "Mail");
        w.add("org.example.Photos", "Photos");
        {
            // Endpoint protection pending: the sheet's longest state, with the isolation warning.
            ApplicationsServices services = w.services();
            services.isEndpointPending = [] { return true; };
            NewAppSetupSheetView setup(mail, services);
            setup.show();
            QApplication::processEvents();
            for (ProtectionPreset preset : {ProtectionPreset::followGlobal, ProtectionPreset::fullIsolation}) {
                // Each preset brings its own hints and warnings, so the texts are measured again
                // after the choice has been laid out.
                setup.model().choose(preset);
                QApplication::processEvents();
                // "Follow global defaults" and its hint were cut by a fixed size.
                EXPECT_EQ(cutTexts(setup).join(QStringLiteral("; ")).toStdString(), "") << "setup sheet";
            }
        }
        {
            AddApplicationSheetView add(w.apps.inspector, {*mail.path}, {mail.identity().bundleIdentifier()}, w.h.main, w.h.main,
                                        w.chooser, w.apps.root + "/share/applications");
            add.show();
            pump(w);
            EXPECT_EQ(cutTexts(add).join(QStringLiteral("; ")).toStdString(), "") << "add sheet";
            // A placeholder is not part of a line edit's text, so its width is compared
            // separately.
            EXPECT_GE(add.findChild<QLineEdit*>()->width(), placeholderWidth(add.findChild<QLineEdit*>()));
        }
    }
    // Font and language both belong to the whole application and would change the measurements of
    // later tests.
    QApplication::setFont(normal);
    QtLocalizer::install(QLocale(QLocale::English));
}

TEST(NewAppTriageView, ApplyAllClosesOnlyWhenEverythingWasSaved) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    // Marks the application as waiting for a decision, the state that must survive a failed save
    // below.
    w.pend({"org.example.A"});
    auto model = std::make_unique<NewAppTriageViewModel>(std::vector<AppRecord>{a}, *w.store, w.discovery.get(), nullptr);
    NewAppTriageView view(std::move(model), *w.registry, w.h.main);
    view.show();
    pump(w);
    EXPECT_FALSE(view.askButton()->isVisible());
    view.picker(0)->setCurrentIndex(3);
    // Setting the index from code does not emit activated, which QComboBox sends for a person's
    // choice, so the test emits it as well.
    view.picker(0)->activated(3);  // noNetwork
    // Makes one write fail, so the first click meets the failure and the second can succeed.
    w.failNextPolicyWrite();
    QTest::mouseClick(view.applyButton(), Qt::LeftButton);
    pump(w);
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(view.failure() != nullptr);
    // After a failed save the sheet stays open, says so, and the application is still pending, so
    // the decision can be made again.
    EXPECT_TRUE(w.discovery->isPending(a.identity()));
    // The picker is not touched again: the second attempt has to save the choice kept from the
    // first.
    QTest::mouseClick(view.applyButton(), Qt::LeftButton);
    pump(w);
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(w.store->protectionMode(a.identity()), ProtectionMode::noNetwork);
}

}  // namespace applications_widget_tests
}  // namespace harrowmet
