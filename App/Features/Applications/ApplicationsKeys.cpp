/*
 * Adds a fixed table of localisation keys to a set that the caller owns. The table is grouped by
 * the screen that uses the keys, and the grouping has no effect on the result. Nothing here looks
 * up a translation or checks that a key exists, so a misspelt entry is added like any other.
 */
#include "Features/Applications/ApplicationsKeys.h"

#include <string_view>

namespace harrowmet {

// Existing entries in the set are kept, so several such functions can fill the same set in any
// order, and calling this one twice changes nothing. That also lets the table name keys with other
// prefixes, such as "activity.inbound" or "action.clear", without caring whether they were added
// before. A placeholder is part of its key: "triage.applyFailed %lld" and "triage.applyFailed"
// would be two different entries, so the suffix has to be spelt exactly as the lookup spells it,
// down to the single space and the number of placeholders, as in
// "applications.relocate.mismatch.message %@ %@".
void addApplicationsLocalizationKeys(std::set<std::string>& keys) {
    static constexpr std::string_view all[] = {
        // The list page, its tiles and rows.
        "applications.empty.title", "applications.empty.message", "applications.preparing", "applications.search.prompt",
        "applications.add", "applications.summary.total", "applications.summary.followingGlobal",
        "applications.summary.ownSettings", "applications.summary.locked", "applications.summary.trusted",
        "applications.summary.pending", "applications.summary.apple", "applications.pending", "applications.missing",
        "applications.missing.help", "proxy.undermined.chip", "proxy.undermined.help", "applications.trusted",
        "applications.appleHidden", "ai.review.allApps",
        // Row actions and their dialogs.
        "applications.trust", "applications.untrust", "applications.relocate", "applications.trust.confirm.title %@",
        "applications.trust.confirm.message", "applications.trust.refused.title %@", "applications.trust.refused.message",
        "applications.trust.failed %@", "applications.relocate.mismatch.title",
        "applications.relocate.mismatch.message %@ %@", "applications.relocate.mismatch.confirm",
        "applications.relocate.identity.unsigned %@",
        "applications.relocate.refused.title %@", "applications.relocate.refused.message", "applications.relocate.failed %@",
        "applications.action.failed.message",
        // The add and setup sheets.
        "applications.add.title", "applications.add.browse", "applications.add.alreadyAdded %@", "applications.setup.subtitle",
        "applications.setup.buttons.note", "applications.setup.askAI", "applications.setup.skip", "applications.setup.apply",
        "applications.setup.failed", "preset.fullIsolation.confirm.noProcessGuard", "ask.suggestion.unavailable",
        // Triage.
        "triage.title", "triage.askAI", "triage.thinking", "triage.footer", "triage.applyAll", "triage.picker.label %@",
        "triage.replacesOwn", "triage.applyFailed %lld",
        // The application's page.
        "appDetail.trusted.title", "appDetail.trusted.detail",
        "appDetail.trusted.lockedDetail", "appDetail.appleHidden.title", "appDetail.appleHidden.detail",
        "proxy.undermined.title", "proxy.undermined.detail %@", "appDetail.protectionMode", "appDetail.protectionMode.info",
        "appDetail.pending.footer", "appDetail.protectionMode.customFooter", "appDetail.protectionMode.footer",
        "preset.confirm.title", "preset.confirm.apply", "appDetail.preset.failed", "appDetail.sections",
        "appDetail.sections.footer", "appDetail.network", "appDetail.network.hint", "appDetail.files", "appDetail.files.hint",
        "appDetail.childProcesses", "appDetail.childProcesses.hint", "forced.title", "appDetail.forced.hint",
        "appDetail.launched", "appDetail.launched.footer", "appDetail.launched.count %lld", "appDetail.blocked.connections",
        "appDetail.blocked.connections.empty", "appDetail.blocked.files", "appDetail.blocked.files.empty",
        "appDetail.blocked.files.inactive", "appDetail.blocked.footer", "appDetail.blocked.search.prompt",
        "appDetail.blocked.noMatch", "appDetail.blocked.more %lld", "activity.inbound", "action.clear",
        "ai.insight.explainApp", "appDetail.back",
        // The child-process page.
        "childProcess.intro", "childProcess.source", "editor.followGlobal", "editor.ownSetting",
        "childProcess.followGlobal.footer %@", "childProcess.overriddenByLock", "editor.effectiveResult",
    };
    // The views point at string literals, while the set owns its strings, so each key is copied;
    // the conversion from a view to a string is explicit in C++ and has to be written out. The
    // array's length is deduced, so a new key needs only its own entry above.
    for (std::string_view key : all) keys.insert(std::string(key));
}

}  // namespace harrowmet
