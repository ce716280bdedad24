/*
 * Answers what the file policy page shows for one application or for the global policy, and turns
 * the page's edits into store updates. Reads go to the store each time, so no copy of the policy
 * is kept here. Edits are coroutines that hand the store a closure, which changes the policy the
 * store passes to it. Rule edits pass through one helper that picks the global rules or the
 * application's own. The own-policy helper skips an application that follows the global policy, so
 * operations that need an own policy create it first.
 */
#include "Features/Applications/Files/FilePolicyEditorViewModel.h"

#include <algorithm>

#include "FirewallCore/Policy/PolicyImpact.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

namespace {

// The order here is the order of the rows on the page. The table is built at the first call, not
// at program start, so it does not depend on when the grant constants in other units are
// initialised.
const std::vector<FilePolicyEditorViewModel::DefaultChoice>& allDefaultChoices() {
    static const std::vector<FilePolicyEditorViewModel::DefaultChoice> choices = {
        {FilePermission::readWrite, FileAccessGrant::fullAccess},
        {FilePermission::readOnly, FileAccessGrant(FilePermission::readOnly, false, false, true)},
        {FilePermission::ask, FileAccessGrant::askExceptExecute},
        {FilePermission::noAccess, FileAccessGrant::noAccess},
    };
    return choices;
}

}  // namespace

// The count callback may be empty; it then counts as no registered applications.
FilePolicyEditorViewModel::FilePolicyEditorViewModel(PolicyEditorScope scope, PolicyStore& store,
                                                     std::function<std::size_t()> registeredAppCount)
    : StoreFollowingModel(store), scope_(std::move(scope)), registeredAppCount_(std::move(registeredAppCount)) {}

// Empty for the global scope, for an application without a catalog entry and for one that follows
// the global policy. The result is a copy, so changing it does not change the store.
std::optional<OwnFilePolicy> FilePolicyEditorViewModel::own() const {
    if (scope_.isGlobal()) return std::nullopt;
    const auto found = store_.catalog().apps.find(*scope_.app());
    if (found == store_.catalog().apps.end()) return std::nullopt;
    if (const OwnFilePolicy* own = found->second.file.ownPolicy()) return *own;
    return std::nullopt;
}

EffectiveFilePolicy FilePolicyEditorViewModel::effective() const {
    if (scope_.isGlobal()) return store_.defaultEffectivePolicy().file();
    return store_.effectivePolicy(*scope_.app()).file();
}

// An application missing from the catalog counts as following, since it has no own policy. The
// global scope never follows.
bool FilePolicyEditorViewModel::isFollowingGlobal() const { return !scope_.isGlobal() && !own(); }

std::optional<FileAccessTemplate> FilePolicyEditorViewModel::currentTemplate() const {
    if (scope_.isGlobal()) return std::nullopt;
    const std::optional<OwnFilePolicy> policy = own();
    if (!policy) return std::nullopt;
    return store_.presets().fileTemplates().templateMatching(*policy, *scope_.app());
}

// True without an own policy, which is also the value a new own policy starts with.
bool FilePolicyEditorViewModel::includesGlobalRules() const {
    const std::optional<OwnFilePolicy> policy = own();
    return policy ? policy->includesGlobalRules : true;
}

Sourced<FileAccessGrant> FilePolicyEditorViewModel::defaultGrant() const { return effective().defaultGrant; }

// The global default cannot be set to no access from the list, so its page offers three of the
// four choices.
std::vector<FilePolicyEditorViewModel::DefaultChoice> FilePolicyEditorViewModel::defaultChoices() const {
    std::vector<DefaultChoice> choices = allDefaultChoices();
    if (scope_.isGlobal())
        std::erase_if(choices, [](const DefaultChoice& c) { return c.permission == FilePermission::noAccess; });
    return choices;
}

