/*
 * Gathers policy, registry and activity data into the AIContext that describes one question to the
 * model. Each scene method sets the scene and fills just the fields that scene needs, using shared
 * pieces: appSummary() for one application, globalSummary() for the policy as a whole,
 * recentActivity() for history and profileLines() for learned preferences. The builder reads its
 * three stores through pointers at the time of the call and caches nothing. Several lists are cut
 * to fixed limits, which bounds those parts of the context. Activity is read from a snapshot,
 * which can be shared between pieces so that they describe the same moment.
 */
#include "Application/Services/Assistant/AIContextBuilder.h"

#include <algorithm>
#include <unordered_set>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Policy/PolicyImpact.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

namespace {

// Taking the table by reference to an array lets N be deduced, so enum name tables of different
// lengths work with one helper.
template <class E, std::size_t N>
std::string nameOf(E value, const std::pair<E, std::string_view> (&names)[N]) {
    return std::string(json::enumName(value, names));
}

// Joins at most limit values and drops the rest without a mark: {"a", "b", "c"} with limit 2 and
// ", " gives "a, b". A caller that wants the cut to show has to add that itself. No values give an
// empty string.
std::string joined(const std::vector<std::string>& values, std::size_t limit, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < limit; ++i) {
        if (i) out += separator;
        out += values[i];
    }
    return out;
}

std::string sectionSource(AppPolicySource source) { return source == AppPolicySource::own ? "own" : "followGlobal"; }

// Wording for the prose note in explainEvent(). Folder rules in appSummary() use policySourceNames
// instead, so a change here does not affect them.
std::string sourceText(PolicySource source) {
    switch (source) {
        case PolicySource::global: return "global";
        case PolicySource::app: return "app";
        case PolicySource::forced: return "forced";
        case PolicySource::external: return "via the local proxy";
    }
    // Covers a value that none of the cases names.
    return "global";
}

// The scene follows the request's resolved kind, not which of its optional fields are filled;
// suggest() picks the target text separately.
AIContext::Scene sceneOf(const AskRequest& request) {
    switch (request.resolvedKind()) {
        case AskKind::network: return AIContext::Scene::suggestForNetworkAsk;
        case AskKind::processLaunch: return AIContext::Scene::suggestForProcessAsk;
        case AskKind::fileAccess: return AIContext::Scene::suggestForFileAsk;
    }
    return AIContext::Scene::suggestForProcessAsk;
}

}  // namespace

// The stores are kept as pointers and must outlive the builder. Both identity tests may be empty:
// then no application is reported as trusted and none is left out as own code.
AIContextBuilder::AIContextBuilder(PolicyStore& policyStore, ApplicationRegistry& registry, ActivityStore& activityStore,
                                   bool learnsFromHistory, IdentityTest isTrusted, IdentityTest isOwnCode)
    : learnsFromHistory(learnsFromHistory),
      policyStore_(&policyStore),
      registry_(&registry),
      activityStore_(&activityStore),
      isTrusted_(std::move(isTrusted)),
      isOwnCode_(std::move(isOwnCode)) {}

// Gives a rule's host as the text used in application summaries and in the preference profile. A
// keyword is wrapped in stars, so "ads" becomes "*ads*", while a rule for any host is a single
// "*".
std::string AIContextBuilder::hostText(const HostMatcher& host) {
    // Each case reads the alternative that kind() has just named, so a new kind needs its own case
    // with the matching type.
    switch (host.kind()) {
        case HostMatcher::Case::domain: return host.as<HostMatcher::Domain>()->name.displayName();
        case HostMatcher::Case::address: return host.as<HostMatcher::Address>()->address.description();
        case HostMatcher::Case::range: return host.as<HostMatcher::Range>()->network.description();
        case HostMatcher::Case::keyword: return "*" + host.as<HostMatcher::Keyword>()->text + "*";
        case HostMatcher::Case::any: return "*";
        case HostMatcher::Case::localNetwork: return "local network";
    }
    return "*";
}

// Falls back to the bundle identifier when the registry has no record or the record has no name,
// so the model gets some label either way.
std::string AIContextBuilder::displayName(const AppIdentity& identity) const {
    if (const std::optional<AppRecord> record = registry_->record(identity); record && record->displayName)
        return *record->displayName;
    return identity.bundleIdentifier();
}

