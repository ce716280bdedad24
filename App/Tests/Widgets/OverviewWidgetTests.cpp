/*
 * Drives the overview, diagnostics, featured-apps and about pages as live widgets and checks the
 * text, visibility and calls that follow. The overview tests set the fakes of an OverviewFixture,
 * then call open(), which wires the services, records navigation in visits and returns the page on
 * show. After a later click or status change, pump() runs the queued work and Qt's events so that
 * the assertions read a settled page. The other pages are built directly in their tests, with
 * their own services, replies or factories.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Features/Applications/Triage/NewAppTriageView.h"
#include "Features/Overview/AboutView.h"
#include "Features/Overview/DiagnosticsView.h"
#include "Features/Overview/FeaturedAppsView.h"
#include "Features/Overview/OverviewView.h"
#include "Support/AIAssistantTestSupport.h"
#include "UI/ApplicationsTestSupport.h"
#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/DesignSystem/AIExplainButtonWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/OverviewTestSupport.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace overview_widget_tests {

using namespace harrowmet::testing;

// Alternates the world's queue with Qt's event loop, because work done in one can queue work in
// the other. Five rounds is a fixed bound: a chain that needs more hops would still be unfinished
// when the assertions run.
void pump(ApplicationsWorld& w) {
    for (int i = 0; i < 5; ++i) {
        w.drain();
        QApplication::processEvents();
    }
}

// The view from open() points back at these members and its callbacks capture this, so it must be
// destroyed before the fixture. Tests get that order by declaring the fixture first and the view
// after it.
struct OverviewFixture {
    ApplicationsWorld w;
    FakeProtection protection;
    FakeProxyCoverage proxy;
    std::vector<std::string> visits;
    // Set it before open(), which hands the pointer to the services. Left null, the page has no
    // explain buttons.
    AIAssistantAccess* assistant = nullptr;

    std::unique_ptr<OverviewView> open() {
        OverviewServices s{*w.store, *w.registry, protection, w.h.main};
        s.assistant = assistant;
        s.discovery = w.discovery.get();
        s.proxy = &proxy;
        s.exclusions = w.exclusions.get();
        auto view = std::make_unique<OverviewView>(std::move(s));
        // Both callbacks append to one list, so visits keeps the order across them. The global one
        // ignores its section and records a fixed word.
        view->model().navigate = [this](FeatureDestination d) { visits.push_back(std::string(rawValue(d))); };
        view->model().navigateGlobal = [this](PolicySection) { visits.push_back("global"); };
        view->resize(900, 900);
        view->show();
        // Showing the page starts its refresh, so the queue is run here and callers get a page
        // that has already settled.
        pump(w);
        return view;
    }
};

TEST(OverviewWidgets, RowsShowTheServicesStateAndRedrawWhenItChanges) {
    OverviewFixture f;
    f.w.add("org.example.A", "A");
    f.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::installed();
    auto view = f.open();
    // Installed but not filtering reads as off, never as the green "Installed" of a working service.
    EXPECT_EQ(view->networkRow().chip->text(), localized("enforcement.status.off"));
    // isVisibleTo() asks whether the widget would show if the page did, so the result does not
    // depend on the state of the window on screen.
    EXPECT_TRUE(view->networkRow().toggle->isVisibleTo(view.get()));
    EXPECT_EQ(view->networkRow().toggle->text(), localized("enforcement.enableFilter"));
    EXPECT_FALSE(view->networkRow().install->isVisibleTo(view.get()));
    EXPECT_EQ(view->summaryValue(0), QStringLiteral("1"));
    EXPECT_FALSE(view->proxyBlock()->isVisibleTo(view.get()));

    // The showing refreshed the services once; a press goes to the filter switch and disables the toggle.
    EXPECT_EQ(f.protection.refreshes, 1);
    QTest::mouseClick(view->networkRow().toggle, Qt::LeftButton);
    pump(f.w);
    // This has to be an ASSERT: switches[0] is read below and would be out of range if the press
    // had not arrived.
    ASSERT_EQ(f.protection.switches.size(), 1u);
    EXPECT_FALSE(view->networkRow().toggle->isEnabled());
    // The fake keeps the request open until its second member is called, which lets the test see
    // the disabled toggle in between. The toggle is expected back only after both this call and
    // the new status.
    f.protection.switches[0].second();
    f.protection.set(ExtensionKind::networkFilter, ExtensionStatus::active());
    pump(f.w);
    EXPECT_TRUE(view->networkRow().toggle->isEnabled());
    EXPECT_EQ(view->networkRow().toggle->text(), localized("enforcement.disableFilter"));
    EXPECT_EQ(view->networkRow().chip->text(), localized("enforcement.status.enabled"));

    // Changes the other extension while the page is open, to show that each status reaches its own
    // row without reopening.
    f.protection.set(ExtensionKind::endpointSecurity, ExtensionStatus::needsUserApproval());
    pump(f.w);
    EXPECT_TRUE(view->endpointRow().details[0]->isVisibleTo(view.get()));
    EXPECT_EQ(view->endpointRow().details[0]->text(), localized("enforcement.needsApproval.detail"));
}

TEST(OverviewWidgets, ProxyLinesAndSummaryRowsNavigate) {
    OverviewFixture f;
    // The block is hidden while no proxy is set, as the first test checks, so this must come
    // before open().
    f.proxy.proxy = loopbackProxy();
    auto view = f.open();
    EXPECT_TRUE(view->proxyBlock()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->proxyTitle()->text().contains(QStringLiteral("127.0.0.1:7890")));
    // Row 0 goes through navigate and row 3 through navigateGlobal, so visits ends as one raw
    // destination name followed by the fixed "global".
    QTest::mouseClick(view->summaryRows()[0], Qt::LeftButton);
    QTest::mouseClick(view->summaryRows()[3], Qt::LeftButton);
    EXPECT_EQ(f.visits, (std::vector<std::string>{"applications", "global"}));
    EXPECT_FALSE(view->summaryRows()[6]->isVisibleTo(view.get()));  // no trusted application
}

TEST(OverviewWidgets, ExplainButtonsAskAboutEachRowsStateOnlyWithTheAssistant) {
    OverviewFixture without;
    // A proxy is set here too, so the null proxy button below can only come from the absent
    // assistant and not from an absent proxy.
    without.proxy.proxy = loopbackProxy();
    auto plain = without.open();
    EXPECT_EQ(plain->networkRow().explain, nullptr);
    EXPECT_EQ(plain->proxyExplainButton(), nullptr);

    AssistantWorld ai;
    // run() finishes the update before the page opens, so the assistant is already enabled when
    // the buttons are built.
    ai.h.run(ai.store->update([](AIAssistantStore::Settings& s) { s.isEnabled = true; }));
    ServiceAIAssistantAccess access(*ai.store, *ai.service);
    std::vector<std::string> asked;
    // Records the title key in place of opening a sheet. value_or turns an absent note into an
    // empty one, so both fail the check.
    access.presentSheet = [&](AIContext context, std::string titleKey) {
        asked.push_back(titleKey);
        EXPECT_FALSE(context.userNote.value_or("").empty());
    };
    OverviewFixture f;
    f.assistant = &access;
    f.proxy.proxy = loopbackProxy();
    f.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::installed();
    auto view = f.open();
    ASSERT_NE(view->networkRow().explain, nullptr);
    ASSERT_NE(view->endpointRow().explain, nullptr);
    ASSERT_NE(view->proxyExplainButton(), nullptr);
    EXPECT_TRUE(view->networkRow().explain->isVisibleTo(view.get()));
    view->networkRow().explain->click();
    // A new state asks a new question.
    f.protection.set(ExtensionKind::networkFilter, ExtensionStatus::needsUserApproval());
    pump(f.w);
    view->networkRow().explain->click();
    view->proxyExplainButton()->click();
    // Three clicks give three entries in click order: the filter as installed, the filter needing
    // approval, then the proxy.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_NE(asked[0], asked[1]);
    EXPECT_EQ(asked[2], "ai.situation.title");
}

TEST(OverviewWidgets, ReviewOpensTheApplicationsTriageSheet) {
    OverviewFixture f;
    f.w.add("org.example.A", "A");
    f.w.pend({"org.example.A"});
    auto view = f.open();
    ASSERT_TRUE(view->pendingRow()->isVisibleTo(view.get()));
    QTest::mouseClick(view->reviewButton(), Qt::LeftButton);
    pump(f.w);
    auto sheets = view->findChildren<NewAppTriageView*>();
    // findChildren returns a QList, whose size is signed, hence the plain 1 here and 1u for the
    // rows.
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets[0]->model().rows().size(), 1u);
    // Closes the sheet while the view and the world it works on still exist.
    sheets[0]->close();
}

TEST(OverviewWidgets, OtherUserHidesInstallButtons) {
    OverviewFixture f;
    // No extension status is set in this test, so the chip text asserted below comes from this
    // flag.
    f.protection.otherUser = true;
    auto view = f.open();
    EXPECT_EQ(view->networkRow().chip->text(), localized("overview.otherUser"));
    EXPECT_FALSE(view->networkRow().install->isVisibleTo(view.get()));
    EXPECT_FALSE(view->endpointRow().install->isVisibleTo(view.get()));
}

TEST(DiagnosticsWidgets, ShowsCheckingThenTheProbeAndCopiesTheReport) {
    ApplicationsWorld w;
    FakeProtection protection;
    // Only the filter gets a version. The endpoint's stays unset, so a single probe shows both
    // outcomes: "v7" and unreachable.
    protection.filterVersion = 7;
    DiagnosticsServices s{protection, *w.store, *w.registry, w.h.main};
    s.databasePath = ":memory:";
    s.translate = [](const LocalizedText& text) { return localized(text).toStdString(); };
    DiagnosticsView view(std::move(s));
    // Read before show(), which starts the probe: until then the rows hold the checking text and
    // an ellipsis.
    EXPECT_EQ(view.value("overview.enforcement.network"), localized("enforcement.status.checking"));
    EXPECT_EQ(view.value("diagnostics.filterXPC"), QStringLiteral("\u2026"));
    view.show();  // probes once
    pump(w);
    EXPECT_EQ(view.value("diagnostics.filterXPC"), QStringLiteral("v7"));
    EXPECT_EQ(view.value("diagnostics.endpointXPC"), localized("diagnostics.unreachable"));
    EXPECT_TRUE(view.probeButton()->isEnabled());
    EXPECT_TRUE(view.logCommand()->text().startsWith(QStringLiteral("journalctl")));
    EXPECT_FALSE(view.otherUser()->isVisibleTo(&view));
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    pump(w);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), view.model().report());
    EXPECT_EQ(view.copyButton()->text(), localized("ai.insight.copied"));
}

TEST(FeaturedWidgets, EmptyWithoutAServiceAndRetryAfterAFailure) {
    ServiceHarness h;
    {
        // With no fetch callback there is nothing to request, so the page settles on the empty
        // text and offers no retry.
        FeaturedAppsView view(std::make_unique<FeaturedAppsModel>(h.main, "", nullptr, nullptr));
        view.show();
        h.settle();
        QApplication::processEvents();
        EXPECT_EQ(view.stateLine()->text(), localized("featuredApps.empty"));
        EXPECT_FALSE(view.retryButton()->isVisibleTo(&view));
    }
    int calls = 0;
    auto model = std::make_unique<FeaturedAppsModel>(
        h.main, "https://apps.example.org",
        [&calls](std::string, std::chrono::milliseconds) -> Task<FeaturedAppsModel::Reply> {
            // A coroutine lambda reaches its captures through the lambda object, not its own
            // frame, so the callable must live until the task ends. The count picks the reply:
            // call 1 fails with 500, call 2 returns one application.
            ++calls;
            if (calls == 1) co_return FeaturedAppsModel::Reply{500, ""};
            co_return FeaturedAppsModel::Reply{200, R"({"ok":true,"apps":[{"slug":"a","name_zh":"甲","name_en":"A"}]})"};
        },
        nullptr);
    FeaturedAppsView view(std::move(model));
    view.show();
    h.settle();
    QApplication::processEvents();
    EXPECT_EQ(view.stateLine()->text(), localized("featuredApps.failed"));
    ASSERT_TRUE(view.retryButton()->isVisibleTo(&view));
    QTest::mouseClick(view.retryButton(), Qt::LeftButton);
    h.settle();
    QApplication::processEvents();
    // Two calls mean that the retry sent exactly one new request. The single entry in the reply
    // becomes one row, and the state line then gives way to it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(view.rowCount(), 1);
    EXPECT_FALSE(view.stateLine()->isVisibleTo(&view));
}

TEST(AboutWidgets, VersionLineAndDiagnosticsOpenInsideThePage) {
    BuildInfo build;
    build.version = "2.0";
    build.buildNumber = "15";
    int made = 0;
    // made counts the runs of this factory, so the 1 checked after the click shows that the page
    // was built once.
    AboutView view(build, "en", [&made] {
        ++made;
        return new QLabel(QStringLiteral("diagnostics"));
    });
    EXPECT_EQ(view.versionLine()->text(), QStringLiteral("2.0 (15)"));
    // A build that names no web site and no address shows no link rows that would do nothing.
    EXPECT_TRUE(view.links().empty());
    build.website = "https://maker.example";
    build.supportEmail = "help@maker.example";
    // A temporary second view shows the links for the completed build. It has its own factory, so
    // made is not affected.
    EXPECT_EQ(AboutView(build, "en", [] { return new QLabel; }).links().size(), 4u);
    QTest::mouseClick(view.diagnosticsLink(), Qt::LeftButton);
    EXPECT_EQ(made, 1);
    EXPECT_NE(view.diagnosticsPage(), nullptr);
    // Going back drops the diagnostics page altogether: the accessor returns null, not a hidden
    // widget.
    view.back();
    EXPECT_EQ(view.diagnosticsPage(), nullptr);
}

}  // namespace overview_widget_tests
}  // namespace harrowmet