// Compares the allowed and the asking operations, not the permission's name. A grant with the same
// name but another set of operations therefore matches nothing and shows as custom.
std::optional<FilePermission> FilePolicyEditorViewModel::selectedDefaultChoice() const {
    const FileAccessGrant current = defaultGrant().value;
    for (const DefaultChoice& choice : defaultChoices())
        if (choice.grant.operations() == current.operations() && choice.grant.askOperations() == current.askOperations())
            return choice.permission;
    return std::nullopt;
}

std::size_t FilePolicyEditorViewModel::ownCount() const {
    return static_cast<std::size_t>(std::count_if(store_.catalog().apps.begin(), store_.catalog().apps.end(),
                                                  [](const auto& entry) { return entry.second.file.isOwn(); }));
}

// Applications without an own file policy: with 12 registered and 3 owners, 9 follow. The counts
// are unsigned and come from different places, so 2 registered and 5 owners must give 0 instead of
// wrapping round. The global scope always gets a value.
std::optional<std::size_t> FilePolicyEditorViewModel::followerCount() const {
    if (!scope_.isGlobal()) return std::nullopt;
    const std::size_t registered = registeredAppCount_ ? registeredAppCount_() : 0;
    const std::size_t owners = ownCount();
    return registered > owners ? registered - owners : 0;
}

std::vector<FileRuleRow> FilePolicyEditorViewModel::rows() const {
    const EffectiveFilePolicy policy = effective();
    std::vector<FileRuleRow> rows;
    rows.reserve(policy.rules.size());
    for (const Sourced<FileRule>& entry : policy.rules) {
        // Asks the whole policy what applies at the rule's path. The row thus carries both the
        // rule as stored and the grant in effect, and the two can differ.
        const FileAccessDecision decision = policy.access(entry.value.path);
        rows.push_back(FileRuleRow{entry.value, entry.source, decision.grant(), decision.forcedDenied});
    }
    return rows;
}

// A page edits the rules of its own layer: global rules on the global page, the application's
// rules on its own page.
bool FilePolicyEditorViewModel::isEditable(const FileRuleRow& row) const {
    return scope_.isGlobal() ? row.source == PolicySource::global : row.source == PolicySource::app;
}

bool FilePolicyEditorViewModel::canOverride(const FileRuleRow& row) const {
    return !scope_.isGlobal() && row.source == PolicySource::global;
}

// Followers are added as a whole, so from the affected applications only those with an own policy
// are counted; otherwise a follower would count twice. With 9 followers and 4 affected, 2 of them
// owners, the result is 11.
std::optional<std::size_t> FilePolicyEditorViewModel::impactedAppCount(const FileRuleRow& row) const {
    if (!scope_.isGlobal()) return std::nullopt;
    const PolicyCatalog& catalog = store_.catalog();
    const PolicyImpact::Identities affected = PolicyImpact::appsAffectedByGlobalFileRule(
        row.rule.path, row.rule.includesSubpaths, catalog, FilePathMatchingOptions::default_);
    std::size_t reached = 0;
    for (const AppIdentity& app : affected) {
        const auto found = catalog.apps.find(app);
        if (found != catalog.apps.end() && found->second.file.isOwn()) ++reached;
    }
    // The follower count has a value here because the scope was checked above.
    return reached + *followerCount();
}

// A following application has no own policy to edit. The page also uses this to show or hide the
// button that adds a folder.
bool FilePolicyEditorViewModel::canEditDefault() const { return scope_.isGlobal() || !isFollowingGlobal(); }

// The id decides what saving does. An editable rule keeps its id and is replaced; an override gets
// a new one and lands among the application's own rules.
std::optional<FolderSheetSubject> FilePolicyEditorViewModel::sheetForRow(const FileRuleRow& row) const {
    if (isEditable(row)) return FolderSheetSubject{FolderSheetSubject::Purpose::folderRule, row.rule};
    if (canOverride(row)) {
        FileRule copy(Uuid::random(), row.rule.path, row.rule.includesSubpaths, row.rule.grant, std::nullopt);
        return FolderSheetSubject{FolderSheetSubject::Purpose::folderRule, std::move(copy)};
    }
    return std::nullopt;
}

