/*
 * Turns the state of the network filter and of the endpoint service into what the page shows for
 * them: a coloured chip, detail lines, an install or on/off button, and the question and note
 * behind the explain button. An endpoint state can wrap an ExtensionStatus; chip, details,
 * question and note then reuse the extension's logic instead of repeating it. Chips, lines and
 * buttons carry text keys to be localised, while notes are assembled in plain English. Nothing is
 * stored between calls, so the functions need no particular order. A state's meaning is spread
 * over several switches, which have to agree when a state is added.
 */
#include "Features/Overview/OverviewRows.h"

#include "Features/Overview/OverviewKeys.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace OverviewRows {
namespace {

using Case = ExtensionStatus::Case;
using EndpointCase = EndpointProtectionState::Case;

// A string_view does not convert to std::string by itself, so the copy is spelled out once here
// for all the chips, lines and buttons below.
LocalizedText key(std::string_view k) { return LocalizedText(std::string(k)); }
// For texts without arguments. A line that needs arguments or verbatim text builds its
// LocalizedText itself, as the version mismatch and failure lines do.
OverviewLine line(std::string_view k, OverviewLineStyle style) { return {key(k), style}; }

// Used by the endpoint question and note. The network versions list the same three cases in their
// own switches, so a new problem state must be added there as well. Waiting for approval is left
// out because it has its own question and its own focus.
bool isProblem(const ExtensionStatus& s) {
    return s.is(Case::versionMismatch) || s.is(Case::failed) || s.is(Case::requiresReboot);
}

// Shared by the network and the endpoint note. It says "this problem state" without naming it, so
// it works only in a note that already contains stateText.
const char* const problemFocus =
    "Answer specifically: what this problem state means and the concrete steps to resolve it (reboot, reinstall, "
    "approve), in order.";

// Fixed English names for the endpoint note, independent of the localised titles that chip uses.
// Without a default label, a compiler can warn when a new permission is not handled.
std::string_view caseName(FilePermission p) {
    switch (p) {
        case FilePermission::noAccess: return "noAccess";
        case FilePermission::readOnly: return "readOnly";
        case FilePermission::writeOnly: return "writeOnly";
        case FilePermission::readWrite: return "readWrite";
        case FilePermission::custom: return "custom";
        case FilePermission::ask: return "ask";
    }
    // Reached only by a value outside the enumerators; the function still has to return something.
    return "custom";
}

// Same purpose as the overload above, for the global rule on launched programs.
std::string_view caseName(ChildProcessPolicy p) {
    switch (p) {
        case ChildProcessPolicy::followParent: return "followParent";
        case ChildProcessPolicy::ask: return "ask";
        case ChildProcessPolicy::independent: return "independent";
        case ChildProcessPolicy::block: return "block";
    }
    return "followParent";
}

}  // namespace

// Picks text and colour together. Green (allow) is kept for active alone and red (block) for
// failed; states that are under way or need a step from the user use the ask colour, and the
// remaining ones stay neutral.
OverviewChip enforcementChip(const ExtensionStatus& status) {
    switch (status.kind()) {
        case Case::versionMismatch: return {key(OverviewKeys::statusVersionMismatch), SemanticStatus::ask};
        case Case::failed: return {key(OverviewKeys::statusFailed), SemanticStatus::block};
        case Case::unknown: return {key(OverviewKeys::statusChecking), SemanticStatus::neutral};
        case Case::notInstalled: return {key(OverviewKeys::notInstalled), SemanticStatus::neutral};
        case Case::installing: return {key(OverviewKeys::statusInstalling), SemanticStatus::ask};
        case Case::needsUserApproval: return {key(OverviewKeys::statusNeedsApproval), SemanticStatus::ask};
        // Installed but not filtering: the service is off, and a green chip would read as protected.
        case Case::installed: return {key(OverviewKeys::statusOff), SemanticStatus::neutral};
        case Case::requiresReboot: return {key(OverviewKeys::statusRequiresReboot), SemanticStatus::ask};
        case Case::pendingCapability: return {key(OverviewKeys::statusPendingCapability), SemanticStatus::neutral};
        case Case::active: return {key(OverviewKeys::statusEnabled), SemanticStatus::allow};
    }
    // A value outside the enumerators reads as still checking, like unknown, so it can never pass
    // for enabled.
    return {key(OverviewKeys::statusChecking), SemanticStatus::neutral};
}

