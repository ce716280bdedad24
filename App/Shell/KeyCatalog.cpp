/*
 * Gathers the localisation keys by running the presentation functions over their possible inputs,
 * so the set follows the code that produces the texts. Functions that return a bare key go through
 * `add`; those that return a ready text or a menu go through `collect`, which digs the keys out of
 * nested parts. Key lists kept by the features themselves are joined at the end. Everything lands
 * in one set, so a key reached by several ways is held once and the order of the steps does not
 * matter.
 */
#include "Shell/KeyCatalog.h"

#include <functional>

#include "Features/AIAssistant/AIAssistantPageModel.h"
#include "Features/AIAssistant/AIAssistantAdapters.h"
#include "Features/AIAssistant/AIInsightSheetModel.h"
#include "Features/Activity/ActivityKeys.h"
#include "Features/Applications/ApplicationsKeys.h"
#include "Features/Overview/OverviewRows.h"
#include "Features/Settings/SettingsPageKeys.h"
#include "FirewallCore/Network/DomainName.h"
#include "UI/DeepLinks/DeepLinkAlerts.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/Navigation/ProtectionState.h"
#include "UI/Navigation/StatusMenuModel.h"
#include "UI/Navigation/SystemHelpAlert.h"
#include "UI/Navigation/UninstallAlerts.h"
#include "Shell/EditorKeys.h"
#include "UI/PolicyPresentation/PolicyTexts.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {
namespace {

// Verbatim text has no key to translate and is passed over, but its arguments are still walked. An
// argument may itself be a localised text, to any depth, hence the recursion; a null one is
// skipped.
void collect(std::set<std::string>& keys, const LocalizedText& text) {
    if (!text.isVerbatim() && !text.isEmpty()) keys.insert(text.key());
    for (const auto& argument : text.arguments())
        if (const auto* inner = std::get_if<std::shared_ptr<const LocalizedText>>(&argument); inner && *inner)
            collect(keys, **inner);
}

// Goes down into submenus; an item without children ends the recursion. An empty title adds
// nothing, yet the children below it are still visited.
void collect(std::set<std::string>& keys, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        collect(keys, item.title);
        collect(keys, item.children);
    }
}

// The assistant's page, insight sheet and prompt editor.
void addAIAssistantKeys(std::set<std::string>& keys) {
    for (const std::string& key : AIAssistantPageModel::localizationKeys()) keys.insert(key);
    for (const std::string& key : AIInsightSheetModel::localizationKeys()) keys.insert(key);
    for (const std::string& key : PromptEditorModel::localizationKeys()) keys.insert(key);
    for (const std::string& key : assistantAdapterKeys()) keys.insert(key);
}

}  // namespace

