/*
 * Gives the pages one set of compile-time names for their localisation keys, so a mistyped name
 * fails to build where a mistyped string would not. The code holds no state; callers copy a key
 * into a LocalizedText, with arguments if the key has placeholders. A placeholder is part of the
 * key: %@ stands for a text and %lld for a 64-bit integer, and the arguments have to match in
 * number, order and type. Being inline, each constant is a single object across all the sources
 * that include it.
 */
#pragma once

// The localisation keys of the overview, diagnostics, featured-applications and about pages.

#include <string_view>

namespace harrowmet::OverviewKeys {

// Overview: status section.
inline constexpr std::string_view status = "overview.status";
inline constexpr std::string_view limitsInfo = "overview.limits.info";
inline constexpr std::string_view enforcementFooter = "overview.enforcement.footer";
inline constexpr std::string_view network = "overview.enforcement.network";
inline constexpr std::string_view endpoint = "overview.enforcement.endpoint";
inline constexpr std::string_view notInstalled = "overview.enforcement.notInstalled";
// Replaces the usual status chip on both the network row and the endpoint row when protection
// belongs to another user. The detail line that follows is added to the network row only.
inline constexpr std::string_view otherUser = "overview.otherUser";
inline constexpr std::string_view otherUserDetail = "overview.otherUser.detail";

// From here the strings begin with "enforcement." and not with "overview.", so a key cannot be
// worked out from the name of this namespace.
inline constexpr std::string_view statusVersionMismatch = "enforcement.status.versionMismatch";
inline constexpr std::string_view statusFailed = "enforcement.status.failed";
inline constexpr std::string_view statusChecking = "enforcement.status.checking";
inline constexpr std::string_view statusInstalling = "enforcement.status.installing";
inline constexpr std::string_view statusNeedsApproval = "enforcement.status.needsApproval";
inline constexpr std::string_view statusInstalled = "enforcement.status.installed";
inline constexpr std::string_view statusRequiresReboot = "enforcement.status.requiresReboot";
inline constexpr std::string_view statusPendingCapability = "enforcement.status.pendingCapability";
inline constexpr std::string_view statusEnabled = "enforcement.status.enabled";
inline constexpr std::string_view statusStarting = "enforcement.status.starting";
// The constant and its string use different words here, as with needsFileAccessDetail below.
// Search for both when changing either.
inline constexpr std::string_view statusNeedsFileAccess = "enforcement.status.needsFullDiskAccess";
inline constexpr std::string_view statusOff = "enforcement.status.off";

inline constexpr std::string_view invalidConfigurationDetail = "enforcement.error.invalidConfiguration.detail";
inline constexpr std::string_view signatureDetail = "enforcement.error.signature.detail";
// Needs two text arguments, and their order decides which value lands in which place.
inline constexpr std::string_view versionMismatchDetail = "enforcement.versionMismatch.detail %@ %@";
inline constexpr std::string_view needsApprovalDetail = "enforcement.needsApproval.detail";
inline constexpr std::string_view requiresRebootDetail = "enforcement.requiresReboot.detail";
inline constexpr std::string_view pendingCapabilityDetail = "enforcement.pendingCapability.detail";
inline constexpr std::string_view endpointStartingDetail = "enforcement.endpoint.starting.detail";
inline constexpr std::string_view needsFileAccessDetail = "enforcement.needsFullDiskAccess.detail";
inline constexpr std::string_view notEntitled = "enforcement.error.notEntitled";

inline constexpr std::string_view install = "enforcement.install";
inline constexpr std::string_view installEndpoint = "enforcement.installEndpoint";
inline constexpr std::string_view enableFilter = "enforcement.enableFilter";
inline constexpr std::string_view disableFilter = "enforcement.disableFilter";
inline constexpr std::string_view enableEndpoint = "enforcement.enableEndpoint";
inline constexpr std::string_view disableEndpoint = "enforcement.disableEndpoint";

// The explain buttons' titles.
inline constexpr std::string_view askProblem = "overview.ask.problem";
inline constexpr std::string_view askNetworkWhat = "overview.ask.network.what";
inline constexpr std::string_view askApproval = "overview.ask.approval";
inline constexpr std::string_view askOff = "overview.ask.off";
inline constexpr std::string_view askNetworkProxy = "overview.ask.network.proxy";
inline constexpr std::string_view askNetworkActive = "overview.ask.network.active";
inline constexpr std::string_view askEndpointWhat = "overview.ask.endpoint.what";
inline constexpr std::string_view askEndpointStarting = "overview.ask.endpoint.starting";
// The string ends in "fda" although the constant says FileAccess; renaming one does not rename the
// other.
inline constexpr std::string_view askEndpointFileAccess = "overview.ask.endpoint.fda";
inline constexpr std::string_view askEndpointOn = "overview.ask.endpoint.on";

// Situation lines.
inline constexpr std::string_view policyVersion = "overview.policyVersion";
// Used while the proxy is actively enforcing; proxyTitle is its counterpart for when it is not.
// Both take the proxy's endpoint as their text.
inline constexpr std::string_view proxyCoveredTitle = "overview.proxy.covered.title %@";
inline constexpr std::string_view proxyCoveredDetail = "overview.proxy.covered.detail";
inline constexpr std::string_view proxyTitle = "overview.proxy.title %@";
// Chosen when the proxy service reports the name of an unsupported core, which fills the
// placeholder. Otherwise proxyDetail is shown, which takes no argument.
inline constexpr std::string_view proxyUnsupportedDetail = "overview.proxy.unsupported.detail %@";
inline constexpr std::string_view proxyDetail = "overview.proxy.detail";
// The count is a size_t in the overview model and is cast to a 64-bit signed integer to fit %lld.
// The line is added only from 1 upward, so the text need not cover zero.
inline constexpr std::string_view proxyUndermined = "overview.proxy.undermined %lld";
inline constexpr std::string_view askCoverageTitle = "overview.askCoverage.title";
inline constexpr std::string_view askCoverageDetail = "overview.askCoverage.detail";
inline constexpr std::string_view askCoverageOpenSettings = "overview.askCoverage.openSettings";

// Summary section.
inline constexpr std::string_view summary = "overview.summary";
// Takes the number of pending applications, while pendingAppsChip below takes no argument.
inline constexpr std::string_view pendingApps = "overview.pendingApps %lld";
inline constexpr std::string_view pendingAppsChip = "overview.pendingApps.chip";
inline constexpr std::string_view triageReview = "triage.review";
// Titles the count of all registered applications; ownSettings titles the smaller or equal-looking
// figure taken from the policy catalog, which is counted separately.
inline constexpr std::string_view apps = "overview.apps";
inline constexpr std::string_view ownSettings = "overview.ownSettings";
// This title and the next two head rows that show a permission chip in place of a number.
inline constexpr std::string_view globalMode = "overview.globalMode";
inline constexpr std::string_view globalFiles = "overview.globalFiles";
inline constexpr std::string_view globalChildProcesses = "overview.globalChildProcesses";
inline constexpr std::string_view lockedApps = "overview.lockedApps";
// Titles a row that is present only when there is at least one exclusion, unlike the counts above
// it, which also appear at zero.
inline constexpr std::string_view trustedApps = "overview.trustedApps";

// Diagnostics.
inline constexpr std::string_view diagnosticsTitle = "diagnostics.title";
inline constexpr std::string_view diagnosticsEnforcement = "diagnostics.enforcement";
inline constexpr std::string_view diagnosticsFilterXPC = "diagnostics.filterXPC";
inline constexpr std::string_view diagnosticsEndpointXPC = "diagnostics.endpointXPC";
inline constexpr std::string_view diagnosticsEndpointClient = "diagnostics.endpointClient";
inline constexpr std::string_view diagnosticsAppSnapshot = "diagnostics.appSnapshot";
inline constexpr std::string_view diagnosticsProbe = "diagnostics.probe";
inline constexpr std::string_view diagnosticsStorage = "diagnostics.storage";
inline constexpr std::string_view diagnosticsDatabasePath = "diagnostics.databasePath";
inline constexpr std::string_view diagnosticsActivityRows = "diagnostics.activityRows";
inline constexpr std::string_view diagnosticsApps = "diagnostics.apps";
inline constexpr std::string_view diagnosticsOwnSettings = "diagnostics.ownSettings";
inline constexpr std::string_view diagnosticsLogs = "diagnostics.logs";
inline constexpr std::string_view diagnosticsLogsFooter = "diagnostics.logs.footer";
inline constexpr std::string_view diagnosticsCopy = "diagnostics.copy";
// Borrows a key from another group of texts, so changing its wording reaches beyond the
// diagnostics page.
inline constexpr std::string_view diagnosticsCopied = "ai.insight.copied";
inline constexpr std::string_view diagnosticsUnreachable = "diagnostics.unreachable";
inline constexpr std::string_view diagnosticsNoSnapshot = "diagnostics.noSnapshot";
inline constexpr std::string_view diagnosticsClientRunning = "diagnostics.clientRunning";

// Featured applications.
inline constexpr std::string_view featuredTitle = "featuredApps.title";
inline constexpr std::string_view featuredFooter = "featuredApps.footer";
inline constexpr std::string_view featuredLoading = "featuredApps.loading";
inline constexpr std::string_view featuredFailed = "featuredApps.failed";
// Shown after any load that finishes without entries, which includes the case where no service
// address is configured and nothing was fetched.
inline constexpr std::string_view featuredEmpty = "featuredApps.empty";
// Read out as the accessible name of the star label. The argument is the clamped number, so it
// lies between 0 and 5 and agrees with the symbols drawn.
inline constexpr std::string_view featuredStars = "featuredApps.stars %lld";
inline constexpr std::string_view featuredInstalled = "featuredApps.installed";
// The button uses this title when a desktop entry was found and featuredDownload when none was, so
// the two have to suit the same button.
inline constexpr std::string_view featuredOpen = "featuredApps.open";
inline constexpr std::string_view featuredDownload = "featuredApps.download";
// A general action key without the featuredApps prefix, so its text should not mention this page.
inline constexpr std::string_view retry = "action.retry";

// About.
inline constexpr std::string_view aboutTitle = "sidebar.about";
// The title above uses a sidebar key; the remaining texts of this group have the "about." prefix.
inline constexpr std::string_view aboutWebsite = "about.website";
inline constexpr std::string_view aboutContact = "about.contact";
inline constexpr std::string_view aboutPrivacy = "about.privacy";
inline constexpr std::string_view aboutTerms = "about.terms";
inline constexpr std::string_view aboutFooter = "about.footer";

}  // namespace harrowmet::OverviewKeys
