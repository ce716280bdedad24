#include "FirewallCore/Identity/ProcessMatcher.h"

namespace harrowmet {

bool ProcessMatcher::process(const ProcessIdentity& process, const AppIdentity& belongsTo) {
    const AppIdentity& app = belongsTo;
    // File names on this system are case-sensitive: /home/a/bin/Tool is another program than
    // /home/a/bin/tool, and must not share its rules or its trust.
    if (app.isExecutablePathIdentity())
        return process.executablePath().isEqual(FilePath(app.bundleIdentifier()), FilePathMatchingOptions::caseSensitive);

    // Both sides hold their identifiers in NFC, so byte equality is canonical equivalence.
    const bool identified = app.signingIdentifier() ? process.signingIdentifier() == app.signingIdentifier()
                                                    : process.bundleIdentifier() == app.bundleIdentifier();
    if (!identified) return false;
    return !app.teamIdentifier() || process.teamIdentifier() == app.teamIdentifier();
}

}  // namespace harrowmet