std::vector<std::string> AIContextBuilder::profileLines() const {
    // With learning off this returns before any activity or policy is read, and the context
    // carries no preferences.
    if (!learnsFromHistory) return {};
    return preferenceProfile().promptLines();
}

// Works on a snapshot the caller already holds, so the profile matches the activity lines built
// from it.
std::vector<std::string> AIContextBuilder::profileLines(const Groups& groups) const {
    if (!learnsFromHistory) return {};
    return preferenceProfile(groups).promptLines();
}

// ---- scenes ------------------------------------------------------------------------------------------

AIContext AIContextBuilder::suggest(const AskRequest& request) const {
    AIContext context;
    context.scene = sceneOf(request);
    // Stays empty when the request names no bundle. The context then has the request and
    // preferences, but no application summary, history or process chain.
    std::optional<AppIdentity> identity;
    if (request.bundleIdentifier)
        identity = registry_->identityForBundle(*request.bundleIdentifier, request.teamIdentifier);

    std::string target;
    // A path takes precedence over the other targets. Without listed operations the word "access"
    // stands in, giving for example "/srv/data (access)".
    if (request.accessedPath) {
        std::string operations = "access";
        if (request.fileOperations) {
            std::vector<std::string> names;
            for (FileOperation operation : request.fileOperations->operations())
                names.push_back(nameOf(operation, fileOperationNames));
            operations = joined(names, names.size(), ", ");
        }
        target = *request.accessedPath + " (" + operations + ")";
    } else {
        // The first field present wins, from the most telling to the least: a request with both a
        // domain and an address shows the domain. "?" keeps the target from being empty.
        target = request.remoteDomain     ? *request.remoteDomain
                 : request.remoteAddress  ? *request.remoteAddress
                 : request.childDescription ? *request.childDescription
                 : request.bundleIdentifier ? *request.bundleIdentifier
                                            : "?";
    }
    AIContext::Request asked{target, request.remotePort, nameOf(request.direction, networkDirectionNames), {}};
    if (identity) asked.processChain.push_back(displayName(*identity));
    context.request = std::move(asked);
    // One snapshot for the application's activity and the profile.
    const ActivityStore::GroupsSnapshot groups = activityStore_->unfilteredGroups();
    // History is tied to an identified application; without one, activity of unrelated
    // applications is not put in its place.
    if (identity) {
        context.app = appSummary(*identity);
        context.recentActivity = recentActivity(*groups, identity, 10);
    }
    context.userPreferences = profileLines(*groups);
    return context;
}

AIContext AIContextBuilder::explainSection(const std::optional<AppIdentity>& app, const std::string& section) const {
    AIContext context;
    // Without an application the question is about the global policy, so the scene changes and the
    // global summary replaces application data. The section is passed on in both cases.
    if (app) {
        context.scene = AIContext::Scene::explainAppPolicy;
        context.app = appSummary(*app);
        context.recentActivity = recentActivity(app, 12);
    } else {
        context.scene = AIContext::Scene::reviewGlobalPolicy;
        context.globalSummary = globalSummary();
    }
    context.focusSection = section;
    return context;
}

// Covers the whole application, so no focus section is set, and it allows 15 activity lines where
// explainSection() allows 12.
AIContext AIContextBuilder::explain(const AppIdentity& app) const {
    AIContext context;
    context.scene = AIContext::Scene::explainAppPolicy;
    context.app = appSummary(app);
    context.recentActivity = recentActivity(app, 15);
    return context;
}

AIContext AIContextBuilder::triage(const std::vector<AppIdentity>& identities) const {
    AIContext context;
    context.scene = AIContext::Scene::triageNewApps;
    // Takes applications from the front of the caller's list until triageLimit, so the caller's
    // order decides which ones are described.
    for (std::size_t i = 0; i < identities.size() && i < triageLimit; ++i) context.apps.push_back(appSummary(identities[i]));
    context.userPreferences = profileLines();
    return context;
}