// Explains a chip where its short text is not enough. An empty result is normal and means the chip
// says it all.
std::vector<OverviewLine> extensionStatusDetails(const ExtensionStatus& status) {
    switch (status.kind()) {
        case Case::failed: {
            // A reason the application words itself is shown through its key; any other text as it came.
            const std::optional<std::string> reason = enforcementMessageKey(status.first());
            // The failure line comes first, so a caption added below reads as its explanation.
            std::vector<OverviewLine> lines{
                {reason ? key(*reason) : LocalizedText::verbatim(status.first()), OverviewLineStyle::failure}};
            // Comparing an empty optional with a string gives false, so a reason without a key
            // gets no caption. The two tests exclude each other: a failure yields one line or two,
            // never three.
            if (reason == "enforcement.error.invalidConfiguration")
                lines.push_back(line(OverviewKeys::invalidConfigurationDetail, OverviewLineStyle::caption));
            if (reason == "enforcement.error.signature")
                lines.push_back(line(OverviewKeys::signatureDetail, OverviewLineStyle::caption));
            return lines;
        }
        case Case::versionMismatch:
            // The two values fill the text's arguments in this order, and stateText writes them in
            // the same order. Swapping them here would exchange the two versions in the sentence.
            return {{LocalizedText(std::string(OverviewKeys::versionMismatchDetail), {status.first(), status.second()}),
                     OverviewLineStyle::warning}};
        case Case::needsUserApproval: return {line(OverviewKeys::needsApprovalDetail, OverviewLineStyle::warning)};
        case Case::requiresReboot: return {line(OverviewKeys::requiresRebootDetail, OverviewLineStyle::warning)};
        case Case::pendingCapability: return {line(OverviewKeys::pendingCapabilityDetail, OverviewLineStyle::secondary)};
        // The states that land here have no detail line. A new state would land here too, without
        // a compiler warning.
        default: return {};
    }
}

// The same button serves a first install and a repeat after a failure or a version mismatch. Its
// states do not overlap with those of filterToggle, so one status never yields both an install
// button and a filter switch.
std::optional<OverviewButton> extensionInstallAction(ExtensionKind kind, const ExtensionStatus& status) {
    switch (status.kind()) {
        case Case::versionMismatch:
        case Case::failed:
        case Case::unknown:
        case Case::notInstalled:
            // Any kind other than the network filter gets the endpoint button.
            if (kind == ExtensionKind::networkFilter) return OverviewButton{OverviewAction::installNetwork, key(OverviewKeys::install)};
            return OverviewButton{OverviewAction::installEndpoint, key(OverviewKeys::installEndpoint)};
        // Covers states where an installation is running, waits for approval or a reboot, or is
        // already in place.
        default: return std::nullopt;
    }
}

// Before the service is up, the wrapped extension status decides the chip; after that the
// endpoint's own states do.
OverviewChip endpointChip(const EndpointProtectionState& state) {
    switch (state.kind()) {
        case EndpointCase::extensionStatus: return enforcementChip(state.status());
        // Both failures share one chip; endpointDetails tells them apart.
        case EndpointCase::clientFailed:
        case EndpointCase::notEntitled: return {key(OverviewKeys::statusFailed), SemanticStatus::block};
        case EndpointCase::starting: return {key(OverviewKeys::statusStarting), SemanticStatus::neutral};
        case EndpointCase::needsFullDiskAccess: return {key(OverviewKeys::statusNeedsFileAccess), SemanticStatus::ask};
        case EndpointCase::on: return {key(OverviewKeys::statusEnabled), SemanticStatus::allow};
        case EndpointCase::off: return {key(OverviewKeys::statusOff), SemanticStatus::neutral};
    }
    return {key(OverviewKeys::statusChecking), SemanticStatus::neutral};
}