std::set<std::string> allLocalizationKeys() {
    std::set<std::string> keys;
    // Copies the view into a string the set owns. Unlike `collect` it does not filter, so an empty
    // key would be inserted too.
    const auto add = [&keys](std::string_view key) { keys.insert(std::string(key)); };

    for (ProtectionMode m : protectionModeAllCases) add(title(m));
    for (ProtectionPreset p : protectionPresetAllCases) {
        add(title(p));
        add(hint(p));
        add(confirmationMessage(p));
    }
    for (FilePermission p : filePermissionAllCases) {
        add(title(p));
        add(defaultHint(p));
    }
    for (FileOperation o : fileOperationAllCases) add(title(o));
    // Loops over the matcher's cases, not over matchers, so no sample host or address has to be
    // made up.
    for (HostMatcher::Case c : hostMatcherCaseAllCases) add(kindTitle(c));
    for (NetworkMode m : networkModeAllCases) {
        add(title(m));
        add(hint(m));
    }
    for (NetworkProtocol p : networkProtocolAllCases) add(title(p));
    for (NetworkDirection d : networkDirectionAllCases) add(title(d));
    for (ChildProcessPolicy p : childProcessPolicyAllCases) {
        add(title(p));
        add(hint(p));
    }
    // The "x" is a sample detail: just the keys of the resulting text are kept, not the values of
    // its arguments.
    for (ProgramOrigin::Kind kind : programOriginKindAllCases) collect(keys, originText({kind, "x"}));
    for (FileAccessTemplate t : fileAccessTemplateAllCases) {
        add(title(t));
        add(hint(t));
        add(confirmationMessage(t));
        add(chipText(t));
    }
    for (InheritanceBadge b : inheritanceBadgeAllCases) add(title(b));
    for (FeatureDestination d : featureDestinationAllCases) add(title(d));

    // Ready texts over the cases that give keys: the local network, and the time left on a rule
    // (expired, minutes, whole hours, hours and minutes).
    collect(keys, displayText(HostMatcher::localNetwork()));
    collect(keys, summary(NetworkRule(Uuid{}, HostMatcher::localNetwork(), PortMatcher::single(53), NetworkProtocol::any,
                                      NetworkDirection::any)));
    // "Now" is fixed at second 0, so the expiry date equals the time left whatever the real clock
    // says: 0 has expired, 30 is under a minute, 3600 is exactly one hour and 5400 is 1 h 30 min.
    // A rule for which no text comes back adds nothing.
    for (double left : {0.0, 30.0, 3600.0, 5400.0}) {
        const NetworkRule rule(Uuid{}, HostMatcher::any(), PortMatcher::any(), NetworkProtocol::any,
                               NetworkDirection::any, std::nullopt, true, Date::fromSecondsSince1970(left));
        if (auto text = remainingText(rule, Date::fromSecondsSince1970(0))) collect(keys, *text);
    }

    // The footer and the tray menu over every protection state they tell apart.
    const auto formatTime = [](Date) { return std::string("12:00"); };
    // Written out by hand, unlike the enums above: a new kind of status must be added here for its
    // texts to be gathered. The strings are sample details.
    std::vector<ExtensionStatus> statuses = {
        ExtensionStatus::unknown(),           ExtensionStatus::notInstalled(),
        ExtensionStatus::installing(),        ExtensionStatus::needsUserApproval(),
        ExtensionStatus::installed(),         ExtensionStatus::requiresReboot(),
        ExtensionStatus::pendingCapability(), ExtensionStatus::active(),
        ExtensionStatus::versionMismatch("1", "2"), ExtensionStatus::failed("x")};
    // Ten statuses times three switches gives 10 x 2 x 2 x 2 = 80 rounds, each building both the
    // footer and the whole menu.
    for (const ExtensionStatus& status : statuses)
        for (bool endpointOn : {false, true})
            for (bool otherUser : {false, true})
                for (bool hasUpdater : {false, true}) {
                    ProtectionInputs inputs;
                    inputs.filter = status;
                    inputs.endpointOn = endpointOn;
                    inputs.belongsToAnotherUser = otherUser;
                    // The same in each round: asks waiting, a pauser present and a resume date
                    // set, so that texts which need these are reached. The date's value is of no
                    // weight, as `formatTime` ignores it.
                    inputs.pendingAsks = 2;
                    inputs.hasPauser = true;
                    inputs.automaticResumeDate = Date::fromSecondsSince1970(0);
                    collect(keys, protectionFooter(inputs).text);
                    collect(keys, statusMenu(inputs, hasUpdater, formatTime).items);
                }

    for (std::string_view key : ShellKeys::all) add(key);
    for (std::string_view key : ShellKeys::errorKeys) add(key);
    addAIAssistantKeys(keys);
    addPolicyEditorKeys(keys);
    // `merge` moves the entries out of the returned temporary; keys already present stay behind
    // and vanish with it.
    keys.merge(activityLocalizationKeys());
    addApplicationsLocalizationKeys(keys);
    addSettingsLocalizationKeys(keys);
    keys.merge(deepLinkLocalizationKeys());
    keys.merge(overviewLocalizationKeys());
    keys.merge(uninstallLocalizationKeys());
    keys.merge(systemHelpLocalizationKeys());
    return keys;
}

}  // namespace harrowmet