AIContext AIContextBuilder::explainEvent(const ActivityAggregator::Group& group) const {
    AIContext context;
    context.scene = AIContext::Scene::explainActivityEvent;
    const AppIdentity identity = registry_->identityForBundle(group.subjectIdentifier, group.latest.subjectTeamIdentifier());
    // The summary is added only if the registry's record has exactly this identity. A lookup that
    // returns a record for another identity adds nothing, so that application's policy is not
    // shown as this one's.
    if (const std::optional<AppRecord> record = registry_->record(identity); record && record->identity() == identity)
        context.app = appSummary(identity);

    std::vector<std::string> kindTexts;
    // Builds one piece per kind in the group, in the form "kind ×3: a.example, b.example". A kind
    // without a recorded count shows 0.
    for (ActivityEvent::Kind kind : group.kinds()) {
        const auto count = group.counts.find(kind);
        std::string text = nameOf(kind, activityEventKindNames) + " \u00d7" +
                           std::to_string(count == group.counts.end() ? 0 : count->second) + ": ";
        // At most six targets are named per kind; the count before them still covers the whole
        // kind.
        if (const auto targets = group.targetsByKind.find(kind); targets != group.targetsByKind.end())
            text += joined(targets->second, 6, ", ");
        kindTexts.push_back(std::move(text));
    }
    // The pieces are joined with "; " and followed by the group's total, so the note ends like
    // "Total 5×."
    context.userNote = "Observed (" + nameOf(group.outcome, activityEventOutcomeNames) + ", " + sourceText(group.source) +
                       "): " + joined(kindTexts, kindTexts.size(), "; ") + ". Total " + std::to_string(group.count) +
                       "\u00d7.";

    // A request is added only when the group has network targets; for other kinds the note alone
    // says what happened.
    if (const auto network = group.targetsByKind.find(ActivityEvent::Kind::network);
        network != group.targetsByKind.end() && !network->second.empty()) {
        // An event that carries no direction is described as outbound.
        const NetworkDirection direction = group.latest.direction().value_or(NetworkDirection::outbound);
        context.request = AIContext::Request{network->second.front(), group.latest.port(),
                                             nameOf(direction, networkDirectionNames), {displayName(identity)}};
    }
    context.recentActivity = recentActivity(identity, 8);
    return context;
}

AIContext AIContextBuilder::reviewAllApps() const {
    AIContext context;
    context.scene = AIContext::Scene::reviewAllApps;
    const std::vector<AppRecord>& records = registry_->records();
    // Stops at reviewAllLimit in registry order. The global summary added below still counts
    // applications beyond that limit.
    for (std::size_t i = 0; i < records.size() && i < reviewAllLimit; ++i)
        context.apps.push_back(appSummary(records[i].identity()));
    context.globalSummary = globalSummary();
    context.userPreferences = profileLines();
    return context;
}

AIContext AIContextBuilder::reviewGlobal() const {
    AIContext context;
    context.scene = AIContext::Scene::reviewGlobalPolicy;
    context.globalSummary = globalSummary();
    return context;
}

AIContext AIContextBuilder::analyzeActivity() const {
    AIContext context;
    context.scene = AIContext::Scene::analyzeActivity;
    // An empty application means no filter, so the 40 lines can come from different applications.
    context.recentActivity = recentActivity(std::nullopt, 40);
    context.globalSummary = globalSummary();
    return context;
}

// The note is the caller's own text and goes in unchanged, beside the global summary as
// background. No application data is added.
AIContext AIContextBuilder::situation(const std::string& note) const {
    AIContext context;
    context.scene = AIContext::Scene::explainSituation;
    context.globalSummary = globalSummary();
    context.userNote = note;
    return context;
}

// The proposed change exists only as the caller's text; the global summary shows the policy as it
// stands at the time of the call.
AIContext AIContextBuilder::reviewImport(const std::string& changeSummary) const {
    AIContext context;
    context.scene = AIContext::Scene::reviewImport;
    context.globalSummary = globalSummary();
    context.userNote = changeSummary;
    return context;
}

// Passes on the wish alone, without policy or activity. Blocking "ads" for an application named
// Editor gives "The user wants to BLOCK for Editor the following: ads".
AIContext AIContextBuilder::composeRule(const std::string& description, bool forBlacklist,
                                        const std::optional<std::string>& appName) const {
    AIContext context;
    context.scene = AIContext::Scene::composeRule;
    std::string note = std::string("The user wants to ") + (forBlacklist ? "BLOCK" : "ALLOW");
    if (appName) note += " for " + *appName;
    note += " the following: " + description;
    context.userNote = std::move(note);
    return context;
}

