// The gallery's shell: the main window on every destination and footer state, the launch screens,
// the design-system pieces, the tray menu and the alerts.

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "GallerySupport.h"
#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/InfoPopoverButtonWidget.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatTileWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/Navigation/MainWindowView.h"
#include "UI/Navigation/RootView.h"
#include "UI/Navigation/SystemHelpAlert.h"
#include "UI/Navigation/UninstallAlerts.h"
#include "UI/Navigation/TrayMenuView.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

using namespace harrowmet;

namespace {

using gallery::save;
using gallery::SettlingPage;
using gallery::windowPage;

// Inputs for one protection state. `hasPauser` is set in each case, while the defaults leave the
// endpoint off and no asks pending.
ProtectionInputs protection(ExtensionStatus filter, bool endpointOn = false, std::size_t asks = 0) {
    ProtectionInputs inputs;
    inputs.filter = std::move(filter);
    inputs.endpointOn = endpointOn;
    inputs.pendingAsks = asks;
    inputs.hasPauser = true;
    return inputs;
}

/// The main window with the root view on `destination` in `inputs`' state.
bool mainWindow(const QString& folder, const QString& name, FeatureDestination destination, const ProtectionInputs& inputs) {
    // The window is declared after the router, model and alerts, so it is destroyed first, while
    // the objects its root view refers to are still alive.
    NavigationRouter router;
    RootViewModel model(router, [](const AppIdentity&) { return true; }, [] {});
    FakeAlertPresenter alerts;
    MainWindowView window;
    auto* root = new RootView(model, alerts);
    // The pages of the running program, from their families' fixtures.
    root->setPageFactory([](FeatureDestination shown, const RootViewModel::Detail&) -> QWidget* {
        // `windowPage` gives null for a destination without a fixture page; an empty widget then
        // fills the space.
        if (QWidget* page = windowPage(shown)) return page;
        return new QWidget;
    });
    window.showRoot(root);
    // Protection and destination are set before the window is shown, so the first paint already
    // has the wanted state.
    model.setProtection(inputs);
    router.show(destination);
    window.show();
    // Building a page and loading its data can each queue more events, so one pass may not be
    // enough. The current page is looked up again in each round because handling events may
    // replace it, and the cast gives null for plain widgets, which have nothing to settle.
    for (int round = 0; round < 6; ++round) {
        QApplication::processEvents();
        if (auto* page = dynamic_cast<SettlingPage*>(root->currentPage())) page->settle();
    }
    return save(window, folder, name);
}

// Puts the small widgets on one fixed-size sheet, row by row. The widgets belong to `sheet`, which
// deletes them when it leaves scope after the save.
bool designSystem(const QString& folder) {
    QWidget sheet;
    sheet.resize(900, 560);
    auto* layout = new QVBoxLayout(&sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);

    auto* chips = new QHBoxLayout;
    // Each pair joins a localization key with the status that styles its chip, so the row shows
    // five statuses side by side.
    const std::pair<std::string_view, SemanticStatus> chipCases[] = {
        {title(NetworkMode::allowByDefault), SemanticStatus::allow}, {title(NetworkMode::askOnNewAddress), SemanticStatus::ask},
        {title(NetworkMode::blockAll), SemanticStatus::block},       {title(NetworkMode::allowListOnly), SemanticStatus::custom},
        {title(ProtectionMode::followGlobal), SemanticStatus::neutral}};
    for (const auto& [key, status] : chipCases) {
        auto* chip = new StatusChipWidget(&sheet);
        // The last argument is true for the `allow` chip alone, so both values of that option
        // appear in the row.
        chip->setChip(LocalizedText(std::string(key)), status, status == SemanticStatus::allow);
        chips->addWidget(chip);
    }
    auto* withSymbol = new StatusChipWidget(&sheet);
    // The one chip in this row that is given a symbol, to show it beside the chips without one.
    withSymbol->setChip(LocalizedText(std::string(title(FilePermission::readOnly))), SemanticStatus::custom, false, "globe");
    chips->addWidget(withSymbol);
    chips->addStretch(1);
    layout->addLayout(chips);

    auto* badges = new QHBoxLayout;
    for (InheritanceBadge badge : inheritanceBadgeAllCases) badges->addWidget(new SourceBadgeWidget(badge, &sheet));
    badges->addWidget(new InfoPopoverButtonWidget(std::string(hint(NetworkMode::askOnNewAddress)), &sheet));
    badges->addStretch(1);
    layout->addLayout(badges);

    auto* tiles = new QGridLayout;
    // Each tuple holds count, caption, status, selected and whether the tile has an action. The
    // first has no status at all, which is a different case from the neutral one in the last.
    const std::tuple<std::int64_t, std::string_view, std::optional<SemanticStatus>, bool, bool> tileCases[] = {
        {128, title(FeatureDestination::applications), std::nullopt, false, false},
        {3, title(FileOperation::read), SemanticStatus::ask, true, true},
        {42, title(ChildProcessPolicy::block), SemanticStatus::block, false, true},
        {0, title(FileAccessTemplate::strict), SemanticStatus::neutral, false, false},
    };
    // Goes up with each tile, which puts them in columns 0 to 3 of a single row.
    int column = 0;
    for (const auto& [count, caption, status, selected, button] : tileCases) {
        auto* tile = new StatTileWidget(&sheet);
        tile->setTile(count, LocalizedText(std::string(caption)), status, selected);
        // The action does nothing; it is there because a tile with an action is a case of its own.
        // The second and third tiles get one.
        if (button) tile->setAction([] {});
        tiles->addWidget(tile, 0, column++);
    }
    layout->addLayout(tiles);

    // Ready texts of rules, as the editors will list them.
    const Date now = Date::fromSecondsSince1970(1'000'000);
    auto* rules = new QLabel(&sheet);
    QStringList lines;
    // The rules vary in host kind, ports, protocol and direction, and also in expiry: 5400 seconds
    // (90 minutes) ahead, 30 seconds ahead, none given, and exactly `now`, where no time is left.
    // The first host is a punycode name under a wildcard, which puts the display of international
    // names in the picture.
    const std::vector<NetworkRule> ruleCases = {
        NetworkRule(Uuid{}, HostMatcher::domain(DomainName::wildcardParent(*DomainName::parse("xn--mnchen-3ya.de")), true),
                    PortMatcher::single(443), NetworkProtocol::tcp, NetworkDirection::outbound, std::nullopt, true,
                    now.addingTimeInterval(5400)),
        NetworkRule(Uuid{}, HostMatcher::range(*IPNetwork::parse("2001:db8::/32")), PortMatcher::range(8000, 8100),
                    NetworkProtocol::udp, NetworkDirection::any, std::nullopt, true, now.addingTimeInterval(30)),
        NetworkRule(Uuid{}, HostMatcher::localNetwork(), PortMatcher::single(53), NetworkProtocol::any,
                    NetworkDirection::any),
        NetworkRule(Uuid{}, HostMatcher::keyword("tracker"), PortMatcher::any(), NetworkProtocol::any,
                    NetworkDirection::inbound, std::nullopt, true, now),
    };
    for (const NetworkRule& rule : ruleCases) {
        QString line = localized(summary(rule)) + QStringLiteral("  ·  ") + localized(kindTitle(rule.host)) +
                       QStringLiteral("  ·  ") + localized(title(rule.transport)) + QStringLiteral("  ·  ") +
                       localized(title(rule.direction));
        // The remaining time is optional; without it the line ends at the direction and gets no
        // trailing separator.
        if (auto left = remainingText(rule, now)) line += QStringLiteral("  ·  ") + localized(*left);
        lines << line;
    }
    // Two paths against the home folder `/home/al`. The second begins with the same characters but
    // belongs to `/home/alice`, so the pair shows whether the match stops at a folder boundary.
    lines << QString::fromStdString(displayPath("/home/al/Documents/report.pdf", "/home/al")) + QStringLiteral("  ·  ") +
                 QString::fromStdString(displayPath("/home/alice/notes.txt", "/home/al"));
    rules->setText(lines.join(QLatin1Char('\n')));
    layout->addWidget(rules);

    layout->addWidget(new EnforcementPendingNotice(&sheet));
    // This is the only widget added with a stretch of 1, so it takes the height left over on the
    // sheet.
    layout->addWidget(new EmptyStateView(LocalizedText(std::string(ShellKeys::editorScopeGlobal)),
                                         LocalizedText(std::string(ShellKeys::editorScopeGlobalHint)), "globe", &sheet),
                      1);
    return save(sheet, folder, QStringLiteral("design-system"));
}

// Renders the status menu for the given inputs without a real tray icon. The time formatter
// returns a fixed text, so the picture does not depend on the clock or the time zone.
bool trayMenu(const QString& folder, const QString& name, const ProtectionInputs& inputs) {
    TrayMenuView tray([](const MenuItem&) {}, [] {});
    tray.render(statusMenu(inputs, false, [](Date) { return std::string("14:35"); }));
    // The menu is saved without being popped up, so its size has to be worked out here.
    tray.menu()->adjustSize();
    return save(*tray.menu(), folder, name);
}

// Builds a message box from ready texts and saves it without running it, so nothing waits for a
// click. Each button gets the same role, which means the picture tells them apart by their text
// only.
bool alert(const QString& folder, const QString& name, const LocalizedText& titleText, const LocalizedText& message,
           const std::vector<LocalizedText>& buttons) {
    QMessageBox box;
    box.setText(localized(titleText));
    box.setInformativeText(localized(message));
    for (const LocalizedText& b : buttons) box.addButton(localized(b), QMessageBox::AcceptRole);
    box.adjustSize();
    return save(box, folder, name);
}

// Reduces a request to what the other overload draws: its title, its message and the titles of its
// buttons, in their order.
bool alert(const QString& folder, const QString& name, const AlertRequest& request) {
    std::vector<LocalizedText> buttons;
    for (const AlertRequest::Button& b : request.buttons) buttons.push_back(b.title);
    return alert(folder, name, request.title, request.message, buttons);
}

/// The outcome of removing the protection: all gone, and a removal that left things in place.
bool uninstallAlerts(const QString& folder) {
    bool ok = alert(folder, QStringLiteral("alert-uninstall-confirm"), uninstallConfirmationAlert());
    // The base report, with the filter off and both services and the login item removed.
    UninstallReport complete;
    complete.filter = UninstallReport::Filter::off;
    complete.networkService = complete.endpointService = UninstallReport::Service::removed;
    complete.loginItem = UninstallReport::LoginItem::removed;
    ok &= alert(folder, QStringLiteral("alert-uninstall-done"), uninstallOutcomeAlert(complete));
    // Starts as a copy, so the login item stays removed. The filter and the two services then each
    // get a different outcome, which puts three kinds of incomplete result into one message.
    UninstallReport partial = complete;
    partial.filter = UninstallReport::Filter::rulesRemovedByHelper;
    partial.networkService = UninstallReport::Service::failed;
    partial.endpointService = UninstallReport::Service::noAnswer;
    ok &= alert(folder, QStringLiteral("alert-uninstall-partial"), uninstallOutcomeAlert(partial));
    ok &= alert(folder, QStringLiteral("alert-help-services"), systemHelpAlert(SystemSettingsLinks::loginItemsAndExtensions()));
    ok &= alert(folder, QStringLiteral("alert-help-file-access"), systemHelpAlert(SystemSettingsLinks::fullDiskAccess()));
    return ok;
}

// Draws the whole shell set and joins the results with `&=`, so one failed picture does not stop
// those after it.
bool everything(const QString& folder) {
    bool ok = true;
    // The busiest state, with the filter active, the endpoint on and three pending asks, used for
    // each destination and for the active tray menu.
    const ProtectionInputs on = protection(ExtensionStatus::active(), true, 3);
    for (FeatureDestination d : featureDestinationAllCases)
        ok &= mainWindow(folder, QStringLiteral("main-") + QString::fromLatin1(rawValue(d).data(), int(rawValue(d).size())), d, on);
    // Same filter status as the checking footer; only the flag set on the next line makes this the
    // other user's case.
    ProtectionInputs otherUser = protection(ExtensionStatus::unknown());
    otherUser.belongsToAnotherUser = true;
    const std::pair<const char*, ProtectionInputs> footers[] = {
        {"footer-checking", protection(ExtensionStatus::unknown())},
        {"footer-paused", protection(ExtensionStatus::installed())},
        {"footer-not-installed", protection(ExtensionStatus::notInstalled())},
        {"footer-other-user", otherUser},
    };
    // The footers are all drawn on the overview page, so these pictures differ by protection state
    // and not by destination.
    for (const auto& [name, inputs] : footers)
        ok &= mainWindow(folder, QString::fromLatin1(name), FeatureDestination::overview, inputs);

    {
        // One window goes from loading to failure, so the second picture also covers replacing the
        // loading screen.
        MainWindowView window;
        window.showLoading();
        ok &= save(window, folder, QStringLiteral("launch-loading"));
        window.showFailure(UserFacingError(Uuid::random(), "storage.error.unavailable"), [] {});
        ok &= save(window, folder, QStringLiteral("launch-failed"));
    }
    ok &= designSystem(folder);

    ProtectionInputs paused = protection(ExtensionStatus::installed(), false, 2);
    // The date only has to be present: `trayMenu` formats each date as "14:35", so the value
    // itself does not reach the picture.
    paused.automaticResumeDate = Date::fromSecondsSince1970(0);
    ok &= trayMenu(folder, QStringLiteral("tray-active"), on);
    ok &= trayMenu(folder, QStringLiteral("tray-paused"), paused);
    ok &= trayMenu(folder, QStringLiteral("tray-other-user"), otherUser);

    ok &= alert(folder, QStringLiteral("alert-quit"), LocalizedText(std::string(ShellKeys::quitConfirmTitle)),
                LocalizedText(std::string(ShellKeys::quitConfirmMessage)),
                {LocalizedText(std::string(ShellKeys::quitConfirmQuit)), LocalizedText(std::string(ShellKeys::actionCancel))});
    // A single button here, against two in the quit alert, so both button layouts are drawn.
    ok &= alert(folder, QStringLiteral("alert-error"), LocalizedText(std::string(ShellKeys::errorTitle)),
                LocalizedText("storage.error.query"), {LocalizedText(std::string(ShellKeys::actionOK))});
    ok &= uninstallAlerts(folder);
    return ok;
}

}  // namespace

// Runs during static initialization and adds the set under the name "shell"; the constant is only
// there to hold the result of that call.
static const bool registered = gallery::add("shell", everything);
