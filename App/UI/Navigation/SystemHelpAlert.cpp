/*
 * Builds the alert for a system settings link from a help's keys and commands, and lists the
 * localization keys such alerts use.
 */
#include "UI/Navigation/SystemHelpAlert.h"

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

AlertRequest systemHelpAlert(const SystemHelp& help) {
    std::string pattern = "%1";
    // The message is argument 1, so commands count from 2. Two commands give the pattern
    // "%1\n\n%2\n%3": a blank line after the message, then one command per line. Without commands
    // it stays "%1".
    std::vector<LocalizedText::Argument> arguments{nested(LocalizedText(help.messageKey))};
    if (!help.commands.empty()) pattern += "\n";
    // The commands travel as arguments, so a "%" in one is never taken for a placeholder.
    for (const std::string& command : help.commands) {
        arguments.push_back(command);
        pattern += "\n%" + std::to_string(arguments.size());
    }
    return AlertRequest{LocalizedText(help.titleKey),
                        LocalizedText::composed(std::move(pattern), std::move(arguments)),
                        {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}};
}

std::set<std::string> systemHelpLocalizationKeys() {
    std::set<std::string> keys{std::string(ShellKeys::actionOK)};
    // Help returned by a further link has to be added here for its keys to be reported. The set
    // merges keys that several helps share.
    for (const SystemHelp& help : {SystemSettingsLinks::loginItemsAndExtensions(), SystemSettingsLinks::fullDiskAccess()}) {
        keys.insert(help.titleKey);
        keys.insert(help.messageKey);
    }
    return keys;
}

}  // namespace harrowmet