// ---- pieces ------------------------------------------------------------------------------------------

AIContext::AppSummary AIContextBuilder::appSummary(const AppIdentity& identity) const {
    // Two views are needed: the own policy tells whether a section is set for the application or
    // follows the global one, and the effective policy gives the values in force.
    const AppPolicy own = policyStore_->appPolicy(identity);
    const EffectivePolicy effective = policyStore_->effectivePolicy(identity);
    AIContext::AppSummary summary;
    summary.displayName = displayName(identity);
    summary.bundleIdentifier = identity.bundleIdentifier();
    summary.teamIdentifier = identity.teamIdentifier();
    // Signed means here that the identity has a team identifier.
    summary.isSigned = identity.teamIdentifier().has_value();
    // The trust test comes first and hides the stored protection mode, since the model should read
    // a trusted application as not monitored.
    summary.protectionMode = (isTrusted_ && isTrusted_(identity))
                                 ? "trusted (not monitored)"
                                 : nameOf(policyStore_->protectionMode(identity), protectionModeNames);
    summary.networkMode = nameOf(effective.network().mode.value, networkModeNames);
    summary.networkSource = sectionSource(own.network.source());
    summary.fileDefault = nameOf(effective.file().defaultGrant.value.permission(), filePermissionNames);
    summary.fileSource = sectionSource(own.file.source());
    summary.childProcessPolicy = nameOf(effective.childProcess().value, childProcessPolicyNames);
    summary.childProcessSource = sectionSource(own.childProcess.source());
    summary.isForcedIsolated = effective.network().isForcedIsolated;
    // Hosts come from the effective policy, so the lists show what applies to the application, not
    // just what it defines itself.
    for (const auto& rule : effective.network().whitelist) summary.allowedTargets.push_back(hostText(rule.value.host));
    for (const auto& rule : effective.network().blacklist) summary.blockedTargets.push_back(hostText(rule.value.host));
    // Each line names path, permission and the rule's source in brackets, so an application's rule
    // can be told from a global one.
    for (const auto& rule : effective.file().rules)
        summary.folderRules.push_back(rule.value.path.string() + ": " +
                                      nameOf(rule.value.grant.permission(), filePermissionNames) + " [" +
                                      nameOf(rule.source, policySourceNames) + "]");
    return summary;
}

std::vector<std::string> AIContextBuilder::globalSummary() const {
    const PolicyCatalog& catalog = policyStore_->catalog();
    const GlobalPolicy& global = catalog.global;
    std::size_t registered = 0, trusted = 0;
    for (const AppRecord& record : registry_->records()) {
        // Skipped before both counters, so own code appears neither in the number of registered
        // applications nor in the number of trusted ones.
        if (isOwnCode_ && isOwnCode_(record.identity())) continue;
        ++registered;
        if (isTrusted_ && isTrusted_(record.identity())) ++trusted;
    }
    std::vector<std::string> lines;
    lines.push_back("Network mode: " + nameOf(global.network.mode, networkModeNames) +
                    "; allowed: " + std::to_string(global.network.whitelist.size()) +
                    "; blocked: " + std::to_string(global.network.blacklist.size()));
    lines.push_back("Files (everything else): " + nameOf(global.file.defaultGrant.permission(), filePermissionNames) +
                    "; folder rules: " + std::to_string(global.file.rules.size()));
    lines.push_back("Launched programs: " + nameOf(global.childProcess, childProcessPolicyNames));
    lines.push_back("Apps with own settings: " + std::to_string(catalog.apps.size()) + " of " + std::to_string(registered));
    lines.push_back("Trusted (not monitored) apps: " + std::to_string(trusted));
    // Lists the first globalFolderLines rules; the count in the files line above covers all of
    // them, so the model can tell that some were left out.
    for (std::size_t i = 0; i < global.file.rules.size() && i < globalFolderLines; ++i)
        lines.push_back("Folder " + global.file.rules[i].path.string() + ": " +
                        nameOf(global.file.rules[i].grant.permission(), filePermissionNames));
    const auto followingNetwork = PolicyImpact::appsFollowingGlobal(PolicySection::network, catalog).size();
    const auto followingFiles = PolicyImpact::appsFollowingGlobal(PolicySection::file, catalog).size();
    // Not const, because the blacklist's applications are merged into it below.
    PolicyImpact::Identities including = PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::whitelist, catalog);
    const PolicyImpact::Identities blacklist = PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::blacklist, catalog);
    // Merging the identities counts an application that includes both lists once: {A, B} and {B,
    // C} give 3, not 4.
    including.insert(blacklist.begin(), blacklist.end());
    lines.push_back("Reach \u2014 network: " + std::to_string(followingNetwork) +
                    " apps follow the global network default, " + std::to_string(including.size()) +
                    " more include a global list; files: " + std::to_string(followingFiles) +
                    " apps follow the global file default.");
    return lines;
}