// Follows the same split as endpointChip, so the lines match the chip beside them.
std::vector<OverviewLine> endpointDetails(const EndpointProtectionState& state) {
    switch (state.kind()) {
        case EndpointCase::extensionStatus: return extensionStatusDetails(state.status());
        case EndpointCase::clientFailed:
            // The reason is shown as it came, without the key lookup that extensionStatusDetails
            // makes for a failed extension.
            return {{LocalizedText::verbatim(state.reason()), OverviewLineStyle::failure}};
        case EndpointCase::starting: return {line(OverviewKeys::endpointStartingDetail, OverviewLineStyle::secondary)};
        case EndpointCase::needsFullDiskAccess: return {line(OverviewKeys::needsFileAccessDetail, OverviewLineStyle::warning)};
        case EndpointCase::notEntitled: return {line(OverviewKeys::notEntitled, OverviewLineStyle::failure)};
        // Listed by name instead of through a default, so a compiler can point out a new state
        // that has no decision here.
        case EndpointCase::on:
        case EndpointCase::off: return {};
    }
    return {};
}

// The button names what a press will do, not the current state: installed but idle offers
// enabling, active offers disabling. While a switch is running the button stays in place but is
// disabled, which prevents a second press.
std::optional<OverviewButton> filterToggle(const ExtensionStatus& status, bool isToggling) {
    if (status.is(Case::installed)) return OverviewButton{OverviewAction::enableFilter, key(OverviewKeys::enableFilter), !isToggling};
    if (status.is(Case::active)) return OverviewButton{OverviewAction::disableFilter, key(OverviewKeys::disableFilter), !isToggling};
    return std::nullopt;
}

// Works like filterToggle, with one more condition: without a switch to operate, the button is
// still shown but cannot be pressed.
std::optional<OverviewButton> endpointToggle(const EndpointProtectionState& state, bool isToggling, bool hasSwitch) {
    // With isToggling false and hasSwitch false this is false; only a switch that exists and is
    // idle enables the button.
    const bool enabled = !isToggling && hasSwitch;
    if (state.kind() == EndpointCase::on) return OverviewButton{OverviewAction::disableEndpoint, key(OverviewKeys::disableEndpoint), enabled};
    if (state.kind() == EndpointCase::off) return OverviewButton{OverviewAction::enableEndpoint, key(OverviewKeys::enableEndpoint), enabled};
    return std::nullopt;
}

// Returns the key of the question, not its text. The grouping of states mirrors networkStatusNote,
// so that the question shown and the note behind it are about the same thing; change both
// together.
std::string networkQuestion(const ExtensionStatus& status, bool hasLocalProxy) {
    switch (status.kind()) {
        case Case::versionMismatch:
        case Case::failed:
        case Case::requiresReboot: return std::string(OverviewKeys::askProblem);
        case Case::unknown:
        case Case::notInstalled:
        case Case::installing:
        case Case::pendingCapability: return std::string(OverviewKeys::askNetworkWhat);
        case Case::needsUserApproval: return std::string(OverviewKeys::askApproval);
        case Case::installed: return std::string(OverviewKeys::askOff);
        // The proxy matters only while the filter is active. In the other states the question is
        // about getting the filter to run, whatever the proxy does.
        case Case::active: return std::string(hasLocalProxy ? OverviewKeys::askNetworkProxy : OverviewKeys::askNetworkActive);
    }
    return std::string(OverviewKeys::askNetworkWhat);
}

// Returns a key as well, grouped like endpointStatusNote.
std::string endpointQuestion(const EndpointProtectionState& state) {
    switch (state.kind()) {
        case EndpointCase::extensionStatus:
            // Problems are tested first, then approval; what remains, such as not installed, gets
            // the general question about what this protection does.
            if (isProblem(state.status())) return std::string(OverviewKeys::askProblem);
            if (state.status().is(Case::needsUserApproval)) return std::string(OverviewKeys::askApproval);
            return std::string(OverviewKeys::askEndpointWhat);
        case EndpointCase::clientFailed:
        case EndpointCase::notEntitled: return std::string(OverviewKeys::askProblem);
        case EndpointCase::starting: return std::string(OverviewKeys::askEndpointStarting);
        case EndpointCase::needsFullDiskAccess: return std::string(OverviewKeys::askEndpointFileAccess);
        case EndpointCase::on: return std::string(OverviewKeys::askEndpointOn);
        case EndpointCase::off: return std::string(OverviewKeys::askOff);
    }
    return std::string(OverviewKeys::askEndpointWhat);
}

