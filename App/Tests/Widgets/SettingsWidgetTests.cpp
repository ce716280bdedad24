/*
 * Runs the settings page against a SettingsWorld and checks both directions: what the widgets save
 * or send, and how the page follows state that changes elsewhere. PageFixture builds and shows the
 * view, and pump() runs the queued work whose results the later checks read. Alerts and file
 * choices go through fakes in the world, so a test presses a button and then answers the dialog
 * itself. One test builds its own view because it needs a real notification presenter.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Application/Services/Activity/BlockNotifier.h"
#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Application/Services/Policy/PolicyDocument.h"
#include "Features/Settings/ImportConfirmSheetView.h"
#include "Features/Settings/ProxyBridgeSectionView.h"
#include "Features/Settings/SettingsView.h"
#include "Features/Settings/TrustedAppsSectionView.h"
#include "Platform/Notifications/UserNotificationPresenter.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/SettingsTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Lets work pass back and forth between the world's queue and Qt's events. The five rounds are a
// limit, not a wait for idle, so a longer chain would be read too early.
void pump(SettingsWorld& w) {
    for (int i = 0; i < 5; ++i) {
        w.drain();
        QApplication::processEvents();
    }
}

// view is declared after w and so is destroyed first, while the services it was built from still
// exist.
struct PageFixture {
    SettingsWorld w;
    std::unique_ptr<SettingsView> view;
    // Applications, locks and trust that the first load should find must be set on w before this
    // call. Passing false gives services without the environment, which leaves out the optional
    // sections.
    void open(bool withEnvironment = true) {
        view = std::make_unique<SettingsView>(w.services(withEnvironment), w.alerts);
        view->resize(760, 900);
        view->show();
        pump(w);
    }
};

TEST(SettingsView, PickersSaveAfterTheLoadAndWithoutTheEnvironmentOnlyFourSectionsShow) {
    PageFixture f;
    f.open();
    ASSERT_TRUE(f.view->model().isLoaded());
    EXPECT_EQ(f.view->timeoutPicker()->currentIndex(), 1);
    EXPECT_EQ(f.view->fallbackPicker()->currentData().toInt(), static_cast<int>(NetworkVerdict::block));
    ASSERT_TRUE(f.view->proxySection());
    ASSERT_TRUE(f.view->trustedSection());
    ASSERT_TRUE(f.view->exportButton());

    f.view->fallbackPicker()->setCurrentIndex(0);
    // Qt sends activated only when a user picks an entry, not when setCurrentIndex changes it in
    // code. The test emits it by hand to take the path that saves.
    Q_EMIT f.view->fallbackPicker()->activated(0);
    pump(f.w);
    // Reads the stored value and not the model's, so the check proves that the choice was saved
    // and not merely displayed.
    const auto saved = f.w.h.run(f.w.h.storage.settings->value(SettingsKeys::enforcementSettings()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->askFallbackVerdict, NetworkVerdict::allow);

    f.view->trustedSection()->appleSwitch()->click();
    pump(f.w);
    EXPECT_FALSE(f.w.h.run(f.w.h.storage.settings->value(SettingsKeys::enforcementSettings()))->trustsAndHidesApple);

    // Without the environment these accessors return null: the parts are not built at all, rather
    // than built and hidden.
    PageFixture bare;
    bare.open(false);
    EXPECT_FALSE(bare.view->proxySection());
    EXPECT_FALSE(bare.view->trustedSection());
    EXPECT_FALSE(bare.view->exportButton());
    EXPECT_FALSE(bare.view->notifySwitch());
}

TEST(SettingsView, WithoutANotificationServiceItSaysSoRatherThanBlameTheDesktopSettings) {
    SettingsWorld w;
    // No session bus at all: the state of a desktop without a notification service.
    auto presenter = std::make_shared<UserNotificationPresenter>(std::string("unix:path=/nonexistent/harrowmet-no-bus"));
    BlockNotifier notifier(*w.registry, w.h.settings, presenter, w.h.main, w.h.clock);
    // Has to finish before the view is built. With no bus to reach, loading leaves authorization
    // denied, and that is the state whose wording is tested here.
    w.h.run(notifier.load());
    ASSERT_TRUE(notifier.isAuthorizationDenied());
    SettingsServices services = w.services();
    services.notifier = &notifier;
    SettingsView view(services, w.alerts);
    view.resize(760, 900);
    view.show();
    pump(w);
    QStringList shown;
    // findChildren also returns hidden labels, so they are filtered out and only text on show is
    // judged.
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->isVisible()) shown << label->text();
    EXPECT_TRUE(shown.contains(QStringLiteral("No notification service answers on this desktop, so Harrowmet cannot show "
                                              "notifications.")))
        << shown.join(QLatin1Char('|')).toStdString();
    for (const QString& text : shown) EXPECT_FALSE(text.contains(QStringLiteral("desktop settings"))) << text.toStdString();
    // Hides the page and runs whatever that queues while the notifier, a local of this test, is
    // still alive.
    view.hide();
    pump(w);
}

TEST(SettingsView, TheProxySectionShowsItsRowsOnlyWhileOnAndFollowsTheBridge) {
    PageFixture f;
    f.open();
    ProxyBridgeSectionView* proxy = f.view->proxySection();
    EXPECT_FALSE(proxy->details()->isVisible());
    // The click only sends a request to the bridge. The rows are expected after the bridge reports
    // its new state below, so the page follows the bridge and not its own switch.
    proxy->enableSwitch()->click();
    EXPECT_EQ(f.w.proxy.calls.back(), "enabled=true");
    f.w.proxy.set([](ProxyBridgeState& s) {
        s.settings.isEnabled = true;
        s.settings.isEnforcing = true;
        s.needsCoreRestart = true;
        s.status = MihomoBridge::Status::failed(std::string(MihomoBridge::unauthorizedText));
    });
    pump(f.w);
    EXPECT_TRUE(proxy->details()->isVisible());
    EXPECT_EQ(proxy->endpointField()->text(), QStringLiteral("127.0.0.1:9090"));
    EXPECT_EQ(proxy->chip()->status(), SemanticStatus::block);
    EXPECT_TRUE(proxy->warningCaption()->isVisible());
    EXPECT_FALSE(proxy->saveSecretButton()->isEnabled());

    // The save button follows the field: disabled while it is empty, enabled by the typed "abc",
    // and disabled again because saving clears the text.
    QTest::keyClicks(proxy->secretField(), "abc");
    pump(f.w);
    EXPECT_TRUE(proxy->saveSecretButton()->isEnabled());
    proxy->saveSecretButton()->click();
    pump(f.w);
    EXPECT_TRUE(proxy->secretField()->text().isEmpty());
    EXPECT_FALSE(proxy->saveSecretButton()->isEnabled());

    proxy->endpointField()->setText(QString());
    QTest::keyClicks(proxy->endpointField(), "127.0.0.1:7000");
    QTest::keyClick(proxy->endpointField(), Qt::Key_Return);
    EXPECT_EQ(f.w.proxy.calls.back(), "endpoint=127.0.0.1:7000");
}

TEST(SettingsView, TrustedSectionListsRemovesAndShowsTheRefusal) {
    PageFixture f;
    const AppRecord a = f.w.add("org.example.A", "Alpha");
    const AppRecord locked = f.w.add("org.example.L", "Locked");
    f.w.lock(locked.identity());
    // Alpha is trusted before the page opens and so starts in the list. That leaves Locked as the
    // one entry in the add menu, which is why actions()[0] below is the locked application.
    f.w.h.run(f.w.exclusions->trust(a));
    f.open();
    TrustedAppsSectionView* trusted = f.view->trustedSection();
    EXPECT_EQ(trusted->listedNames(), QStringList{QStringLiteral("Alpha")});
    EXPECT_FALSE(trusted->emptyLabel()->isVisible());
    ASSERT_EQ(trusted->addButton()->menu()->actions().size(), 1);

    trusted->addButton()->menu()->actions()[0]->trigger();
    pump(f.w);
    ASSERT_EQ(f.w.alerts.shown.size(), 1u);
    EXPECT_EQ(f.w.alerts.shown[0].request.message, LocalizedText("applications.trust.refused.message"));
    f.w.alerts.answer(0);

    // Alpha is the only row, so removing it must empty the list. This also shows that the refused
    // application was not added.
    trusted->removeButton(0)->click();
    pump(f.w);
    EXPECT_TRUE(trusted->listedNames().isEmpty());
    EXPECT_TRUE(trusted->emptyLabel()->isVisible());
}

TEST(SettingsView, AnImportOpensTheConfirmationAndOnlyReplaceReplaces) {
    PageFixture f;
    const AppIdentity a = appIdentity("a");
    PolicyCatalog document = emptyCatalog();
    // The document holds one application that the store lacks, so looking for it in the catalog
    // tells whether the import was applied.
    document.apps.emplace(a, ownChildPolicy(a, ChildProcessPolicy::block));
    TemporaryFolder folder;
    TemporaryFolder::write(folder.file("in.json"), PolicyDocument::encode(document, Date::fromSecondsSince1970(0)));
    // A lone brace is incomplete JSON, so this file fails to decode and must end in an alert with
    // no confirmation sheet.
    TemporaryFolder::write(folder.file("bad.json"), "{");
    f.open();

    f.view->importButton()->click();
    f.w.files.answer(folder.file("bad.json"));
    pump(f.w);
    ASSERT_EQ(f.w.alerts.shown.size(), 1u);
    EXPECT_EQ(f.w.alerts.shown[0].request.title, LocalizedText("error.title"));
    f.w.alerts.answer(0);
    EXPECT_FALSE(f.view->importSheet());

    f.view->importButton()->click();
    f.w.files.answer(folder.file("in.json"));
    pump(f.w);
    ASSERT_TRUE(f.view->importSheet());
    EXPECT_TRUE(f.view->importSheet()->isVisible());
    EXPECT_EQ(f.view->importSheet()->summaryTexts().size(), 4);
    ASSERT_TRUE(f.view->importSheet()->reviewButton());
    // Escape discards the pending import and leaves the catalog untouched, so the next attempt has
    // to choose the file again.
    QTest::keyClick(f.view->importSheet(), Qt::Key_Escape);
    pump(f.w);
    EXPECT_FALSE(f.view->model().pendingImport());
    EXPECT_FALSE(f.w.store->catalog().apps.contains(a));

    f.view->importButton()->click();
    f.w.files.answer(folder.file("in.json"));
    pump(f.w);
    ASSERT_TRUE(f.view->importSheet());
    f.view->importSheet()->replaceButton()->click();
    pump(f.w);
    EXPECT_TRUE(f.w.store->catalog().apps.contains(a));
    EXPECT_FALSE(f.view->model().pendingImport());
}

}  // namespace
}  // namespace harrowmet
