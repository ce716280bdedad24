/*
 * Gathers protection, policy, proxy and application data into the content of an overview page and
 * carries out the page's actions. content() computes everything afresh on each call; the model
 * itself stores just the two toggle flags and the ask warning. Changes in the observed services
 * lead to announce(), after which the page can ask for content() again. appeared() starts the
 * asynchronous refresh that settles the warning, and press() and open() turn user actions into
 * service calls or navigation callbacks. Several services are optional, and their absence leaves
 * out what depends on them.
 */
#include "Features/Overview/OverviewModel.h"

#include "Application/Services/Activity/AskCoverage.h"
#include "Features/Overview/OverviewKeys.h"
#include "UI/DesignSystem/AIAssistantAccess.h"

namespace harrowmet {
namespace {

// For keys without placeholders only; texts with arguments build their LocalizedText directly so
// that the values go in with the key.
LocalizedText key(std::string_view k) { return LocalizedText(std::string(k)); }

// Fills the count and leaves the chip unset; chipRow() does the opposite, so a summary row has
// exactly one of the two.
OverviewSummaryRow countRow(std::string_view title, std::string symbol, std::int64_t count, OverviewTarget target) {
    return {key(title), std::move(symbol), count, std::nullopt, target};
}

OverviewSummaryRow chipRow(std::string_view title, std::string symbol, OverviewChip chip, OverviewTarget target) {
    return {key(title), std::move(symbol), std::nullopt, std::move(chip), target};
}

}  // namespace

OverviewModel::OverviewModel(OverviewServices services) : s_(std::move(services)) {
    // Generic because the observed services pass different arguments to their observers. None of
    // them is needed, since content() reads the current values itself.
    const auto redraw = [this](const auto&...) { announce(); };
    // The callbacks hold a plain pointer to this model, so the subscriptions are kept as a member
    // and have to end with it.
    subscriptions_.push_back(s_.protection.observe([this] { announce(); }));
    subscriptions_.push_back(s_.store.observeCatalog(redraw));
    subscriptions_.push_back(s_.store.observeLatestSnapshot(redraw));
    subscriptions_.push_back(s_.registry.observeRecords(redraw));
    if (s_.discovery) subscriptions_.push_back(s_.discovery->observePendingDecisions(redraw));
    if (s_.exclusions) subscriptions_.push_back(s_.exclusions->observeExclusions(redraw));
    if (s_.proxy) subscriptions_.push_back(s_.proxy->observe([this] { announce(); }));
}

OverviewModel::~OverviewModel() {
    *alive_ = false;
    // The flag cleared just before stops late toggle completions, and this stops the page refresh;
    // both would otherwise touch members of a destroyed model.
    appearance_.cancelAll();
}

// The question and the note are filled in before the test for another user, so that row keeps
// them. It gets neither a toggle nor an install action, since the early return comes before those
// are set.
ProtectionRowContent OverviewModel::networkRow(bool otherUser, const std::optional<std::string>& proxyEndpoint) const {
    const ExtensionStatus status = s_.protection.status(ExtensionKind::networkFilter);
    ProtectionRowContent row;
    row.title = key(OverviewKeys::network);
    row.symbol = "network.badge.shield.half.filled";
    row.questionKey = OverviewRows::networkQuestion(status, proxyEndpoint.has_value());
    row.note = OverviewRows::networkStatusNote(status, proxyEndpoint, s_.proxy && s_.proxy->isActivelyEnforcing(),
                                               askWarning_);
    if (otherUser) {
        row.chip = {key(OverviewKeys::otherUser), SemanticStatus::ask};
        row.details = {{key(OverviewKeys::otherUserDetail), OverviewLineStyle::secondary}};
        return row;
    }
    row.chip = OverviewRows::enforcementChip(status);
    // The flag tells the toggle that a change is still under way, so the row can differ from the
    // status alone.
    row.toggle = OverviewRows::filterToggle(status, isTogglingFilter_);
    row.details = OverviewRows::extensionStatusDetails(status);
    row.install = OverviewRows::extensionInstallAction(ExtensionKind::networkFilter, status);
    return row;
}

ProtectionRowContent OverviewModel::endpointRow(bool otherUser) const {
    const EndpointProtectionState state = s_.protection.endpointState();
    ProtectionRowContent row;
    row.title = key(OverviewKeys::endpoint);
    row.symbol = "folder.badge.gearshape";
    row.questionKey = OverviewRows::endpointQuestion(state);
    // A missing exclusions service counts as zero exclusions.
    row.note = OverviewRows::endpointStatusNote(state, s_.store.catalog(),
                                                s_.exclusions ? s_.exclusions->exclusions().size() : 0);
    if (otherUser) {
        row.chip = {key(OverviewKeys::otherUser), SemanticStatus::ask};
        return row;
    }
    row.chip = OverviewRows::endpointChip(state);
    row.toggle = OverviewRows::endpointToggle(state, isTogglingEndpoint_, s_.protection.hasEndpointSwitch());
    row.details = OverviewRows::endpointDetails(state);
    // state.status() is read only in the case that carries an extension status; in the other cases
    // the row has no install action.
    if (state.kind() == EndpointProtectionState::Case::extensionStatus)
        row.install = OverviewRows::extensionInstallAction(ExtensionKind::endpointSecurity, state.status());
    return row;
}

// Has no side effects and caches nothing, so it can be called after any announcement. The
// another-user flag is read once and passed to both rows, which keeps them consistent with each
// other.
OverviewContent OverviewModel::content() const {
    OverviewContent c;
    const PolicyCatalog& catalog = s_.store.catalog();
    const std::optional<LocalProxy> localProxy = s_.proxy ? s_.proxy->localProxy() : std::nullopt;
    const std::optional<std::string> proxyEndpoint =
        localProxy ? std::optional<std::string>(localProxy->endpoint()) : std::nullopt;

    c.belongsToAnotherUser = s_.protection.belongsToAnotherUser();
    c.showsAssistant = s_.assistant && s_.assistant->isAvailable();
    c.network = networkRow(c.belongsToAnotherUser, proxyEndpoint);
    c.endpoint = endpointRow(c.belongsToAnotherUser);

    // Before the first snapshot exists the policy version stays unset.
    if (const auto& snapshot = s_.store.latestSnapshot())
        c.policyVersion = OverviewRows::policyVersionText(snapshot->version(), snapshot->appCount());

    if (proxyEndpoint) {
        OverviewProxyBlock block;
        // s_.proxy needs no test here: proxyEndpoint has a value only if the service exists and
        // reported a local proxy.
        block.isCovered = s_.proxy->isActivelyEnforcing();
        if (block.isCovered) {
            block.title = LocalizedText(std::string(OverviewKeys::proxyCoveredTitle), {*proxyEndpoint});
            block.lines = {{key(OverviewKeys::proxyCoveredDetail), OverviewLineStyle::secondary}};
            block.note = OverviewRows::proxyCoveredNote;
        } else {
            block.title = LocalizedText(std::string(OverviewKeys::proxyTitle), {*proxyEndpoint});
            // The name is used twice, for the detail line and for the note, so both describe the
            // same core.
            const std::optional<std::string> core = s_.proxy->unsupportedCoreName();
            if (core)
                block.lines.push_back({LocalizedText(std::string(OverviewKeys::proxyUnsupportedDetail), {*core}),
                                       OverviewLineStyle::secondary});
            else
                block.lines.push_back({key(OverviewKeys::proxyDetail), OverviewLineStyle::secondary});
            // Counted only when the proxy is not actively enforcing, as the count evaluates the
            // effective policy of every registered application.
            const std::size_t undermined = underminedCount();
            if (undermined >= 1)
                block.lines.push_back({LocalizedText(std::string(OverviewKeys::proxyUndermined),
                                                     {static_cast<std::int64_t>(undermined)}),
                                       OverviewLineStyle::warning});
            block.note = OverviewRows::proxySituationNote(undermined, core);
        }
        c.proxy = std::move(block);
    }
    c.askWarning = askWarning_;

    const std::vector<AppRecord> pending = pendingRecords();
    // Left unset at zero, so a page can test for presence instead of comparing numbers.
    if (!pending.empty()) c.pendingCount = static_cast<std::int64_t>(pending.size());

    // The order of these calls is the order of the rows. The first two counts have different
    // sources: with 40 registered applications and 3 catalog entries the rows show 40 and 3.
    c.summary.push_back(countRow(OverviewKeys::apps, "square.grid.2x2",
                                 static_cast<std::int64_t>(s_.registry.records().size()), OverviewTarget::applications));
    c.summary.push_back(countRow(OverviewKeys::ownSettings, "slider.horizontal.3",
                                 static_cast<std::int64_t>(catalog.apps.size()), OverviewTarget::applications));
    c.summary.push_back(chipRow(OverviewKeys::globalMode, "globe", OverviewRows::chip(catalog.global.network.mode),
                                OverviewTarget::globalNetwork));
    c.summary.push_back(chipRow(OverviewKeys::globalFiles, "folder",
                                OverviewRows::chip(catalog.global.file.defaultGrant.permission()),
                                OverviewTarget::globalFile));
    c.summary.push_back(chipRow(OverviewKeys::globalChildProcesses, "arrow.triangle.branch",
                                OverviewRows::chip(catalog.global.childProcess), OverviewTarget::globalChildProcess));
    c.summary.push_back(countRow(OverviewKeys::lockedApps, "lock", static_cast<std::int64_t>(lockedAppCount()),
                                 OverviewTarget::applications));
    if (s_.exclusions && !s_.exclusions->exclusions().empty())
        c.summary.push_back(countRow(OverviewKeys::trustedApps, "checkmark.shield",
                                     static_cast<std::int64_t>(s_.exclusions->exclusions().size()),
                                     OverviewTarget::trustedApps));
    return c;
}

// Matches pending identifiers to registry records, in the order of the pending list. An identifier
// without a record is dropped: with a, b and c pending and records for c and a, the result is a,
// c. The count in content() and the list given to triage both come from here, so they follow the
// same rule.
std::vector<AppRecord> OverviewModel::pendingRecords() const {
    std::vector<AppRecord> found;
    if (!s_.discovery) return found;
    const std::vector<AppRecord>& records = s_.registry.records();
    for (const std::string& bundle : s_.discovery->pendingDecisions()) {
        for (const AppRecord& record : records) {
            if (record.identity().bundleIdentifier() == bundle) {
                found.push_back(record);
                // Stops at the first match, so one pending identifier yields at most one record
                // even if several share it.
                break;
            }
        }
    }
    return found;
}

// An application counts as locked when the store holds a forced policy for it that is not empty.
std::size_t OverviewModel::lockedAppCount() const {
    std::size_t count = 0;
    for (const AppRecord& record : s_.registry.records())
        if (!s_.store.forcedPolicy(record.identity()).isEmpty()) ++count;
    return count;
}

std::size_t OverviewModel::underminedCount() const {
    if (!s_.proxy || !s_.proxy->localProxy()) return 0;
    std::size_t count = 0;
    for (const AppRecord& record : s_.registry.records()) {
        // A covered policy is one the proxy would undermine without the integration.
        if (s_.proxy->exposure(s_.store.effectivePolicy(record.identity()).network()) != ProxyCoverage::Exposure::none)
            ++count;
    }
    return count;
}

// The services are refreshed before the policy is read, so the warning is judged on current data.
// Without a settings source it ends early and the warning keeps its previous value.
Task<void> OverviewModel::appearance() {
    if (s_.proxy) s_.proxy->refresh(true);
    co_await s_.protection.refresh();
    // Copied instead of referenced, because the coroutine suspends again below and the store may
    // change its catalog meanwhile.
    const PolicyCatalog catalog = s_.store.catalog();
    if (!s_.enforcementSettings) co_return;
    const EnforcementSettings settings = co_await s_.enforcementSettings();
    // Without a launch-at-login function the answer is taken as no.
    const bool atLogin = s_.launchesAtLogin && s_.launchesAtLogin();
    const bool warning = AskCoverage::isWarningNeeded(catalog, settings, atLogin);
    // Announces only a real change, so a page opened repeatedly is not redrawn for an unchanged
    // warning.
    if (warning != askWarning_) {
        askWarning_ = warning;
        announce();
    }
}

void OverviewModel::appeared() {
    // A page shown twice in quick succession runs one refresh to the end, not two that could
    // finish in either order.
    appearance_.cancelAll();
    appearance_.spawn(s_.mainExecutor, appearance());
}

// Buttons may be pressed again before the page has redrawn, so the preconditions are checked here
// and not left to the row content.
void OverviewModel::press(OverviewAction action) {
    // A weak reference lets a completion find out whether the model still exists without keeping
    // anything alive. The completions test it before they touch any member.
    const std::weak_ptr<bool> alive = alive_;
    switch (action) {
        case OverviewAction::installNetwork:
            // Repeats the condition under which networkRow() offers no install action, so a stale
            // button cannot start an installation for another user's protection.
            if (!s_.protection.belongsToAnotherUser()) s_.protection.install(ExtensionKind::networkFilter);
            break;
        case OverviewAction::installEndpoint:
            if (!s_.protection.belongsToAnotherUser()) s_.protection.install(ExtensionKind::endpointSecurity);
            break;
        case OverviewAction::enableFilter:
        case OverviewAction::disableFilter:
            if (isTogglingFilter_) return;
            // Set before the call, so that a completion that runs immediately clears the flag
            // last. Setting it afterwards could leave the toggle busy for good.
            isTogglingFilter_ = true;
            announce();
            // Both actions share this branch, and the comparison yields the wanted state: true for
            // enableFilter, false for disableFilter.
            s_.protection.setFilterEnabled(action == OverviewAction::enableFilter, [this, alive] {
                if (alive.expired() || !*alive.lock()) return;
                isTogglingFilter_ = false;
                announce();
            });
            break;
        case OverviewAction::enableEndpoint:
        case OverviewAction::disableEndpoint:
            // Besides a change in progress, a missing endpoint switch also ends the action, before
            // the flag is set and with no announcement.
            if (isTogglingEndpoint_ || !s_.protection.hasEndpointSwitch()) return;
            isTogglingEndpoint_ = true;
            announce();
            s_.protection.setEndpointEnabled(action == OverviewAction::enableEndpoint, [this, alive] {
                if (alive.expired() || !*alive.lock()) return;
                isTogglingEndpoint_ = false;
                announce();
            });
            break;
        case OverviewAction::openSettings: open(OverviewTarget::settings); break;
        case OverviewAction::reviewPendingApps: {
            // Looked up again at the moment of the press, since the pending list may have changed
            // since the page was drawn. If it has become empty, no triage is presented.
            std::vector<AppRecord> records = pendingRecords();
            if (!records.empty() && presentTriage) presentTriage(std::move(records));
            break;
        }
    }
}

// Maps a target to one of three callbacks, by the kind of destination: a feature page, a section
// of the global policy or a place in the settings. A callback that is not set makes the call do
// nothing.
void OverviewModel::open(OverviewTarget target) {
    switch (target) {
        case OverviewTarget::applications:
            if (navigate) navigate(FeatureDestination::applications);
            break;
        case OverviewTarget::settings:
            if (navigate) navigate(FeatureDestination::settings);
            break;
        case OverviewTarget::globalNetwork:
            if (navigateGlobal) navigateGlobal(PolicySection::network);
            break;
        case OverviewTarget::globalFile:
            if (navigateGlobal) navigateGlobal(PolicySection::file);
            break;
        case OverviewTarget::globalChildProcess:
            if (navigateGlobal) navigateGlobal(PolicySection::childProcess);
            break;
        // Leads to a particular place within the settings, unlike the plain settings target above,
        // and so needs the callback that takes an anchor.
        case OverviewTarget::trustedApps:
            if (navigateSettings) navigateSettings(SettingsAnchor::trustedApps);
            break;
    }
}

}  // namespace harrowmet