std::vector<AIContext::ActivitySummary> AIContextBuilder::recentActivity(const std::optional<AppIdentity>& app,
                                                                         std::size_t limit) const {
    // The snapshot is held in a local for the whole call, because the overload below takes the
    // groups by reference.
    const ActivityStore::GroupsSnapshot groups = activityStore_->unfilteredGroups();
    return recentActivity(*groups, app, limit);
}

// Walks the groups in snapshot order and writes one line for each match. An empty app matches
// every group.
std::vector<AIContext::ActivitySummary> AIContextBuilder::recentActivity(const Groups& groups,
                                                                         const std::optional<AppIdentity>& app,
                                                                         std::size_t limit) const {
    std::vector<AIContext::ActivitySummary> lines;
    for (const ActivityAggregator::Group& group : groups) {
        // The limit counts lines written, not groups examined, so groups of other applications do
        // not use it up.
        if (lines.size() >= limit) break;
        if (app && group.subjectIdentifier != app->bundleIdentifier()) continue;
        std::string line = nameOf(group.kind, activityEventKindNames) + " " + nameOf(group.outcome, activityEventOutcomeNames);
        // Marks activity whose decision source is external, which sourceText() words as "via the
        // local proxy".
        if (group.source == PolicySource::external) line += " via-proxy";
        line += " " + group.subjectIdentifier + ": " + joined(group.targets, 5, ", ");
        // Five targets are named and the rest are counted: eight targets end in " (+3)", and
        // exactly five add nothing.
        if (group.targets.size() >= 6) line += " (+" + std::to_string(group.targets.size() - 5) + ")";
        line += " \u00d7" + std::to_string(group.count);
        lines.push_back(AIContext::ActivitySummary{std::move(line)});
    }
    return lines;
}

UserPreferenceProfile AIContextBuilder::preferenceProfile() const {
    const ActivityStore::GroupsSnapshot groups = activityStore_->unfilteredGroups();
    return preferenceProfile(*groups);
}

// Collects what the person allowed and blocked, in global rules, application rules and recorded
// activity, and hands it to the profiler. A host found in several lists is passed on once for each
// occurrence.
UserPreferenceProfile AIContextBuilder::preferenceProfile(const Groups& groups) const {
    const PolicyCatalog& catalog = policyStore_->catalog();
    UserPreferenceProfiler::Inputs inputs;
    for (const NetworkRule& rule : catalog.global.network.whitelist) inputs.allowedRuleHosts.push_back(hostText(rule.host));
    for (const NetworkRule& rule : catalog.global.network.blacklist) inputs.blockedRuleHosts.push_back(hostText(rule.host));
    for (const auto& [identity, policy] : catalog.apps) {
        // Null when the application has no network policy of its own. The global lists were
        // already added once above, so applications following them do not add them again.
        if (const OwnNetworkPolicy* own = policy.network.ownPolicy()) {
            for (const NetworkRule& rule : own->whitelist) inputs.allowedRuleHosts.push_back(hostText(rule.host));
            for (const NetworkRule& rule : own->blacklist) inputs.blockedRuleHosts.push_back(hostText(rule.host));
        }
        // Outside the check above, so an application in the catalog adds its protection mode even
        // without own network rules.
        inputs.appModes.push_back(policyStore_->protectionMode(identity));
    }
    for (const ActivityAggregator::Group& group : groups)
        if (group.kind == ActivityEvent::Kind::network && group.outcome == ActivityEvent::Outcome::blocked)
            inputs.blockedActivityTargets.insert(inputs.blockedActivityTargets.end(), group.targets.begin(),
                                                 group.targets.end());
    return UserPreferenceProfiler::profile(inputs);
}

}  // namespace harrowmet
