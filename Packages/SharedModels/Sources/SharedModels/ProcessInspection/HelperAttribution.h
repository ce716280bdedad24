#pragma once

#include <optional>

#include "SharedModels/ProcessInspection/CodeSigningIdentity.h"

namespace harrowmet {

/// Whether a program found inside an application bundle is judged as that application or as
/// itself: only a helper of the application's own team, when the application has a signing
/// identifier, speaks for the application.
struct HelperAttribution {
    static CodeSigningIdentity governingIdentity(const CodeSigningIdentity& helper,
                                                 const std::optional<CodeSigningIdentity>& enclosingApp);
};

}  // namespace harrowmet
