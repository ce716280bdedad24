#pragma once

// What the overview's rows show for a given state, as plain values: the chips, detail lines and
// buttons of the two protection rows, the situation lines around them, the summary counts, and the
// English notes an explain button would hand to the assistant. Pure functions; the page model feeds
// them the services' current state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Enforcement/ExtensionManager.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

struct OverviewChip {
    LocalizedText text;
    SemanticStatus status = SemanticStatus::neutral;
    friend bool operator==(const OverviewChip&, const OverviewChip&) = default;
};

/// How a line under a row is drawn.
enum class OverviewLineStyle {
    failure,    // callout, red
    warning,    // callout, orange
    secondary,  // callout, secondary colour
    caption,    // caption, secondary colour
};

struct OverviewLine {
    LocalizedText text;
    OverviewLineStyle style = OverviewLineStyle::secondary;
    friend bool operator==(const OverviewLine&, const OverviewLine&) = default;
};

/// What a button of the page does.
enum class OverviewAction {
    installNetwork,
    installEndpoint,
    enableFilter,
    disableFilter,
    enableEndpoint,
    disableEndpoint,
    openSettings,
    reviewPendingApps,
};

struct OverviewButton {
    OverviewAction action;
    LocalizedText title;
    bool isEnabled = true;
    friend bool operator==(const OverviewButton&, const OverviewButton&) = default;
};

/// One protection row with what goes under it.
struct ProtectionRowContent {
    LocalizedText title;
    std::string symbol;
    OverviewChip chip;
    std::optional<OverviewButton> toggle;
    std::vector<OverviewLine> details;
    std::optional<OverviewButton> install;
    /// The explain button's title key and the note it would send.
    std::string questionKey;
    std::string note;
    friend bool operator==(const ProtectionRowContent&, const ProtectionRowContent&) = default;
};

namespace OverviewRows {

// Extension states.
OverviewChip enforcementChip(const ExtensionStatus& status);
std::vector<OverviewLine> extensionStatusDetails(const ExtensionStatus& status);
/// None for the states that need nothing. Installing goes through the root helper; a status that
/// waits for the administrator's approval has only its help line (there is no settings pane to open).
std::optional<OverviewButton> extensionInstallAction(ExtensionKind kind, const ExtensionStatus& status);
OverviewChip endpointChip(const EndpointProtectionState& state);
std::vector<OverviewLine> endpointDetails(const EndpointProtectionState& state);
std::optional<OverviewButton> filterToggle(const ExtensionStatus& status, bool isToggling);
std::optional<OverviewButton> endpointToggle(const EndpointProtectionState& state, bool isToggling, bool hasSwitch);

// The explain buttons' title keys and notes.
std::string networkQuestion(const ExtensionStatus& status, bool hasLocalProxy);
std::string endpointQuestion(const EndpointProtectionState& state);
/// `proxyEndpoint`: the detected local proxy's "host:port", none when there is none.
std::string networkStatusNote(const ExtensionStatus& status, const std::optional<std::string>& proxyEndpoint,
                              bool proxyEnforcing, bool askWarning);
std::string endpointStatusNote(const EndpointProtectionState& state, const PolicyCatalog& catalog,
                               std::size_t trustedCount);
/// The state as written into a note: the case name, with carried values in parentheses.
std::string stateText(const ExtensionStatus& status);
std::string stateText(const EndpointProtectionState& state);

extern const char* const proxyCoveredNote;
std::string proxySituationNote(std::size_t underminedCount, const std::optional<std::string>& unsupportedCore);
extern const char* const askCoverageNote;

// The summary's chips.
OverviewChip chip(NetworkMode mode);
OverviewChip chip(FilePermission permission);
OverviewChip chip(ChildProcessPolicy policy);

/// "#<version> · <entries>".
std::string policyVersionText(std::uint64_t version, std::size_t appCount);

}  // namespace OverviewRows

/// Every key the overview, diagnostics, featured and about pages use.
std::set<std::string> overviewLocalizationKeys();

}  // namespace harrowmet
