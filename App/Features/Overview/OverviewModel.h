#pragma once

// The overview page's model: everything the page shows, computed from the services' current state,
// and what its buttons and rows do. It follows the services and tells the view to redraw; it keeps
// only the page's transient flags (a switch running, the ask-coverage warning).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Overview/OverviewRows.h"
#include "Features/Overview/ProtectionControl.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/Navigation/NavigationRouter.h"

namespace harrowmet {

class AIAssistantAccess;

/// What the overview is built with. The pointers may be null: the piece that needs one is left out
/// (no proxy lines, no trusted row, no pending row). Everything must outlive the page.
struct OverviewServices {
    PolicyStore& store;
    ApplicationRegistry& registry;
    ProtectionControl& protection;
    Executor& mainExecutor;
    AppDiscovery* discovery = nullptr;
    ProxyCoverage* proxy = nullptr;
    MonitoringExclusions* exclusions = nullptr;
    /// The enforcement settings as the services receive them.
    std::function<Task<EnforcementSettings>()> enforcementSettings{};
    /// Whether the application starts at login (its autostart entry is in place).
    std::function<bool()> launchesAtLogin{};
    /// The assistant; without it no explain button is shown.
    AIAssistantAccess* assistant = nullptr;
};

/// Where a row of the page leads.
enum class OverviewTarget { applications, globalNetwork, globalFile, globalChildProcess, trustedApps, settings };

struct OverviewSummaryRow {
    LocalizedText title;
    std::string symbol;
    /// A count row shows `count`; a chip row shows `chip`.
    std::optional<std::int64_t> count;
    std::optional<OverviewChip> chip;
    OverviewTarget target = OverviewTarget::applications;
    friend bool operator==(const OverviewSummaryRow&, const OverviewSummaryRow&) = default;
};

struct OverviewProxyBlock {
    /// The integration enforces its rules inside the proxy.
    bool isCovered = false;
    LocalizedText title;
    std::vector<OverviewLine> lines;
    /// The explain button's note.
    std::string note;
    friend bool operator==(const OverviewProxyBlock&, const OverviewProxyBlock&) = default;
};

struct OverviewContent {
    bool belongsToAnotherUser = false;
    ProtectionRowContent network;
    ProtectionRowContent endpoint;
    /// "#<version> · <entries>" once a snapshot exists.
    std::optional<std::string> policyVersion;
    std::optional<OverviewProxyBlock> proxy;
    bool askWarning = false;
    /// The number of pending applications that are registered; none hides the row.
    std::optional<std::int64_t> pendingCount;
    std::vector<OverviewSummaryRow> summary;
    /// Explain buttons are shown.
    bool showsAssistant = false;
    friend bool operator==(const OverviewContent&, const OverviewContent&) = default;
};

class OverviewModel {
public:
    explicit OverviewModel(OverviewServices services);
    ~OverviewModel();
    OverviewModel(const OverviewModel&) = delete;
    OverviewModel& operator=(const OverviewModel&) = delete;

    OverviewContent content() const;

    /// The page came on screen: refreshes the proxy and the services' states, then decides the
    /// ask-coverage warning. Runs on the main executor; a second showing cancels a first still running.
    void appeared();
    /// Runs the same steps; tests await it.
    Task<void> appearance();

    void press(OverviewAction action);
    void open(OverviewTarget target);

    /// The registered records of the applications waiting for a decision, in the pending set's order.
    std::vector<AppRecord> pendingRecords() const;
    /// Applications whose forced policy is not empty.
    std::size_t lockedAppCount() const;
    /// Applications whose network policy a local proxy lets traffic escape (0 without a proxy).
    std::size_t underminedCount() const;

    bool isTogglingFilter() const { return isTogglingFilter_; }
    bool isTogglingEndpoint() const { return isTogglingEndpoint_; }
    bool askWarning() const { return askWarning_; }

    /// After any change of what `content` shows.
    std::function<void()> changed;
    std::function<void(FeatureDestination)> navigate;
    std::function<void(PolicySection)> navigateGlobal;
    std::function<void(SettingsAnchor)> navigateSettings;
    /// Opens the triage sheet over these records.
    std::function<void(std::vector<AppRecord>)> presentTriage;

private:
    void announce() {
        if (changed) changed();
    }
    ProtectionRowContent networkRow(bool otherUser, const std::optional<std::string>& proxyEndpoint) const;
    ProtectionRowContent endpointRow(bool otherUser) const;

    OverviewServices s_;
    bool isTogglingFilter_ = false;
    bool isTogglingEndpoint_ = false;
    bool askWarning_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> subscriptions_;
    TaskScope appearance_;
};

}  // namespace harrowmet