// Wraps the default grant in a rule so that the same sheet can edit it. When the result comes
// back, only the grant is read; the id and path are dropped.
FolderSheetSubject FilePolicyEditorViewModel::sheetForDefaultAccess() const {
    return FolderSheetSubject{FolderSheetSubject::Purpose::defaultAccess,
                              FileRule(Uuid{}, FilePath("/"), true, defaultGrant().value, std::nullopt)};
}

// The starting values for a chosen folder: read and write, subfolders included. Nothing is stored
// yet.
FolderSheetSubject FilePolicyEditorViewModel::sheetForNewFolder(const std::string& path) {
    return FolderSheetSubject{FolderSheetSubject::Purpose::folderRule,
                              FileRule(Uuid::random(), FilePath(path), true, FileAccessGrant::readWrite, std::nullopt)};
}

FileRuleRowDisplay FilePolicyEditorViewModel::display(const FileRuleRow& row, const std::string& homeDirectory) const {
    FileRuleRowDisplay out;
    out.path = displayPath(row.rule.path.string(), homeDirectory);
    if (!row.rule.includesSubpaths) out.details.emplace_back("file.exactPathOnly");
    // Taken from the grant in effect, not from the rule, so the chip shows what really applies at
    // the path.
    const FilePermission permission = row.effectiveGrant.permission();
    // Left out when the permission is already ask, as the chip says so.
    if (row.effectiveGrant.asksBeforeAccess() && permission != FilePermission::ask)
        out.details.emplace_back("file.asksForRest");
    // Has a value only on the global page.
    if (const std::optional<std::size_t> impact = impactedAppCount(row))
        out.details.push_back(LocalizedText("file.impact %lld", {static_cast<std::int64_t>(*impact)}));
    // Must stay the last detail added: the page finds the note to colour by its position at the
    // end.
    if (row.hasForcedRestriction()) {
        out.details.emplace_back(std::string(title(InheritanceBadge::forced)));
        out.hasForcedNote = true;
    }
    // A forced restriction hides where the rule came from.
    out.badge = row.hasForcedRestriction() ? InheritanceBadge::forced : inheritanceBadge(row.source);
    out.chipText = LocalizedText(std::string(title(permission)));
    out.chipStatus = status(permission);
    out.isEditable = isEditable(row);
    out.canOverride = canOverride(row);
    return out;
}

// ---- operations ----------------------------------------------------------------------------------

Task<void> FilePolicyEditorViewModel::mutateOwn(std::function<void(OwnFilePolicy&)> change) {
    // The own policy is looked up inside the closure, so if the application follows the global
    // policy by the time the edit runs, nothing changes.
    if (scope_.isGlobal()) co_return;
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [change = std::move(change)](AppPolicy& policy) {
        if (OwnFilePolicy* own = policy.file.ownPolicy()) change(*own);
    });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::mutateRules(std::function<void(std::vector<FileRule>&)> change) {
    // Global rules are changed directly. An application's go through mutateOwn, so the caller has
    // to make sure that an own policy exists.
    if (scope_.isGlobal()) {
        Task<void> step = store_.updateGlobal([change = std::move(change)](GlobalPolicy& global) { change(global.file.rules); });
        co_await std::move(step);
        co_return;
    }
    Task<void> step = mutateOwn([change = std::move(change)](OwnFilePolicy& own) { change(own.rules); });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::switchToOwn() {
    if (scope_.isGlobal() || own()) co_return;
    // Checked again when the edit runs: an own policy made meanwhile keeps its rules.
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [](AppPolicy& policy) {
        if (policy.file.isFollowGlobal()) policy.file = AppFilePolicy::own(OwnFilePolicy(std::nullopt, {}, true));
    });
    co_await std::move(step);
}

