#pragma once

#include <memory>

#include "FirewallCore/Identity/ProgramOrigin.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

class ProgramOrigins;
struct ProgramOriginHook;

/// "Debian package curl", "Flatpak org.gnome.Maps", "Snap firefox" or "Not from a package".
LocalizedText originText(const ProgramOrigin& origin);

/// The hook over the window's lookup of program origins; none: the empty hook.
ProgramOriginHook programOriginHook(std::shared_ptr<ProgramOrigins> origins);

}  // namespace harrowmet
