/*
 * Collects the localisation keys of the policy editing screens into a set that the caller owns.
 * The fixed keys come from a compile-time table of string views. The titles of the match kinds are
 * not in that table: they are found by walking the list of kinds and asking for the title of each.
 * A key carries its placeholders, such as %lld or %@, as part of its text. Nothing checks the
 * table against the screens, so a new fixed text needs its entry added by hand.
 */
#include "Shell/EditorKeys.h"

#include <string_view>

#include "Features/Applications/Network/NetworkRuleSheetModel.h"

namespace harrowmet {

namespace {

// The fixed texts of the screens; the values' own texts (modes, permissions, templates, badges,
// hosts) come from the policy presentation and are gathered with it.
constexpr std::string_view editorKeys[] = {
    // Shared.
    "editor.followGlobal", "editor.ownSetting", "editor.effectiveResult", "action.edit", "action.remove",
    "action.removeRule", "action.add", "action.save", "action.enable", "action.disable", "action.cancel",
    "preset.confirm.apply",
    // Files.
    "file.title", "file.source", "file.followGlobal.footer", "file.ownSetting.footer", "file.template.title",
    "file.template.info", "file.template.customFooter", "file.template.confirm.title", "file.defaultAccess",
    "file.defaultAccess.hint", "file.defaultAccess.custom", "file.includeGlobalRules", "file.rules",
    "file.rules.footer", "file.rules.empty", "file.rules.add", "file.override", "file.restoreFollowGlobal",
    "file.globalImpact %lld", "file.exactPathOnly", "file.asksForRest", "file.impact %lld",
    "file.permission.title", "file.permission.base", "file.permission.ask.footer", "file.permission.independent",
    "file.permission.advanced",
    // Lock.
    "forced.title", "forced.intro", "forced.network.title", "forced.network.footer", "forced.network.isolated.footer",
    "forced.network.isolate", "forced.network.coveredByIsolation", "forced.network.removeDomain %@",
    "forced.network.blockDomain", "forced.network.blockDomain.prompt", "forced.file.title", "forced.file.footer",
    "forced.process.block", "forced.file.removeFolder %@", "forced.file.protectFolder", "forced.clearAll",
    "forced.network.isolate.confirm.title", "forced.network.isolate.confirm.message",
    "forced.network.isolate.confirm.apply",
    // Network.
    "network.title", "network.source", "network.followGlobal.footer", "network.ownSetting.footer",
    "network.forcedIsolation", "network.forcedIsolation.footer", "network.mode", "network.result.blocked",
    "network.result.summary", "network.globalImpact %lld %lld", "network.whitelist", "network.blacklist",
    "network.whitelist.empty", "network.blacklist.empty", "network.whitelist.add", "network.blacklist.add",
    "network.includeGlobalWhitelist", "network.includeGlobalBlacklist", "network.rule.disabled",
    "network.edit.title", "network.rule.matchType", "network.add.address", "network.add.address.prompt",
    "network.add.keyword", "network.add.keyword.prompt", "network.rule.localNetwork.hint", "network.add.port",
    "network.add.port.prompt", "network.add.invalid", "network.add.advanced", "network.rule.note",
    "network.rule.note.prompt", "network.add.protocol", "network.add.direction", "network.rule.describe",
    "network.rule.describe.prompt", "network.rule.compose", "network.rule.describe.footer",
    "network.rule.compose.failed",
    // Global defaults.
    "globalControl.intro", "globalControl.defaults", "globalControl.defaults.footer %lld", "globalControl.network",
    "globalControl.network.hint", "globalControl.files", "globalControl.files.hint", "globalControl.childProcesses",
    "globalControl.childProcesses.hint", "globalControl.followers %lld", "globalControl.childProcesses.footer",
    "childProcess.intro.global", "childProcess.mode", "childProcess.globalImpact %lld",
};

}  // namespace

// Only inserts and does not clear, so one set can be passed through several such functions to
// gather their keys. A key that is already there stays as it is, so overlaps and repeated calls
// change nothing.
void addPolicyEditorKeys(std::set<std::string>& keys) {
    // The set owns its strings, and std::string has no implicit conversion from a view, hence the
    // explicit copy. The key goes in whole: "file.impact %lld" is stored with its space and
    // placeholder, not as "file.impact".
    for (std::string_view key : editorKeys) keys.insert(std::string(key));
    // A kind added to matchKindAllCases brings its title along without a new table entry, as long
    // as title() knows it.
    for (MatchKind kind : matchKindAllCases) keys.insert(std::string(title(kind)));
}

}  // namespace harrowmet