// Describes the state in a note, untranslated. The two states with details append them in
// brackets: a failed status with the reason "timeout" ends in "(timeout)".
std::string stateText(const ExtensionStatus& status) {
    std::string text(status.caseName());
    if (status.is(Case::versionMismatch)) text += "(" + status.first() + ", " + status.second() + ")";
    else if (status.is(Case::failed)) text += "(" + status.first() + ")";
    return text;
}

// A wrapped status is nested, so the same failure ends in "(timeout))": the inner bracket closes
// the reason, the outer one the extension status.
std::string stateText(const EndpointProtectionState& state) {
    switch (state.kind()) {
        case EndpointCase::extensionStatus: return "extensionStatus(" + stateText(state.status()) + ")";
        case EndpointCase::clientFailed: return "clientFailed(" + state.reason() + ")";
        case EndpointCase::starting: return "starting";
        case EndpointCase::needsFullDiskAccess: return "needsFullDiskAccess";
        case EndpointCase::notEntitled: return "notEntitled";
        case EndpointCase::on: return "on";
        case EndpointCase::off: return "off";
    }
    return "starting";
}

// Builds the note from up to four pieces in a fixed order: current state, proxy, ask warning, and
// what to answer. The first and last are always present. proxyEnforcing is read only when
// proxyEndpoint has a value.
std::string networkStatusNote(const ExtensionStatus& status, const std::optional<std::string>& proxyEndpoint,
                              bool proxyEnforcing, bool askWarning) {
    std::vector<std::string> pieces;
    pieces.push_back(
        "The user is looking at the NETWORK protection row on the Overview. Network protection is Harrowmet's "
        "network filter service (harrowmet-netfilterd, a systemd service) that judges every app's socket "
        "connections. Current state: " +
        stateText(status) + ".");
    if (proxyEndpoint) {
        // Both alternatives begin with the bracket that closes the one opened before the endpoint.
        // The parentheses around the choice are required, because + binds tighter than ?: and
        // would otherwise take the joined text as the condition.
        pieces.push_back("A local proxy (" + *proxyEndpoint +
                         (proxyEnforcing ? ") is in use and Harrowmet's proxy integration is enforcing block rules inside it."
                                         : ") is forwarding connections; traffic entering it bypasses the content filter "
                                           "unless the proxy integration is enabled in Settings."));
    }
    if (askWarning)
        pieces.push_back(
            "Some settings ask on new addresses, but the unanswered fallback allows and the app is not set to launch "
            "at login.");
    // Exactly one focus is chosen per state, so the answer deals with the user's present situation
    // and not with the feature in general.
    std::string focus;
    switch (status.kind()) {
        case Case::versionMismatch:
        case Case::failed:
        case Case::requiresReboot: focus = problemFocus; break;
        case Case::unknown:
        case Case::notInstalled:
        case Case::installing:
        case Case::pendingCapability:
            focus = "Answer specifically: what network protection does once installed, what installing involves (an "
                    "administrator password prompt), and why it is worth turning on.";
            break;
        case Case::needsUserApproval:
            focus = "Answer specifically: why Linux asks for an administrator password (a polkit prompt) to install a "
                    "system service, that it is a one-time step, and what to do if the prompt was closed.";
            break;
        case Case::installed:
            focus = "Answer specifically: what stops being enforced while network protection is switched off, what "
                    "still works, and when switching it off is reasonable.";
            break;
        case Case::active:
            // Only the presence of a proxy is tested here. Whether its rules are enforced was
            // already stated in the proxy piece above, so one focus suits both situations.
            focus = proxyEndpoint
                        ? "Answer specifically: how the user's rules behave while the local proxy is in use, what is "
                          "covered and what is not, and whether they should change anything."
                        : "Answer specifically: which connections this protection does NOT see (system services, "
                          "connections an app resolves itself and dials by IP, traffic through a local proxy), whether "
                          "that matters for an ordinary user, and what to do if it does.";
            break;
    }
    // The last sentence keeps the answer to this row; endpointStatusNote ends with the mirror
    // image of it.
    pieces.push_back(focus + " Keep it short and practical. Do not talk about file or program protection here.");
    std::string note;
    for (const std::string& piece : pieces) {
        // The space goes in before every piece but the first, so two pieces give "state focus"
        // with no space at either end.
        if (!note.empty()) note += ' ';
        note += piece;
    }
    return note;
}

