#pragma once

#include <set>
#include <string>

#include "Application/SystemSettingsLinks.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The alert that stands for a link to the system's settings: the help's message followed by its
/// commands as written, and one button.
AlertRequest systemHelpAlert(const SystemHelp& help);

/// Every key the help alerts can show.
std::set<std::string> systemHelpLocalizationKeys();

}  // namespace harrowmet