// Replaces the whole file policy, so the own default and rules are lost. Switching to an own
// policy later starts again without them.
Task<void> FilePolicyEditorViewModel::restoreFollowGlobal() {
    if (scope_.isGlobal()) co_return;
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [](AppPolicy& policy) { policy.file = AppFilePolicy::followGlobal(); });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::setDefaultGrant(std::optional<FileAccessGrant> grant) {
    if (scope_.isGlobal()) {
        // An empty grant clears an application's own default, but the global policy must have one,
        // so there it is ignored.
        if (!grant) co_return;
        const FileAccessGrant value = *grant;
        Task<void> step = store_.updateGlobal([value](GlobalPolicy& global) { global.file.defaultGrant = value; });
        co_await std::move(step);
        co_return;
    }
    // Has to finish before the next step, which would skip an application that still follows.
    if (!own()) co_await switchToOwn();
    Task<void> step = mutateOwn([grant](OwnFilePolicy& own) { own.defaultGrant = grant; });
    co_await std::move(step);
}

// Has no effect for the global scope or a following application.
Task<void> FilePolicyEditorViewModel::setIncludesGlobalRules(bool includes) {
    Task<void> step = mutateOwn([includes](OwnFilePolicy& own) { own.includesGlobalRules = includes; });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::applyTemplate(FileAccessTemplate fileTemplate) {
    if (scope_.isGlobal()) co_return;
    // Derived from the policy as it stands when the edit runs, so that an earlier change still
    // waiting in the store is kept.
    const FileAccessTemplates templates = store_.presets().fileTemplates();
    const AppIdentity app = *scope_.app();
    Task<void> step = store_.updateAppPolicy(app, [templates, app, fileTemplate](AppPolicy& policy) {
        // Stays empty for a following application. The result is an own policy either way, so
        // applying a template also ends the following.
        std::optional<OwnFilePolicy> current;
        if (const OwnFilePolicy* own = policy.file.ownPolicy()) current = *own;
        policy.file = AppFilePolicy::own(templates.applying(fileTemplate, current, app));
    });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::upsertRule(FileRule rule) {
    // Without this step the new rule would be dropped, because mutateOwn skips a following
    // application.
    if (!scope_.isGlobal() && !own()) co_await switchToOwn();
    Task<void> step = mutateRules([rule = std::move(rule)](std::vector<FileRule>& rules) {
        // The id is tried first, so a rule whose path was edited replaces its old form in the same
        // position instead of leaving both.
        auto sameId = std::find_if(rules.begin(), rules.end(), [&](const FileRule& r) { return r.id == rule.id; });
        if (sameId != rules.end()) {
            *sameId = rule;
            return;
        }
        // A second override of the same folder arrives with a new id. Matching path and subfolder
        // setting makes it replace the first, while the same path with the other subfolder setting
        // stays a separate rule.
        auto samePlace = std::find_if(rules.begin(), rules.end(), [&](const FileRule& r) {
            return r.path == rule.path && r.includesSubpaths == rule.includesSubpaths;
        });
        if (samePlace != rules.end()) {
            *samePlace = rule;
            return;
        }
        rules.push_back(rule);
    });
    co_await std::move(step);
}

// An id that is not among the scope's own rules removes nothing, so an inherited rule cannot be
// deleted from an application's page.
Task<void> FilePolicyEditorViewModel::removeRule(Uuid id) {
    Task<void> step = mutateRules([id](std::vector<FileRule>& rules) {
        std::erase_if(rules, [&](const FileRule& r) { return r.id == id; });
    });
    co_await std::move(step);
}

Task<void> FilePolicyEditorViewModel::applySheetResult(FolderSheetSubject result) {
    // The purpose set when the sheet was opened decides where its result goes; for the default
    // access only the grant counts.
    if (result.purpose == FolderSheetSubject::Purpose::defaultAccess) {
        co_await setDefaultGrant(result.rule.grant);
        co_return;
    }
    co_await upsertRule(std::move(result.rule));
}

}  // namespace harrowmet
