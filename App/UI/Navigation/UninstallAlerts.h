#pragma once

// The two alerts of the tray's uninstall item: the question before the protection is removed, and the
// outcome after it: everything gone, or what was removed and what is still in place with the command
// that finishes the job by hand.

#include <cstddef>
#include <set>
#include <string>

#include "Application/Services/Protection/ProtectionUninstall.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The button of the confirmation that removes the protection; any other answer changes nothing.
inline constexpr std::size_t uninstallConfirmButton = 0;

AlertRequest uninstallConfirmationAlert();
AlertRequest uninstallOutcomeAlert(const UninstallReport& report);

/// Every key the two alerts can show.
std::set<std::string> uninstallLocalizationKeys();

}  // namespace harrowmet
