/*
 * Chooses the identity a helper is judged by: its own, unless both teams are present, equal and
 * not empty and the application has a signing identifier.
 */
#include "SharedModels/ProcessInspection/HelperAttribution.h"

namespace harrowmet {

CodeSigningIdentity HelperAttribution::governingIdentity(const CodeSigningIdentity& helper,
                                                         const std::optional<CodeSigningIdentity>& enclosingApp) {
    if (!enclosingApp) return helper;
    // Two empty teams would compare equal below, so an empty one counts as none.
    if (!helper.teamIdentifier || helper.teamIdentifier->empty()) return helper;
    if (!enclosingApp->teamIdentifier) return helper;
    if (*enclosingApp->teamIdentifier != *helper.teamIdentifier) return helper;
    if (enclosingApp->signingIdentifier) return *enclosingApp;
    return helper;
}

}  // namespace harrowmet
