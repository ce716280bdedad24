/*
 * Renders the menu model into a Qt menu and hangs it on a tray icon when the desktop has a tray.
 * The first `render` builds one action per item through `build`, and later calls only pass each
 * item to `update`. Two maps keyed by item id tie the sides together: one finds the action to
 * change, the other holds the latest item, which is what a click hands to `onChoose_`. Ids must
 * therefore be unique over the whole menu, submenus included.
 */
#include "UI/Navigation/TrayMenuView.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "HarrowmetSupport/Logging/Log.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

// The disabled look is stored as ordinary pixmaps, one per size, because the tray draws an icon in
// its normal mode and would not pick the disabled one itself.
QIcon trayIcon(bool dimmed) {
    const QIcon icon = QtSymbolIcons::applicationIcon();
    if (!dimmed) return icon;
    QIcon disabled;
    for (int size : {16, 22, 24, 32, 48, 64}) disabled.addPixmap(icon.pixmap(size, size, QIcon::Disabled));
    return disabled;
}

}  // namespace

TrayMenuView::TrayMenuView(std::function<void(const MenuItem&)> onChoose, std::function<void()> onActivate,
                           QObject* parent)
    : QObject(parent), onChoose_(std::move(onChoose)), onActivate_(std::move(onActivate)), menu_(std::make_unique<QMenu>()) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(trayIcon(false), this);
        tray_->setToolTip(localized(ShellKeys::trayTooltip));
        tray_->setContextMenu(menu_.get());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click counts as activation. Other reasons, such as the request for the
            // context menu, do not call `onActivate_`.
            if (reason == QSystemTrayIcon::Trigger && onActivate_) onActivate_();
        });
        tray_->show();
    } else {
        Log::app().notice("No tray host: the window stays reachable from the application menu");
    }
}

TrayMenuView::~TrayMenuView() {
    // The menu is a member and is destroyed before the QObject base deletes its child, the tray
    // icon. Detaching it first keeps the icon from holding a pointer to a deleted menu.
    if (tray_) tray_->setContextMenu(nullptr);
}

QAction* TrayMenuView::action(const std::string& id) const {
    const auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second;
}

QAction* TrayMenuView::build(QMenu* into, const MenuItem& item) {
    QAction* action = nullptr;
    switch (item.kind) {
        case MenuItem::Kind::separator: action = into->addSeparator(); break;
        case MenuItem::Kind::submenu: {
            QMenu* submenu = into->addMenu(QString());
            for (const MenuItem& child : item.children) build(submenu, child);
            action = submenu->menuAction();
            break;
        }
        case MenuItem::Kind::action: {
            action = into->addAction(QString());
            // The id is captured rather than the item, so a click delivers the item as last
            // rendered and not as it was when the menu was built.
            const std::string id = item.id;
            connect(action, &QAction::triggered, this, [this, id] {
                const auto found = items_.find(id);
                if (found != items_.end() && onChoose_) onChoose_(found->second);
            });
            // No shortcuts: a tray's menu never has the keyboard focus, so it would only show keys that do nothing.
            break;
        }
    }
    action->setObjectName(QString::fromStdString(item.id));
    // The action has to be registered before `update` runs, since `update` looks it up by id and
    // uses the pointer unchecked.
    actions_[item.id] = action;
    update(item);
    return action;
}

void TrayMenuView::update(const MenuItem& item) {
    items_[item.id] = item;
    QAction* action = actions_[item.id];
    if (item.kind != MenuItem::Kind::separator) {
        const QString text = localized(item.title);
        if (action->text() != text) action->setText(text);
    }
    if (action->isEnabled() != item.isEnabled) action->setEnabled(item.isEnabled);
    if (action->isVisible() != item.isVisible) action->setVisible(item.isVisible);
    // Children without an action are skipped, so a submenu keeps the entries it was built with.
    for (const MenuItem& child : item.children)
        if (actions_.count(child.id)) update(child);
}

void TrayMenuView::render(const StatusMenu& model) {
    if (!isBuilt_) {
        for (const MenuItem& item : model.items) build(menu_.get(), item);
        isBuilt_ = true;
    } else {
        for (const MenuItem& item : model.items)
            if (actions_.count(item.id)) update(item);
            // An item the first build did not have (the update check) is not added later: the
            // environment that decides it does not change while the application runs.
    }
    // `isDimmed_` starts as false, matching the undimmed icon from the constructor, so the icon is
    // redrawn only when the state flips. Without a tray only the flag is kept.
    if (model.isIconDimmed != isDimmed_ || !tray_) {
        isDimmed_ = model.isIconDimmed;
        if (tray_) tray_->setIcon(trayIcon(isDimmed_));
    }
}

}  // namespace harrowmet
