/*
 * Chooses the footer's text and colour from the gathered inputs by fixed priority: another user's
 * services first, then protection that is on, then the content filter's status.
 */
#include "UI/Navigation/ProtectionState.h"

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

ProtectionFooter protectionFooter(const ProtectionInputs& inputs) {
    using C = ExtensionStatus::Case;
    if (inputs.belongsToAnotherUser) return {LocalizedText(std::string(ShellKeys::footerOtherUser)), Palette::orange};
    if (inputs.isOn()) return {LocalizedText("footer.enforcementEnabled"), Palette::green};
    switch (inputs.filter.kind()) {
        case C::unknown:
        case C::installing: return {LocalizedText("footer.enforcementChecking"), Palette::secondary};
        case C::versionMismatch:
        case C::needsUserApproval:
        case C::installed:
        case C::requiresReboot: return {LocalizedText("footer.enforcementPaused"), Palette::orange};
        case C::failed:
        case C::notInstalled:
        case C::pendingCapability:
        // An active filter has already returned through isOn() above; the case is listed only to
        // keep the switch complete.
        case C::active: break;
    }
    return {LocalizedText("footer.enforcementNotInstalled"), Palette::secondary};
}

}  // namespace harrowmet
