#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "UI/Navigation/StatusMenuModel.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace harrowmet {

/// The tray icon and its menu, drawn from the toolkit-free menu model. The menu is built once; each
/// render changes titles, visibility and the icon's dimming in place, so an open menu stays open.
/// Without a tray host nothing is shown (logged once); the window stays reachable from the desktop
/// entry.
class TrayMenuView : public QObject {
    Q_OBJECT
public:
    /// `onChoose` receives the chosen item; `onActivate` a click on the icon itself.
    TrayMenuView(std::function<void(const MenuItem&)> onChoose, std::function<void()> onActivate,
                 QObject* parent = nullptr);
    ~TrayMenuView() override;

    void render(const StatusMenu& menu);

    /// The rendered menu (also without a tray host, for tests).
    QMenu* menu() const { return menu_.get(); }
    QAction* action(const std::string& id) const;
    bool isIconDimmed() const { return isDimmed_; }
    bool hasTrayHost() const { return tray_ != nullptr; }

private:
    QAction* build(QMenu* into, const MenuItem& item);
    void update(const MenuItem& item);

    std::function<void(const MenuItem&)> onChoose_;
    std::function<void()> onActivate_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::map<std::string, QAction*> actions_;
    std::map<std::string, MenuItem> items_;
    bool isBuilt_ = false;
    bool isDimmed_ = false;
};

}  // namespace harrowmet
