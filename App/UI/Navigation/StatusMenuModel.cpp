/*
 * Computes the whole tray menu as a plain value from the protection inputs, with no state kept
 * between calls. Entries that do not fit the present state stay in the list but hidden, so ids and
 * order remain the same and a renderer can update its items in place. Only the update check is
 * really absent or present, as `hasUpdater` decides. Small helpers build the single entries, and
 * `statusMenu` sets their visibility before it puts them in order.
 */
#include "UI/Navigation/StatusMenuModel.h"

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

MenuItem separator(std::string id) {
    MenuItem item;
    item.id = std::move(id);
    item.kind = MenuItem::Kind::separator;
    return item;
}

MenuItem action(std::string id, LocalizedText title, MenuAction act, std::string shortcut = {}) {
    MenuItem item;
    item.id = std::move(id);
    item.title = std::move(title);
    item.action = act;
    item.shortcut = std::move(shortcut);
    return item;
}

// The minutes travel on the item itself, so all pause choices share one action and whoever handles
// it reads the length from there.
MenuItem pauseItem(std::string id, LocalizedText title, int minutes) {
    MenuItem item = action(std::move(id), std::move(title), MenuAction::pauseTimed);
    item.minutes = minutes;
    return item;
}

// Searches depth first and returns the first match, so ids need to be unique across submenus as
// well. The pointer leads into the given vector and is valid only while that vector lives
// unchanged.
const MenuItem* findIn(const std::vector<MenuItem>& items, const std::string& id) {
    for (const MenuItem& item : items) {
        if (item.id == id) return &item;
        if (const MenuItem* inner = findIn(item.children, id)) return inner;
    }
    return nullptr;
}

}  // namespace

const MenuItem* StatusMenu::find(const std::string& id) const { return findIn(items, id); }

std::vector<MenuItem> pauseSubmenu() {
    return {
        pauseItem("pause.5", LocalizedText("menu.pause.minutes %lld", {std::int64_t{5}}), 5),
        pauseItem("pause.15", LocalizedText("menu.pause.minutes %lld", {std::int64_t{15}}), 15),
        pauseItem("pause.60", LocalizedText("menu.pause.hour"), 60),
        separator("pause.separator"),
        pauseItem("pause.indefinite", LocalizedText("menu.pause.indefinite"), 0),
    };
}

StatusMenu statusMenu(const ProtectionInputs& inputs, bool hasUpdater, const std::function<std::string(Date)>& formatTime) {
    StatusMenu menu;
    menu.isIconDimmed = !inputs.isOn();

    MenuItem status = action("status", LocalizedText(inputs.isOn() ? "menu.status.on" : "menu.status.off"), MenuAction::none);
    // Replaces the on or off title chosen above, so another user's protection is named as such
    // whichever state it reports.
    if (inputs.belongsToAnotherUser) status.title = LocalizedText(std::string(ShellKeys::menuStatusOtherUser));
    status.isEnabled = false;

    MenuItem pending = action("pending", LocalizedText(std::string(ShellKeys::activityPending),
                                                      {static_cast<std::int64_t>(inputs.pendingAsks)}),
                              MenuAction::showActivity);
    // At zero the entry is still built, with 0 in its title, and only hidden. It can then appear
    // later without a change in the menu's structure.
    pending.isVisible = inputs.pendingAsks > 0;

    MenuItem pause = action("pause", LocalizedText("menu.pause"), MenuAction::none);
    pause.kind = MenuItem::Kind::submenu;
    pause.children = pauseSubmenu();
    MenuItem resume = action("resume", LocalizedText("menu.resumeFilter"), MenuAction::resumeProtection);
    MenuItem autoResume = action("autoResume", LocalizedText(), MenuAction::none);
    autoResume.isEnabled = false;

    // All three start hidden and at most one of pause and resume is shown. An active filter shows
    // pause. An installed one shows resume, and with a pauser and a resume date the line with the
    // time too. Any other filter status, a removal in progress or another user's protection leaves
    // all three hidden.
    pause.isVisible = resume.isVisible = autoResume.isVisible = false;
    if (!inputs.isRemovingProtection && !inputs.belongsToAnotherUser) {
        if (inputs.filter.is(ExtensionStatus::Case::active)) {
            pause.isVisible = true;
        } else if (inputs.filter.is(ExtensionStatus::Case::installed)) {
            resume.isVisible = true;
            if (inputs.hasPauser && inputs.automaticResumeDate) {
                autoResume.isVisible = true;
                autoResume.title = LocalizedText("menu.resume.at %@", {formatTime(*inputs.automaticResumeDate)});
            }
        }
    }

    // The local items are moved from here, so their titles and flags have to be final before this
    // point.
    menu.items = {std::move(status), std::move(pending), separator("separator.1"), std::move(pause), std::move(resume),
                  std::move(autoResume), separator("separator.2"),
                  action("applications", LocalizedText("menu.rules"), MenuAction::showApplications, "1"),
                  action("activity", LocalizedText("menu.activity"), MenuAction::showActivity, "2"),
                  action("globalControl", LocalizedText("menu.globalControl"), MenuAction::showGlobalControl, "3"),
                  action("settings", LocalizedText("menu.settings"), MenuAction::showSettings, ","),
                  separator("separator.3")};
    if (hasUpdater)
        menu.items.push_back(action("checkForUpdates", LocalizedText("menu.checkForUpdates"), MenuAction::checkForUpdates));
    MenuItem uninstall = action("uninstall", LocalizedText("menu.uninstall"), MenuAction::uninstall);
    // Services that answer another user are theirs to remove.
    uninstall.isVisible = !inputs.belongsToAnotherUser;
    menu.items.push_back(std::move(uninstall));
    menu.items.push_back(action("quit", LocalizedText("menu.quit"), MenuAction::quit, "q"));
    return menu;
}

}  // namespace harrowmet
