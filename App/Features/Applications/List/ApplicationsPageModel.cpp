/*
 * Gathers what the registry, the policy store and the optional services know into the rows and
 * tiles of the application list, and runs the dialogs behind each row's actions. The constructor
 * ties the sources' change notices to announce(), and whoever listens to changed calls refresh()
 * to compute a whole new picture. A row action enters through perform(), passes an alert or the
 * file chooser where one is needed, and ends in a coroutine spawned in scope_. The add flow keeps
 * a newly registered program back until the add sheet has gone, then hands it to the setup sheet.
 */
#include "Features/Applications/List/ApplicationsPageModel.h"

#include <filesystem>

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Policy/MonitoringExclusions.h"

namespace harrowmet {
namespace {

using Filter = ApplicationsListViewModel::ListFilter;

// Gives the last component of a path: "/opt/tool/bin/editor" becomes "editor", while a path that
// ends in a slash gives an empty string.
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The identifier alone: programs here carry no team (only the product's own code has one, and it is
// never listed), so a team would only put a word of another system into the question.
LocalizedText identityText(const AppIdentity& identity) {
    return LocalizedText("applications.relocate.identity.unsigned %@", {identity.bundleIdentifier()});
}

}  // namespace

// The parameter is empty of its contents once services_ has been built from it, so list_ and the
// body read services_ instead. This relies on services_ being declared before list_ in the class.
ApplicationsPageModel::ApplicationsPageModel(ApplicationsServices services, AlertPresenter& alerts, FileChooser& chooser)
    : services_(std::move(services)), alerts_(alerts), chooser_(chooser),
      list_(services_.registry, services_.store, services_.inspector) {
    // The predicates ask the services the page was given and answer false without them.
    MonitoringExclusions* exclusions = services_.exclusions;
    AppDiscovery* discovery = services_.discovery;
    // The predicates hold a copy of the service pointer, not the page, so the service has to live
    // as long as the list can ask them.
    list_.isTrusted = [exclusions](const AppIdentity& identity) { return exclusions && exclusions->isTrusted(identity); };
    list_.isOwnCode = [exclusions](const AppIdentity& identity) { return exclusions && exclusions->isOwnCode(identity); };
    list_.isOwnBundleIdentifier = [exclusions](const std::string& identifier) {
        return exclusions && exclusions->isOwnBundleIdentifier(identifier);
    };
    list_.isPending = [discovery](const AppIdentity& identity) { return discovery && discovery->isPending(identity); };

    // The callbacks capture this, and their handles are kept in subscriptions_. That member is
    // declared after list_ and changed, so it is destroyed before both.
    subscriptions_.push_back(list_.changed.connect([this] { announce(); }));
    subscriptions_.push_back(services_.registry.observeRecords([this](const auto&) { announce(); }));
    subscriptions_.push_back(services_.registry.observeAppleClassificationReady([this](const bool&) { announce(); }));
    subscriptions_.push_back(services_.registry.observeAppearance([this] { announce(); }));
    subscriptions_.push_back(services_.store.observeCatalog([this](const PolicyCatalog&) { announce(); }));
    // These sources are optional: a null service or an unset proxy observer is passed over, and
    // the page then gets no notices from it.
    if (exclusions) subscriptions_.push_back(exclusions->observeExclusions([this](const auto&) { announce(); }));
    if (discovery) subscriptions_.push_back(discovery->observePendingDecisions([this](const auto&) { announce(); }));
    if (services_.proxy.observe) subscriptions_.push_back(services_.proxy.observe([this] { announce(); }));
    subscriptions_.push_back(services_.origin.subscribe([this] { announce(); }));
}

ApplicationsPageModel::~ApplicationsPageModel() = default;

// Run at each appearance. The missing paths are checked first, before the wait for the hide
// setting, so that slow setting does not hold them up.
Task<void> ApplicationsPageModel::appear() {
    list_.refreshMissingPaths();
    // The system proxy may have changed while the page was away; the chips follow when it is read.
    if (services_.proxy.refresh) services_.proxy.refresh();
    ApplicationRegistry* registry = &services_.registry;
    list_.isApple = [registry](const AppRecord& record) { return registry->isApplePlatform(record); };
    list_.isAppleClassificationReady = [registry] { return registry->isAppleClassificationReady(); };
    bool hides = false;
    // The coroutine can be suspended here, and the page may be read meanwhile, before the setting
    // counts as loaded. Without the callable, hides stays false.
    if (services_.trustsAndHidesApple) hides = co_await services_.trustsAndHidesApple();
    list_.setHidesApple(hides);
    // Marked as loaded only after the value is in place, so the list is never told that a setting
    // is ready while it still holds the earlier one.
    list_.setAppleSettingLoaded();
    announce();
}

// Emptiness is asked first, so a list that is both empty and still preparing shows the empty
// state.
ApplicationsPageModel::Content ApplicationsPageModel::content() const {
    if (list_.isEmpty()) return Content::empty;
    if (list_.isPreparing()) return Content::preparing;
    return Content::list;
}

// One snapshot supplies both the rows and the counts, so the tiles agree with each other and with
// the rows. The remaining facts are asked of the services row by row.
ApplicationsPageModel::Refresh ApplicationsPageModel::refresh() {
    Refresh out;
    ApplicationsListViewModel::Snapshot snapshot = list_.snapshot();
    out.rows.reserve(snapshot.rows.size());
    for (ApplicationsListViewModel::Row& row : snapshot.rows) {
        const AppIdentity& identity = row.id();
        ApplicationRowFacts facts;
        // A fact whose optional service is absent is simply false, so the row is shown without
        // that mark.
        facts.isPending = services_.discovery && services_.discovery->isPending(identity);
        facts.isMissing = list_.isMissing(row.record);
        facts.isTrusted = services_.exclusions && services_.exclusions->isTrusted(identity);
        // Any content in the forced policy makes the row locked, whatever the user's own settings
        // are.
        facts.isLocked = !services_.store.forcedPolicy(identity).isEmpty();
        facts.isHiddenApple = list_.isHiddenApple(row.record);
        // Judged by the network part of the effective policy. Without an undermines check the fact
        // keeps its default.
        if (services_.proxy.undermines) facts.isUndermined = services_.proxy.isUndermined(services_.store.effectivePolicy(identity).network());
        // The values are given by position, so their order must follow the fields of the
        // presentation. The nullopt and the false are the origin and isOutsidePackage, filled in
        // below when the origin is known.
        ApplicationRowPresentation presentation{identity,
                                                row.record,
                                                nameOrIdentifier(row.record.displayName, identity),
                                                identity.bundleIdentifier(),
                                                services_.registry.icon(row.record),
                                                std::nullopt,
                                                false,
                                                applicationRowChips(row, facts),
                                                facts};
        // Known once the lookup that this starts has ended; the rows follow when it tells.
        if (const std::optional<ProgramOrigin> origin = services_.origin.of(row.record)) {
            presentation.origin = originText(*origin);
            presentation.isOutsidePackage = origin->kind == ProgramOrigin::Kind::notFromPackage;
        }
        out.rows.push_back(std::move(presentation));
    }

    const auto& s = snapshot.summary;
    const Filter selected = list_.listFilter();
    // An optional tile appears when it counts something or when its filter is selected, so the
    // user can still see the active filter after its count drops. With 0 pending and the filter on
    // all, the pending tile is left out; with the filter on pending, it stays, shows 0 and is
    // marked as selected.
    const auto tile = [&](Filter filter, std::int64_t count, const char* caption, std::optional<SemanticStatus> status,
                          bool always) {
        if (always || count >= 1 || selected == filter)
            out.tiles.push_back(Tile{filter, count, caption, status, selected == filter});
    };
    // The order of these calls is the order of the tiles on the page.
    tile(Filter::all, s.total, "applications.summary.total", std::nullopt, true);
    tile(Filter::followingGlobal, s.followingGlobal, "applications.summary.followingGlobal", std::nullopt, true);
    tile(Filter::ownSettings, s.ownSettings, "applications.summary.ownSettings", SemanticStatus::custom, true);
    // The tile itself is permanent, but its status colouring depends on the count: 0 locked gives
    // no status, 1 or more gives ask.
    tile(Filter::locked, s.locked, "applications.summary.locked",
         s.locked >= 1 ? std::optional(SemanticStatus::ask) : std::nullopt, true);
    tile(Filter::trusted, s.trusted, "applications.summary.trusted", std::nullopt, false);
    tile(Filter::pending, s.pending, "applications.summary.pending", SemanticStatus::ask, false);
    tile(Filter::apple, s.apple, "applications.summary.apple", std::nullopt, false);
    out.showsEndpointNotice = services_.endpointPending();
    return out;
}

// ---- row actions ------------------------------------------------------------------------------------

std::vector<ApplicationsPageModel::MenuAction> ApplicationsPageModel::menu(const AppRecord& record) const {
    std::vector<MenuAction> actions;
    // Without the exclusions service neither entry is offered, because runTrust() and runUntrust()
    // would return without doing anything. With it, exactly one of the two appears.
    if (services_.exclusions) {
        if (services_.exclusions->isTrusted(record.identity()))
            actions.push_back({MenuAction::Kind::untrust, LocalizedText("applications.untrust"), "shield.slash"});
        else
            actions.push_back({MenuAction::Kind::trust, LocalizedText("applications.trust"), "checkmark.shield"});
    }
    // Moving a record to another place is offered only while its program cannot be found at the
    // recorded one.
    if (list_.isMissing(record))
        actions.push_back({MenuAction::Kind::relocate, LocalizedText("applications.relocate"), "folder.badge.questionmark"});
    return actions;
}

void ApplicationsPageModel::perform(MenuAction::Kind kind, const AppRecord& record) {
    switch (kind) {
        case MenuAction::Kind::trust: requestTrust(record); break;
        case MenuAction::Kind::untrust: untrust(record); break;
        case MenuAction::Kind::relocate: relocate(record); break;
    }
}

void ApplicationsPageModel::requestTrust(const AppRecord& record) {
    const std::string name = nameOrIdentifier(record.displayName, record.identity());
    // A program under forced restrictions stops here, before any confirmation, so pendingTrust_
    // stays untouched and no task is started.
    if (services_.store.effectivePolicy(record.identity()).hasForcedRestrictions()) {
        // Set and announced before the alert is presented, and cleared by its callback, so the
        // state is already right even if the presenter answers at once.
        trustRefusedName_ = name;
        announce();
        alerts_.present({LocalizedText("applications.trust.refused.title %@", {name}),
                         LocalizedText("applications.trust.refused.message"),
                         {{LocalizedText("action.ok"), true, false}}},
                        [this](std::size_t) {
                            trustRefusedName_.reset();
                            announce();
                        });
        return;
    }
    presentTrustConfirmation(record);
}

void ApplicationsPageModel::presentTrustConfirmation(const AppRecord& record) {
    // Readable through pendingTrust() while the question is open. The callback works with its own
    // copy of the record, since the caller's reference may be gone by the time the user answers.
    pendingTrust_ = record;
    announce();
    const std::string name = nameOrIdentifier(record.displayName, record.identity());
    alerts_.present({LocalizedText("applications.trust.confirm.title %@", {name}),
                     LocalizedText("applications.trust.confirm.message"),
                     {{LocalizedText("applications.trust"), false, false}, {LocalizedText("action.cancel"), true, false}}},
                    [this, record](std::size_t button) {
                        pendingTrust_.reset();
                        announce();
                        // The number is the button's place in the list above: 0 is trust, 1 is
                        // cancel. Reordering the buttons means changing this test.
                        if (button == 0 && services_.exclusions) scope_.spawn(services_.mainExecutor, runTrust(record));
                    });
}

// The record is taken by value so that it lives in the coroutine's frame; a reference could dangle
// after the first suspension.
Task<void> ApplicationsPageModel::runTrust(AppRecord record) {
    if (!services_.exclusions) co_return;
    const bool trusted = co_await services_.exclusions->trust(record);
    if (!trusted) presentFailure(LocalizedText("applications.trust.failed %@", {nameOrIdentifier(record.displayName, record.identity())}));
}

// Taking trust back asks for no confirmation, unlike granting it.
void ApplicationsPageModel::untrust(const AppRecord& record) {
    scope_.spawn(services_.mainExecutor, runUntrust(record.identity()));
}

Task<void> ApplicationsPageModel::runUntrust(AppIdentity identity) {
    if (!services_.exclusions) co_return;
    co_await services_.exclusions->untrust(identity);
}

void ApplicationsPageModel::relocate(const AppRecord& record) {
    // The chooser may answer after this method has returned, so the record is copied into the
    // callback.
    chooser_.choose(services_.browseFolder,
                    [this, record](std::optional<std::string> path) { chosenForRelocation(record, std::move(path)); });
}

// Ends in one of three ways: a refused target only shows an alert, a matching one is relocated at
// once, and a mismatched one waits for the user's confirmation.
void ApplicationsPageModel::chosenForRelocation(const AppRecord& record, std::optional<std::string> path) {
    // No path, or an empty one, leaves everything as it was, without a message.
    if (!path || path->empty()) return;
    const ApplicationsListViewModel::RelocationCheck check = list_.checkRelocation(record, *path);
    const std::string name = nameOrIdentifier(record.displayName, record.identity());
    if (check.isRefused) {
        alerts_.present({LocalizedText("applications.relocate.refused.title %@", {name}),
                         LocalizedText::composed("%1\n\n%2 → %3", {nested(LocalizedText("applications.relocate.refused.message")),
                                                                    nested(identityText(record.identity())),
                                                                    nested(identityText(*check.target))}),
                         {{LocalizedText("action.ok"), true, false}}},
                        nullptr);
        return;
    }
    if (!check.isMismatched) {
        scope_.spawn(services_.mainExecutor, runRelocation(record, *path));
        return;
    }
    // Kept in a member rather than in the callback, so that mismatchedRelocation() can show what
    // is being asked about.
    mismatchedRelocation_ = std::pair(record, *path);
    announce();
    alerts_.present(
        {LocalizedText("applications.relocate.mismatch.title"),
         LocalizedText::composed("%1\n\n%2 → %3", {nested(LocalizedText("applications.relocate.mismatch.message %@ %@", {name, fileName(*path)})),
                                                    nested(identityText(record.identity())),
                                                    nested(identityText(*check.target))}),
         {{LocalizedText("applications.relocate.mismatch.confirm"), false, true}, {LocalizedText("action.cancel"), true, false}}},
        [this](std::size_t button) {
            // The pair is moved out first because the task below still needs it. A moved-from
            // optional still counts as holding a value, so it takes the reset to make the member
            // empty before the announcement.
            auto pair = std::move(mismatchedRelocation_);
            mismatchedRelocation_.reset();
            announce();
            if (button == 0 && pair) scope_.spawn(services_.mainExecutor, runRelocation(pair->first, pair->second));
        });
}

Task<void> ApplicationsPageModel::runRelocation(AppRecord record, std::string path) {
    // Taken before the record is moved into the list's relocate(), because both messages below
    // need the name afterwards.
    const std::string name = nameOrIdentifier(record.displayName, record.identity());
    const auto outcome = co_await list_.relocate(std::move(record), std::move(path));
    using O = ApplicationsListViewModel::RelocationOutcome;
    if (outcome == O::failed) presentFailure(LocalizedText("applications.relocate.failed %@", {name}));
    // The attempt can be refused even though the earlier check let it through, so the refusal is
    // reported here as well. Any outcome other than these two shows no dialog.
    if (outcome == O::refused)
        alerts_.present({LocalizedText("applications.relocate.refused.title %@", {name}),
                         LocalizedText("applications.relocate.refused.message"),
                         {{LocalizedText("action.ok"), true, false}}},
                        nullptr);
}

void ApplicationsPageModel::presentFailure(LocalizedText title) {
    alerts_.present({std::move(title), LocalizedText("applications.action.failed.message"),
                     {{LocalizedText("action.ok"), true, false}}},
                    nullptr);
}

// ---- add flow ---------------------------------------------------------------------------------------

void ApplicationsPageModel::openAddSheet() {
    // From here until addSheetDismissed(), a finished registration is staged instead of opening
    // the setup sheet on top of the add sheet.
    isAddSheetSettled_ = false;
    isAddSheetPresented_ = true;
    announce();
}

void ApplicationsPageModel::addSheetDismissed() {
    isAddSheetPresented_ = false;
    isAddSheetSettled_ = true;
    // A registration that ended while the add sheet was still up is promoted now. The reset is
    // needed because moving from an optional does not empty it.
    if (stagedSetup_) {
        pendingSetup_ = std::move(stagedSetup_);
        stagedSetup_.reset();
    }
    announce();
}

void ApplicationsPageModel::pick(std::string path) { scope_.spawn(services_.mainExecutor, runPick(std::move(path))); }

Task<void> ApplicationsPageModel::runPick(std::string path) {
    const auto outcome = co_await list_.add(std::move(path));
    if (outcome) {
        if (outcome->isNewlyRegistered) {
            // Registering can end before or after the add sheet has gone. If the sheet is still
            // there, the record is staged and addSheetDismissed() passes it on; if it has gone,
            // nothing would pass it on later, so it becomes pending directly.
            if (isAddSheetSettled_)
                pendingSetup_ = outcome->record;
            else
                stagedSetup_ = outcome->record;
        } else {
            alerts_.present({LocalizedText("applications.add.alreadyAdded %@",
                                           {nameOrIdentifier(outcome->record.displayName, outcome->record.identity())}),
                             LocalizedText(), {{LocalizedText("action.ok"), true, false}}},
                            nullptr);
        }
    }
    // Runs whatever the outcome was, including when nothing was added.
    list_.refreshMissingPaths();
    announce();
}

void ApplicationsPageModel::setupDismissed() {
    // A second dismissal, or one without a pending setup, causes no announcement.
    if (!pendingSetup_) return;
    pendingSetup_.reset();
    announce();
}

std::set<std::string> ApplicationsPageModel::registeredPaths() const {
    std::set<std::string> paths;
    for (const AppRecord& record : services_.registry.records())
        if (record.path) paths.insert(*record.path);
    std::error_code ignored;
    // The link names the executable of the running process, so the product's own program counts as
    // registered too. If it cannot be read, the error code overload returns an empty path instead
    // of throwing, and nothing is added.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (!self.empty()) paths.insert(self.string());
    return paths;
}

std::set<std::string> ApplicationsPageModel::registeredBundleIdentifiers() const {
    std::set<std::string> identifiers;
    for (const AppRecord& record : services_.registry.records()) identifiers.insert(record.identity().bundleIdentifier());
    // The product's own identifiers join the set although no record needs to exist for them.
    if (services_.exclusions)
        for (const auto& own : services_.exclusions->ownBundleIdentifiers()) identifiers.insert(own);
    return identifiers;
}

}  // namespace harrowmet
