/*
 * Gathers what the page of one application shows and carries out what the user does there. The
 * constructor subscribes to the sources the page depends on, and they all end in announce(), which
 * tells the view to call present() again. Actions go the other way: selectPreset() asks through an
 * alert, then spawns a task that edits the policy and afterwards marks the application as decided.
 * Optional services may be absent; their part of the page is then left out or falls back to a
 * default. Editors are opened through callbacks that the window sets.
 */
#include "Features/Applications/Detail/AppDetailPageModel.h"

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/Triage/NewAppTriageViewModel.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

// Tells where the setting is made, not what holds: an own setting under a lock still gets the own
// badge, while the chip beside it shows the effective value.
InheritanceBadge badgeFor(AppPolicySource source) {
    return source == AppPolicySource::own ? InheritanceBadge::own : InheritanceBadge::followGlobal;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a section added
// later. The return after it covers a value outside the enum.
std::string_view rawValue(AppSection section) {
    switch (section) {
        case AppSection::network: return "network";
        case AppSection::file: return "file";
        case AppSection::childProcess: return "childProcess";
        case AppSection::forced: return "forced";
    }
    return "network";
}

// The body works with services_, since the services parameter has been moved from by then and its
// function objects and shared pointers can no longer be relied on.
AppDetailPageModel::AppDetailPageModel(AppRecord record, ApplicationsServices services, AlertPresenter& alerts,
                                       bool isHiddenApple)
    : viewModel_(std::move(record), services.store), services_(std::move(services)), alerts_(alerts),
      isHiddenApple_(isHiddenApple) {
    // A value that present() starts to read from a new source needs a subscription here too, or
    // the page keeps showing the old value until something else announces.
    subscriptions_.push_back(viewModel_.changed.connect([this] { announce(); }));
    subscriptions_.push_back(services_.store.observeCatalog([this](const PolicyCatalog&) { announce(); }));
    subscriptions_.push_back(services_.registry.observeAppearance([this] { announce(); }));
    if (services_.exclusions) subscriptions_.push_back(services_.exclusions->observeExclusions([this](const auto&) { announce(); }));
    if (services_.discovery)
        subscriptions_.push_back(services_.discovery->observePendingDecisions([this](const auto&) { announce(); }));
    if (services_.activityStore)
        subscriptions_.push_back(services_.activityStore->observeGroups([this](const auto&) { announce(); }));
    // The page is made each time it is opened: its proxy warning reflects the settings of that moment.
    if (services_.proxy.observe) subscriptions_.push_back(services_.proxy.observe([this] { announce(); }));
    subscriptions_.push_back(services_.origin.subscribe([this] { announce(); }));
    // Runs after the proxy subscription is in place, so a change found by this reading can reach
    // announce().
    if (services_.proxy.refresh) services_.proxy.refresh();
}

// Members are destroyed in reverse order of declaration: scope_ and subscriptions_ go while
// changed, which the callbacks emit, still exists.
AppDetailPageModel::~AppDetailPageModel() = default;

// Without the exclusions service nothing counts as trusted. A true result therefore also means
// that services_.exclusions is set, which present() relies on.
bool AppDetailPageModel::isTrusted() const {
    return services_.exclusions && services_.exclusions->isTrusted(viewModel_.identity());
}

// False when there is no discovery service, so the page then shows no pending footer.
bool AppDetailPageModel::isPendingDecision() const {
    return services_.discovery && services_.discovery->isPending(viewModel_.identity());
}

AppDetailPageModel::Page AppDetailPageModel::present() const {
    Page page;
    const AppRecord& record = viewModel_.record();
    const AppIdentity& identity = viewModel_.identity();
    const bool trusted = isTrusted();
    const ProtectionMode mode = viewModel_.mode();
    // Computed once and used for the header, the proxy warning and the section rows, so all of
    // them describe the same policy.
    const EffectivePolicy effective = viewModel_.effective();

    page.title = nameOrIdentifier(record.displayName, identity);
    Header& header = page.header;
    header.name = page.title;
    header.bundleIdentifier = identity.bundleIdentifier();
    // Programs here carry no signatures: the header says where the program comes from instead.
    if (const auto origin = services_.origin.of(record)) {
        header.origin = originText(*origin);
        header.isOutsidePackage = origin->kind == ProgramOrigin::Kind::notFromPackage;
    }
    header.icon = services_.registry.icon(record);
    // The order decides: trust comes first, then an isolating lock, then the mode. A trusted
    // application that is also isolated by a lock shows the trusted chip here, not the network
    // one.
    if (trusted)
        header.chip = RowChip{LocalizedText("applications.trusted"), SemanticStatus::neutral, "checkmark.shield", std::nullopt};
    else if (effective.network().isForcedIsolated)
        // A lock that isolates decides over the application's own mode: the header says what holds.
        header.chip = networkChip(effective.network().mode.value, true, "lock");
    else
        header.chip = RowChip{LocalizedText(std::string(title(mode))), status(mode), std::nullopt, std::nullopt};

    // The exclusions are used without a null check because trusted can be true only when they
    // exist. Trust also wins over the hidden notice, as the page has room for one notice.
    if (trusted)
        page.notice = services_.exclusions->isOverriddenByLock(identity) ? Notice::trustedButLocked : Notice::trusted;
    else if (isHiddenApple_)
        page.notice = Notice::appleHidden;

    if (auto address = services_.proxy.warningAddress(effective.network()))
        page.proxyWarning = LocalizedText("proxy.undermined.detail %@", {*address});

    // A mode with no matching preset gives an empty optional, which equals no preset, so no row is
    // marked as current.
    const std::optional<ProtectionPreset> current = presetEquivalent(mode);
    for (ProtectionPreset preset : EndpointCapability::presets(mode)) page.presets.push_back({preset, current == preset});
    // An undecided application gets the pending footer even when its mode is custom.
    if (isPendingDecision())
        page.presetFooter = "appDetail.pending.footer";
    else if (mode == ProtectionMode::custom)
        page.presetFooter = "appDetail.protectionMode.customFooter";
    else
        page.presetFooter = "appDetail.protectionMode.footer";

    // The stored settings supply the badges and the effective policy supplies the chips, so a row
    // can read own and still show a value that a lock imposes.
    const AppPolicy policy = viewModel_.policy();
    page.sections.push_back({AppSection::network, "appDetail.network", "appDetail.network.hint", "network",
                             badgeFor(policy.network.source()),
                             networkChip(effective.network().mode.value, effective.network().isForcedIsolated, std::nullopt)});
    // Without this capability the page has two rows, network and locks; with it, files and child
    // processes stand between them.
    if (EndpointCapability::isAvailable) {
        page.sections.push_back({AppSection::file, "appDetail.files", "appDetail.files.hint", "folder",
                                 badgeFor(policy.file.isOwn() ? AppPolicySource::own : AppPolicySource::followGlobal),
                                 fileChip(effective.file().defaultGrant.value, std::nullopt)});
        const ChildProcessPolicy child = effective.childProcess().value;
        page.sections.push_back({AppSection::childProcess, "appDetail.childProcesses", "appDetail.childProcesses.hint",
                                 "arrow.triangle.branch", badgeFor(policy.childProcess.source()),
                                 RowChip{LocalizedText(std::string(title(child))), status(child), std::nullopt, std::nullopt}});
    }
    // The lock row is added in either case, so that a first lock can be set from it; its chip
    // appears once the application has a lock.
    std::optional<RowChip> lockChip;
    if (!viewModel_.forced().isEmpty())
        lockChip = RowChip{LocalizedText("badge.forced"), SemanticStatus::ask, std::nullopt, std::nullopt};
    page.sections.push_back({AppSection::forced, "forced.title", "appDetail.forced.hint", "lock", std::nullopt, lockChip});

    using FP = BlockedActivitySummary::FileProtection;
    // Unavailable is tested first and so wins over inactive; active is what remains when the
    // capability exists and is not pending.
    page.fileProtection = !EndpointCapability::isAvailable ? FP::unavailable : isEndpointPending() ? FP::inactive : FP::active;
    if (services_.activityStore) {
        const std::vector<ActivityEvent> events = services_.activityStore->window().events(activitySubject(identity));
        // Trust leaves out the blocked summary but not the launched programs, which are listed
        // from the same events.
        if (!trusted) page.blocked = BlockedActivitySummary(identity, events);
        page.launched = launchedPrograms(identity, events);
    }
    page.showsExplain = services_.hasCallableAssistant();
    return page;
}

void AppDetailPageModel::selectPreset(ProtectionPreset preset) {
    // Taken for a mode that already equals the preset: no alert and no policy edit, just the end
    // of the pending decision if there is a discovery service.
    if (presetEquivalent(viewModel_.mode()) == preset) {
        // Re-selecting the current preset confirms it without an edit.
        if (services_.discovery) scope_.spawn(services_.mainExecutor, runDecided());
        return;
    }
    viewModel_.requestPreset(preset);
    // The request can leave nothing pending, and then there is nothing to confirm.
    if (!viewModel_.pendingPreset()) return;
    alerts_.present(confirmation(preset), [this, preset](std::size_t button) {
        // Index 0 is the apply button because confirmation() lists it first; any other index drops
        // the request. Reordering the buttons there would swap the two outcomes.
        if (button == 0)
            scope_.spawn(services_.mainExecutor, runConfirm(preset));
        else
            viewModel_.cancelPendingPreset();
    });
}

AlertRequest AppDetailPageModel::confirmation(ProtectionPreset preset) const {
    LocalizedText message(std::string(confirmationMessage(preset)));
    // Full isolation normally has its plain message. While endpoint protection is pending, a
    // second paragraph is added under it, separated by a blank line.
    if (preset == ProtectionPreset::fullIsolation && isEndpointPending())
        message = LocalizedText::composed("%1\n\n%2", {nested(LocalizedText("preset.fullIsolation.confirm")),
                                                        nested(LocalizedText("preset.fullIsolation.confirm.noProcessGuard"))});
    // Marks the apply button as destructive for the two presets noNetwork and fullIsolation; the
    // others get an ordinary button.
    const bool destructive = preset == ProtectionPreset::noNetwork || preset == ProtectionPreset::fullIsolation;
    return {LocalizedText("preset.confirm.title"), message,
            {{LocalizedText("preset.confirm.apply"), false, destructive}, {LocalizedText("action.cancel"), true, false}}};
}

// The order matters: the application is marked as decided after the edit has succeeded, so a
// failed edit shows an alert and returns before that step.
Task<void> AppDetailPageModel::runConfirm(ProtectionPreset preset) {
    const bool applied = co_await viewModel_.confirmPreset(preset, !EndpointCapability::isAvailable);
    if (!applied) {
        // The pending decision stays: nothing was decided.
        alerts_.present({LocalizedText("appDetail.preset.failed"), LocalizedText("applications.action.failed.message"),
                         {{LocalizedText("action.ok"), true, false}}},
                        nullptr);
        co_return;
    }
    if (services_.discovery) co_await services_.discovery->decided(viewModel_.identity());
}

// The decision without an edit, used when the current preset is selected again.
Task<void> AppDetailPageModel::runDecided() {
    if (services_.discovery) co_await services_.discovery->decided(viewModel_.identity());
}

void AppDetailPageModel::untrust() {
    // This check also covers runUntrust(), which uses the exclusions without testing them; a
    // direct caller of that task has to make sure they exist.
    if (!services_.exclusions) return;
    scope_.spawn(services_.mainExecutor, runUntrust());
}

Task<void> AppDetailPageModel::runUntrust() {
    // The exclusions refuse the product's own code; the notice then simply stays.
    co_await services_.exclusions->untrust(viewModel_.identity());
}

// Needs an assistant to exist, nothing more; whether the page offers the action is settled in
// present(), which also asks if the provider can be called.
void AppDetailPageModel::explain() {
    if (services_.assistant) services_.assistant->explainApplication(viewModel_.identity());
}

// Child processes have their own callback because that page works on this page's model, while the
// editors get the section and the identity. A callback that is not set makes the row do nothing.
void AppDetailPageModel::openSection(AppSection section) {
    if (section == AppSection::childProcess) {
        if (openChildProcesses) openChildProcesses();
        return;
    }
    if (openEditor) openEditor(section, viewModel_.identity());
}

}  // namespace harrowmet
