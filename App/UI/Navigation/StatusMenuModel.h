#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UI/Localization/LocalizedText.h"
#include "UI/Navigation/ProtectionState.h"

namespace harrowmet {

/// What choosing a menu item does; the tray carries it out.
enum class MenuAction {
    none,
    showActivity,
    showApplications,
    showGlobalControl,
    showSettings,
    pauseTimed,  // the item's minutes: 0 pauses until resumed
    resumeProtection,
    checkForUpdates,
    /// Removes the protection after the user's yes.
    uninstall,
    quit,
};

/// One entry of a menu, free of any toolkit: the tray renders it and updates it in place by `id`.
struct MenuItem {
    enum class Kind { action, separator, submenu };
    std::string id;
    Kind kind = Kind::action;
    LocalizedText title;
    MenuAction action = MenuAction::none;
    int minutes = 0;
    bool isEnabled = true;
    bool isVisible = true;
    /// A shortcut letter or sign ("1", ",", "q"), taken with the platform's usual modifier where a menu
    /// can take keys (a tray's menu cannot: it is not shown there).
    std::string shortcut;
    std::vector<MenuItem> children;

    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct StatusMenu {
    std::vector<MenuItem> items;
    /// The tray icon is drawn dimmed while protection is off.
    bool isIconDimmed = true;
    friend bool operator==(const StatusMenu&, const StatusMenu&) = default;

    /// The item with `id`, searched in submenus too; null when there is none.
    const MenuItem* find(const std::string& id) const;
};

/// The tray's menu for a protection state. `hasUpdater` adds the update check; `formatTime` writes the
/// automatic resume time in the short time style of the user's language.
StatusMenu statusMenu(const ProtectionInputs& inputs, bool hasUpdater, const std::function<std::string(Date)>& formatTime);

/// The pause choices: 5 and 15 minutes, an hour, a separator, until resumed.
std::vector<MenuItem> pauseSubmenu();

}  // namespace harrowmet