// The counts of apps with their own settings are taken from the catalog on each call; the number
// of trusted apps comes from the caller.
std::string endpointStatusNote(const EndpointProtectionState& state, const PolicyCatalog& catalog,
                               std::size_t trustedCount) {
    std::size_t ownFiles = 0;
    std::size_t ownPrograms = 0;
    // The two counts are independent, and an app with both kinds of settings is in both. Of three
    // apps, one with its own file rules, one with both and one with neither, ownFiles becomes 2
    // and ownPrograms 1, so their sum is not a number of apps.
    for (const auto& [identity, policy] : catalog.apps) {
        if (policy.file.isOwn()) ++ownFiles;
        if (policy.childProcess.isOwn()) ++ownPrograms;
    }
    std::string focus;
    switch (state.kind()) {
        case EndpointCase::extensionStatus:
            // Uses the same order of tests as endpointQuestion, so question and focus stay paired.
            if (isProblem(state.status())) focus = problemFocus;
            else if (state.status().is(Case::needsUserApproval))
                focus = "Answer specifically: why Linux asks for an administrator password (a polkit prompt) to install "
                        "a system service, that it is a one-time step, and what to do if the prompt was closed.";
            else
                focus = "Answer specifically: what file & program protection adds on top of network protection, what "
                        "installing involves (an administrator password prompt), and why it is worth turning on.";
            break;
        // These failures come from the endpoint service itself, so they have their own wording
        // without problemFocus's list of reboot, reinstall and approve.
        case EndpointCase::clientFailed:
        case EndpointCase::notEntitled:
            focus = "Answer specifically: what this failure means and the concrete steps to resolve it, in order.";
            break;
        case EndpointCase::starting:
            focus = "Answer specifically: what 'starting' means here (the service runs, its file watcher is opening), "
                    "how long it normally takes, and what to check if it stays there (the service's journal, a "
                    "restart of the unit).";
            break;
        // The restart command contains the unit name, which also appears in the text returned
        // below; a renamed unit has to be changed in both places.
        case EndpointCase::needsFullDiskAccess:
            focus = "Answer specifically: why the endpoint service needs the kernel's file-access notification "
                    "permission (fanotify, which needs root privileges) before it can see file events, that "
                    "Harrowmet never reads file contents, and how to restart the service so it gets it "
                    "(sudo systemctl restart harrowmet-endpointd).";
            break;
        case EndpointCase::on:
            focus = "Answer specifically: which behaviours this layer governs (reading/writing/deleting files per folder, "
                    "programs an app launches), what it does not cover, and how the user's folder rules and 'ask' "
                    "prompts play out day to day.";
            break;
        case EndpointCase::off:
            focus = "Answer specifically: what stops being enforced while file & program protection is off (folder "
                    "rules, launched-program rules, file prompts), what still works (network), and when switching it "
                    "off is reasonable.";
            break;
    }
    // The literals up to the first + are merged by the compiler, and stateText then supplies the
    // std::string that the rest is appended to. Names from caseName are views and are copied into
    // strings before they are joined. The focus comes after the facts, so the instructions can
    // refer to them.
    return "The user is looking at the FILE & PROGRAM protection row on the Overview. This layer is Harrowmet's "
           "endpoint service (harrowmet-endpointd, a systemd service): it judges file reads/writes/deletes and program "
           "launches per app, in real time, through the kernel's fanotify interface. Current state: " +
           stateText(state) + ". Global default for files: " +
           std::string(caseName(catalog.global.file.defaultGrant.permission())) + "; for launched programs: " +
           std::string(caseName(catalog.global.childProcess)) + ". " + std::to_string(ownFiles) +
           " apps have their own file settings and " + std::to_string(ownPrograms) +
           " their own launched-program settings; trusted (unmonitored) apps: " + std::to_string(trustedCount) +
           ". " + focus + " Keep it short and practical. Do not talk about network protection here.";
}

