/*
 * Exercises the ask panel and the activity feed as live Qt widgets, with time and answers under
 * the test's control. Two fixtures extend ActivityWorld: one lets a presenter build the panel when
 * asks arrive, the other builds a feed view over the same kind of stores. A test puts asks or
 * events in, settles the executors, moves the clock by hand, and refreshes the view before reading
 * widgets or stored policy. The order matters, since a widget read before the settle and refresh
 * may still show the earlier state. Tests that switch the language put English back at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "Features/Activity/ActivityDetailView.h"
#include "Features/Activity/ActivityFeedView.h"
#include "Features/Activity/AskPromptPresenter.h"
#include "Features/Activity/MiddleElidedLabelWidget.h"
#include "Features/Activity/QtActivityListModel.h"
#include "Features/Activity/QtAskPanelHost.h"
#include "UI/ActivityTestSupport.h"
#include "UI/OriginTestSupport.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

// Ties a presenter to the world's ask center and remembers the panel host it creates. The
// presenter takes ownership of the host; the fixture keeps a plain pointer so that tests can reach
// the view.
struct PanelWorld : ActivityWorld {
    std::unique_ptr<AskPromptPresenter> presenter;
    // Borrowed, and null until the presenter has called the factory. Each call of the factory
    // overwrites it.
    QtAskPanelHost* host = nullptr;

    explicit PanelWorld(ProgramOriginLookup origins = {}) {
        presenter = std::make_unique<AskPromptPresenter>(*center, registry.get(), "/home/al", h.main, h.clock,
                                                         [this](AskPromptModel& model) {
                                                             // The pointer is taken before the unique_ptr is
                                                             // handed over, because the local owner is empty once
                                                             // it has been returned.
                                                             auto panel = std::make_unique<QtAskPanelHost>(model, h.main);
                                                             host = panel.get();
                                                             return panel;
                                                         });
        // The lookup is in place before start(), so the first ask can already use it.
        presenter->origins = std::move(origins);
        presenter->start();
    }
    ~PanelWorld() {
        // Queued work runs while the presenter still exists. The presenter then goes before the
        // base class tears down the center, registry and executor it was built on.
        h.settle();
        presenter.reset();
    }
    // Dereferences the host unchecked, so a test must have raised an ask first.
    AskPromptView& view() { return *host->view(); }
    void arm() {
        // Advances by the model's own constant rather than a copied number, so a change to the
        // interval needs no change here. The refresh then brings the widgets up to the new time.
        h.clock.advance(AskPromptModel::armingInterval, h.main);
        view().refreshNow();
    }
};

TEST(AskPanelWidget, ATopLevelToolWindowAboveOthersShownWithoutActivation) {
    PanelWorld w;
    w.ask(networkAsk("example.com"));
    ASSERT_TRUE(w.host);
    AskPromptView& panel = w.view();
    EXPECT_TRUE(panel.isWindow());
    EXPECT_FALSE(panel.parentWidget());
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    const Qt::WindowFlags flags = panel.windowFlags();
    // Window types are values that share bits, not single flags: Qt::Tool contains the bit of
    // Qt::Window, so testing it with a plain "and" would also accept an ordinary window. Masking
    // and comparing accepts a tool window alone.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_NE(QApplication::activeWindow(), &panel);
    EXPECT_EQ(panel.width(), 440);
    // Centred the first time.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Allows two pixels in total, because QRect::center() rounds to whole pixels: a 440 wide panel
    // at x = 0 has its center at 219, not 219.5.
    EXPECT_LE((panel.geometry().center() - area.center()).manhattanLength(), 2);
}

TEST(AskPanelWidget, KeepsItsPlaceAfterHidingAndComesBackForTheNextAsk) {
    PanelWorld w;
    w.ask(networkAsk("one.example"));
    // An arbitrary spot away from the center, so that a panel centred anew for the second ask
    // would be noticed.
    w.view().move(31, 47);
    const QPoint left = w.view().pos();
    // Resolving the single queued ask empties the queue, which is what hides the panel.
    w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::allow, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_FALSE(w.view().isVisible());
    QtAskPanelHost* first = w.host;
    w.ask(launchAsk("/bin/true"));
    // The factory stores each new host in this pointer, so an unchanged value means the panel was
    // reused, here even for an ask of another kind.
    EXPECT_EQ(w.host, first);
    EXPECT_TRUE(w.view().isVisible());
    EXPECT_EQ(w.view().pos(), left);
}

TEST(AskPanelWidget, EscapeBlocksAndReturnAllowsWithTheChosenScopeOnceArmed) {
    PanelWorld w;
    auto blocked = w.ask(networkAsk("one.example"));
    // Both asks are queued before any key is pressed, so the Escape below has to answer the first
    // and leave the second for Return.
    auto allowed = w.ask(networkAsk("two.example"));
    w.view().refreshNow();
    // A press on the background lets the panel answer to keys. With that condition met, the arming
    // time is the one thing left that can hold back the Escape.
    QTest::mouseClick(&w.view(), Qt::LeftButton, {}, QPoint(6, 6));
    QTest::keyClick(&w.view(), Qt::Key_Escape);
    w.h.settle();
    // One star reaches the optional answer, empty while the ask is open; two stars reach the
    // response itself.
    EXPECT_FALSE(*blocked) << "keys are ignored while the panel is arming";
    w.arm();
    QTest::keyClick(&w.view(), Qt::Key_Escape);
    w.h.settle();
    EXPECT_EQ(**blocked, AskResponse(NetworkVerdict::block));

    w.view().refreshNow();
    // A scope chosen for one ask must not carry over, so the next ask starts at the narrowest one.
    // The button ids in the group are the RememberScope values.
    EXPECT_EQ(w.view().rememberGroup()->checkedId(), static_cast<int>(RememberScope::onlyThisTime));
    w.arm();
    QAbstractButton* subdomains = w.view().rememberGroup()->button(static_cast<int>(RememberScope::hostAndSubdomains));
    ASSERT_TRUE(subdomains);
    subdomains->click();
    QTest::keyClick(&w.view(), Qt::Key_Return);
    w.h.settle();
    EXPECT_EQ(**allowed, AskResponse(NetworkVerdict::allow));
    const auto policy = w.store->catalog().apps.find(AppIdentity("org.example.App"));
    ASSERT_NE(policy, w.store->catalog().apps.end());
    ASSERT_TRUE(policy->second.network.ownPolicy());
    // The block was for this time alone and leaves nothing behind. The single entry comes from the
    // allow with the subdomain scope, which shows that Return used the chosen button and not the
    // default.
    EXPECT_EQ(policy->second.network.ownPolicy()->whitelist.size(), 1u);
}

TEST(AskPanelWidget, AfterAClickOnAllowAKeyWaitsForAPressOnTheNextAsk) {
    PanelWorld w;
    auto first = w.ask(networkAsk("one.example"));
    auto second = w.ask(networkAsk("two.example"));
    w.arm();
    // The pointer answers the first ask here, so the panel moves on to the second without a press
    // on that one.
    QTest::mouseClick(w.view().allowButton(), Qt::LeftButton);
    w.h.settle();
    EXPECT_EQ(**first, AskResponse(NetworkVerdict::allow));
    w.view().refreshNow();
    w.h.clock.advance(1500ms, w.h.main);
    w.view().refreshNow();
    // Without this check the test could pass for the wrong reason: a panel still arming would
    // ignore Return as well.
    ASSERT_TRUE(w.view().allowButton()->isEnabled()) << "armed";
    QTest::keyClick(&w.view(), Qt::Key_Return);
    w.h.settle();
    EXPECT_FALSE(*second) << "a Return meant for another window answered the next ask";

    // A press on the panel's background, or a choice on it, makes the keys answer again.
    QTest::mouseClick(&w.view(), Qt::LeftButton, {}, QPoint(6, 6));
    QTest::keyClick(&w.view(), Qt::Key_Escape);
    w.h.settle();
    EXPECT_EQ(**second, AskResponse(NetworkVerdict::block));
}

TEST(AskPanelWidget, TextsOfTheAskingProgramArePlainAndElidedWithTheWholeTextAsTooltip) {
    PanelWorld w;
    // Holds a tag and an entity, which rich text would render as bold and an ampersand, and is 224
    // characters long, too long for a panel 440 wide.
    const std::string name = "<b>bold</b>&amp;" + std::string(200, 'x') + ".example";
    w.ask(networkAsk(name));
    w.view().refreshNow();
    w.view().resize(440, 380);
    // Lets the resize reach the labels, which shorten their text to the width they have.
    QCoreApplication::processEvents();
    bool found = false;
    for (auto* label : w.view().findChildren<MiddleElidedLabelWidget*>()) {
        // Matches on the full text, since the shown text is shortened and the panel may hold other
        // labels of this type.
        if (label->fullText() != QString::fromStdString(name)) continue;
        found = true;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->toolTip(), QString::fromStdString(name));
        // The ellipsis sits inside the text, so the beginning stays readable, and the literal tag
        // in it shows that no markup was interpreted.
        EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
        EXPECT_TRUE(label->text().startsWith(QStringLiteral("<b>")));
    }
    // Keeps the loop from passing silently when no label carries the name.
    EXPECT_TRUE(found);
    for (auto* label : w.view().findChildren<QLabel*>()) EXPECT_NE(label->textFormat(), Qt::RichText);
}

TEST(AskPanelWidget, SaysWhereTheAskingProgramComesFromUnderItsNameOnceKnownInOrangeOutsidePackages) {
    // Declared before the world, so it is destroyed after the presenter that holds its lookup.
    FakeOrigins origins;
    PanelWorld w(origins.lookup());
    w.ask(networkAsk("example.com", std::nullopt, std::string("/usr/bin/curl")));
    w.view().refreshNow();
    EXPECT_TRUE(w.view().originLabel()->isHidden()) << "nothing is said while it is looked up";

    // The answer arrives while the panel is already up, so the label has to appear without a new
    // ask.
    origins.learn("/usr/bin/curl", fromPackage("curl"));
    w.view().refreshNow();
    EXPECT_FALSE(w.view().originLabel()->isHidden());
    EXPECT_EQ(w.view().originLabel()->text(), QStringLiteral("Debian package curl"));
    // An origin in a package uses the muted placeholder role. The program from no package below
    // uses the normal text role with its color replaced by orange, so role and color are both
    // checked.
    EXPECT_EQ(w.view().originLabel()->foregroundRole(), QPalette::PlaceholderText);

    // The first ask has to leave the queue before the panel can show the second one.
    w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::block, RememberScope::onlyThisTime));
    origins.learn("/home/al/bin/mytool", fromNoPackage());
    // Installed before the next ask, so the panel's text for it is made in Chinese.
    ASSERT_TRUE(QtLocalizer::install(QLocale(QLocale::Chinese, QLocale::China)));
    w.ask(networkAsk("example.com", std::nullopt, std::string("/home/al/bin/mytool")));
    w.view().refreshNow();
    EXPECT_EQ(w.view().originLabel()->text(), QStringLiteral("不是来自软件包"));
    EXPECT_EQ(w.view().originLabel()->foregroundRole(), QPalette::WindowText);
    EXPECT_EQ(w.view().originLabel()->palette().color(QPalette::WindowText), QColor::fromRgb(Palette::orange.rgb));
    // The language applies to the whole process, and later tests compare English text.
    QtLocalizer::install(QLocale(QLocale::English));
}

// ---- the feed -------------------------------------------------------------------------------------------

ActivityEvent eventOf(const std::string& subject, const std::string& target, double at = 1'700'000'000) {
    // Varies just the subject, target and time; the other fields stay fixed. The feed makes one
    // row per subject here, so events with different subjects become separate rows.
    return ActivityEvent(Date::fromSecondsSince1970(at), ActivityEvent::Kind::network, subject, std::nullopt, std::nullopt,
                         target, 443, std::nullopt, ActivityEvent::Outcome::allowed, PolicySource::global,
                         NetworkDirection::outbound, 1, false, std::nullopt, std::nullopt, {});
}

// Hosts a feed view on the world's stores. The alerts are declared before the view, which keeps a
// pointer to them, so they outlive it.
struct FeedWorld : ActivityWorld {
    FakeAlertPresenter alerts;
    std::unique_ptr<ActivityFeedView> view;
    explicit FeedWorld(ProgramOriginLookup origins = {}) {
        view = std::make_unique<ActivityFeedView>(ActivityPageServices{
            .store = *activity,
            .registry = *registry,
            .policyStore = *store,
            .discovery = discovery.get(),
            .askCenter = center.get(),
            .exclusions = exclusions.get(),
            .asksChanged = nullptr,
            .alerts = &alerts,
            .mainExecutor = h.main,
            .clock = h.clock,
            .assistant = nullptr,
            .origins = std::move(origins),
        });
        // A fixed size and a shown window give the list real geometry, which the tests for
        // scrolling and drawn names depend on.
        view->resize(900, 600);
        view->show();
        h.settle();
    }
    ~FeedWorld() {
        h.settle();
        // After the last queued work has run, the view goes before the stores and executor of the
        // base class that it refers to.
        view.reset();
    }
    // Settles once to take in the batch, moves the clock a second so that delayed work falls due,
    // and settles again to run it. The refresh at the end lets a test read the rows right after
    // the call.
    void ingest(std::vector<ActivityEvent> events) {
        activity->ingest(ActivityBatch{std::move(events), 0});
        h.settle();
        h.clock.advance(1s, h.main);
        h.settle();
        view->refreshNow();
    }
};

TEST(ActivityFeedWidget, RegroupingKeepsTheSelectedGroupAndTheRows) {
    FeedWorld w;
    std::vector<ActivityEvent> events;
    // Times rise with the index and the newest group comes first, so app39 is in row 0, app30 in
    // row 9 and app29 in row 10.
    for (int i = 0; i < 40; ++i) events.push_back(eventOf("app" + std::to_string(i), "host.example", 1'700'000'000 + i));
    w.ingest(events);
    QListView* list = w.view->list();
    auto* rows = static_cast<QtActivityListModel*>(list->model());
    ASSERT_EQ(rows->rowCount(), 40);
    list->setCurrentIndex(rows->index(10));
    // Kept as an id because the row number is about to change.
    const Uuid selected = rows->row(10).id;
    // Halfway down there are rows above the visible part. At the very top, a list that simply
    // stayed at position zero would not show whether the scroll follows its row.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    const std::optional<Uuid> topBefore = rows->row(list->indexAt(QPoint(1, 1)).row()).id;

    // A newer event of another group moves that group to the top; the selection follows its group.
    w.ingest({eventOf("app30", "other.example", 1'700'000'100), eventOf("new", "new.example", 1'700'000'101)});
    ASSERT_EQ(rows->rowCount(), 41);
    EXPECT_EQ(rows->row(0).appName, "new");
    EXPECT_EQ(rows->row(list->currentIndex().row()).id, selected);
    EXPECT_EQ(rows->row(list->indexAt(QPoint(1, 1)).row()).id, *topBefore) << "the scroll stays on the same row";
}

TEST(ActivityFeedWidget, SearchFieldDebouncesOnTheClockAndRowsOpenTheDetail) {
    FeedWorld w;
    w.ingest({eventOf("alpha", "a.example"), eventOf("beta", "b.example")});
    QTest::keyClicks(w.view->searchField(), "alp");
    // Stops one millisecond short of the 200 ms pause. The search text must still be empty here,
    // and be set by the single millisecond that follows.
    w.h.clock.advance(199ms, w.h.main);
    EXPECT_EQ(w.activity->searchText(), "");
    w.h.clock.advance(1ms, w.h.main);
    EXPECT_EQ(w.activity->searchText(), "alp");
    w.view->refreshNow();
    ASSERT_EQ(w.view->list()->model()->rowCount(), 1);
    w.view->openDetail(0);
    ASSERT_TRUE(w.view->detail());
    EXPECT_EQ(w.view->detail()->model().group().subjectIdentifier, "alpha");
    w.view->closeDetail();
    EXPECT_FALSE(w.view->detail());
}

TEST(ActivityFeedWidget, NamesAreDrawnWholeWhereverTheyFitAtEveryWidthInBothLanguages) {
    // 400 wide letters cannot fit in even the widest window tried below, so this is the one name
    // expected to be shortened.
    const std::string longName = "Very Long Application Name " + std::string(400, 'w');
    // Mixes very narrow letters, as in "il", with very wide ones, as in "WWW", so a width that is
    // slightly too small shows up as a cut name.
    const std::vector<std::string> names = {"curl", "mycurl", "cat", "ls", "il", "Firefox", "WWW", longName};
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::Chinese, QLocale::China)}) {
        ASSERT_TRUE(QtLocalizer::install(locale));
        FeedWorld w;
        std::vector<ActivityEvent> events;
        double at = 1'700'000'000;
        // One second apart, which gives the rows a definite order. It is the reverse of this list,
        // so the loop below takes each expected name from the row and not from the index.
        for (const std::string& name : names) events.push_back(eventOf(name, "host.example", at++));
        w.ingest(events);
        QListView* list = w.view->list();
        auto* rows = static_cast<QtActivityListModel*>(list->model());
        ASSERT_EQ(rows->rowCount(), static_cast<int>(names.size()));
        for (const int width : {640, 1024, 1600}) {
            SCOPED_TRACE(locale.name().toStdString() + " at " + std::to_string(width));
            w.view->resize(width, 600);
            QCoreApplication::processEvents();
            for (int i = 0; i < rows->rowCount(); ++i) {
                const std::string& name = rows->row(i).appName;
                // A row that did not span the viewport would make the room for names differ from
                // the window width under test.
                EXPECT_EQ(list->visualRect(rows->index(i)).width(), list->viewport()->width()) << name;
                const ActivityRowNames drawn = w.view->drawnNames(i);
                if (name == longName) {
                    EXPECT_TRUE(drawn.name.contains(QChar(0x2026))) << drawn.name.toStdString();
                    EXPECT_TRUE(drawn.name.startsWith(QStringLiteral("Very"))) << drawn.name.toStdString();
                } else {
                    EXPECT_EQ(drawn.name, QString::fromStdString(name)) << "shown as " << drawn.name.toStdString();
                }
            }
        }
    }
    QtLocalizer::install(QLocale(QLocale::English));
}

TEST(ActivityFeedWidget, WhereTheProgramComesFromFollowsTheNamesInTheRoomTheyLeave) {
    FakeOrigins origins;
    // Filled in before the view exists, so the origin is known when the row is first built.
    origins.known["/usr/bin/curl"] = fromPackage("curl");
    FeedWorld w(origins.lookup());
    ActivityEvent event = eventOf("mycurl", "host.example");
    // The subject and the executable have different names, which is why the row shows the program
    // "- curl" after "mycurl".
    event.setExecutable(std::string("/usr/bin/curl"));
    w.ingest({event});
    auto* rows = static_cast<QtActivityListModel*>(w.view->list()->model());
    ASSERT_EQ(rows->rowCount(), 1);
    for (const int width : {640, 1024, 1600}) {
        SCOPED_TRACE(width);
        w.view->resize(width, 600);
        QCoreApplication::processEvents();
        const ActivityRowNames drawn = w.view->drawnNames(0);
        EXPECT_EQ(drawn.name, QStringLiteral("mycurl")) << "the names first";
        EXPECT_EQ(drawn.program, QStringLiteral("- curl"));
        EXPECT_EQ(drawn.origin, QStringLiteral("Debian package curl"));
        // The origin must start to the right of the name's width plus the program's, measured in
        // the list's own font.
        EXPECT_GT(drawn.originLeft, drawn.nameWidth + QFontMetrics(w.view->list()->font()).horizontalAdvance(drawn.program))
            << "after the program, not over it";
    }
    // The accessible text carries the origin too, at its end, so a screen reader gets what is
    // painted.
    EXPECT_TRUE(rows->data(rows->index(0), Qt::AccessibleTextRole).toString().endsWith(QStringLiteral("Debian package curl")));
}

}  // namespace
}  // namespace harrowmet