// For a proxy whose integration enforces the rules; proxySituationNote is its counterpart when
// they are bypassed. The limits are fixed prose, not derived from any setting, so they have to be
// kept in step with what the proxy integration really does.
const char* const proxyCoveredNote =
    "Harrowmet is protecting traffic that goes through the user's local proxy (system proxy / TUN) — a scenario "
    "ordinary firewalls cannot see at all, because they never see loopback traffic. Explain this capability "
    "positively first: even with the proxy on, the user's block rules (no-network, Lock, blacklists) are enforced "
    "inside the proxy in real time, before requests go out. Then explain the few limits that apply ONLY to proxied "
    "connections: 'Ask' prompts cannot be shown for them; allow-list-only mode's default-deny is applied, except for "
    "an app whose allow list contains a local-network entry, a temporary entry, a subdomains-only (*.) entry, or a "
    "keyword with capitals, non-ASCII letters or special characters such as commas, parentheses or quotes; an "
    "allow-list entry given as an IP address does not admit a proxied connection that names the host instead; "
    "temporary rules are not exported; and IP-based rules can be imprecise under fake-ip DNS. Close with practical "
    "advice: blacklists and Lock give full coverage; switching the proxy to TUN mode with the system proxy off "
    "removes all limits.";

// With a count of 3 and no core named, the note says that 3 apps have bypassed policies and leaves
// the remedy open.
std::string proxySituationNote(std::size_t underminedCount, const std::optional<std::string>& unsupportedCore) {
    std::string note = "A local proxy is forwarding this computer's connections. " + std::to_string(underminedCount) +
                       " apps have policies that are bypassed because traffic entering the proxy does not pass through "
                       "Harrowmet's network filter. Explain why this happens and how to make every app's rules apply "
                       "again.";
    // A named core changes the advice: the integration would not help, so the note rules it out
    // and points to TUN mode instead. The name goes in twice, once as the finding and once in the
    // remedy.
    if (unsupportedCore)
        note += " The proxy software appears to be " + *unsupportedCore +
                ". Harrowmet's proxy integration only supports mihomo-based cores, so enabling it in Settings will not "
                "help; the fix is to switch " +
                *unsupportedCore + " to TUN (enhanced) mode and turn its system proxy off.";
    return note;
}

// Belongs to the page's ask-coverage warning. It covers files and program launches too, whereas
// the sentence networkStatusNote adds for the same warning speaks of new addresses only.
const char* const askCoverageNote =
    "Asking is in use (for new network addresses, file access, or program launches) but the unanswered-fallback "
    "allows, and the app may not be running when a question arrives. Explain the exposure and how to close it.";

// In these three overloads the policy value selects both parts: title gives the text key and
// status the colour, so a chip's wording and colour cannot come from different values.
OverviewChip chip(NetworkMode mode) { return {key(title(mode)), status(mode)}; }
OverviewChip chip(FilePermission permission) { return {key(title(permission)), status(permission)}; }
OverviewChip chip(ChildProcessPolicy policy) { return {key(title(policy)), status(policy)}; }

// Numbers and signs only, so a plain string is enough and nothing needs localising. Version 12
// with 5 apps gives "#12 · 5"; the escape is the middle dot.
std::string policyVersionText(std::uint64_t version, std::size_t appCount) {
    return "#" + std::to_string(version) + " \u00B7 " + std::to_string(appCount);
}

}  // namespace OverviewRows
}  // namespace harrowmet
