#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Activity/ActivityAssistant.h"
#include "FirewallCore/Activity/ActivityAggregator.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// One labelled fact of the page.
struct ActivityFact {
    enum class Kind { text, program, result, date };
    Kind kind = Kind::text;
    std::string labelKey;
    /// text: the value (plain text); program: the program name.
    LocalizedText value;
    /// program: every executable of the group, one caption line each.
    std::vector<std::string> lines;
    /// result: the source badge and the outcome chip.
    InheritanceBadge badge = InheritanceBadge::fromGlobal;
    std::string chipKey;
    SemanticStatus chipStatus = SemanticStatus::neutral;
    /// date: shown in the date style and the time style of the current language.
    Date date;
    friend bool operator==(const ActivityFact&, const ActivityFact&) = default;
};

struct ChainRow {
    std::size_t number = 0;
    /// The last path component (the entry itself without one).
    std::string name;
    std::string whole;
    /// The arrow symbol and its leading inset; rows after the first only.
    bool showsArrow = false;
    int inset = 0;
    friend bool operator==(const ChainRow&, const ChainRow&) = default;
};

struct TargetRow {
    std::string text;
    /// The host the remember buttons use; none for a target that is no host (or not a network one).
    std::optional<HostMatcher> host;
    bool showsExplain = false;
    friend bool operator==(const TargetRow&, const TargetRow&) = default;
};

struct KindSection {
    ActivityEvent::Kind kind;
    std::string headerKey;
    std::optional<std::string> footerKey;
    std::vector<TargetRow> targets;
    /// File sections: the operation keys of the latest event, in the set's order.
    std::vector<std::string> operationKeys;
    friend bool operator==(const KindSection&, const KindSection&) = default;
};

struct TrustSectionContent {
    bool isTrusted = false;
    bool isLocked = false;
    std::string buttonKey;
    bool isButtonEnabled = true;
    std::string footerKey;
    friend bool operator==(const TrustSectionContent&, const TrustSectionContent&) = default;
};

/// The why sentence of a source and outcome.
std::string_view whyKey(PolicySource source, ActivityEvent::Outcome outcome);
/// The chain of the group's latest event, last entry first.
std::vector<ChainRow> chainRows(const std::vector<std::string>& chain);

/// The page of one activity group: its facts, targets, why and chain, and the actions that remember a
/// rule, trust or add the application. Every change goes through the services; an action's result is
/// told in an alert only once its edit succeeded, else the service's error is shown.
/// Main thread only.
class ActivityDetailModel {
public:
    /// `discovery`, `exclusions`, `alerts` and `assistant` may be null; all must outlive the model.
    ActivityDetailModel(ActivityAggregator::Group group, ApplicationRegistry& registry, PolicyStore& policyStore,
                        AppDiscovery* discovery, MonitoringExclusions* exclusions, AlertPresenter* alerts,
                        Executor& mainExecutor, ActivityAssistant* assistant = nullptr);
    ActivityDetailModel(const ActivityDetailModel&) = delete;
    ActivityDetailModel& operator=(const ActivityDetailModel&) = delete;
    ~ActivityDetailModel();

    const ActivityAggregator::Group& group() const { return group_; }
    AppIdentity app() const;
    bool isRegistered() const;

    std::vector<ActivityFact> facts() const;
    std::vector<KindSection> kindSections() const;
    std::string whyTextKey() const { return std::string(whyKey(group_.source, group_.outcome)); }
    /// Empty unless the chain has two entries or more.
    std::vector<ChainRow> chain() const;
    /// None unless the application is registered, the exclusions are given and its record is found.
    std::optional<TrustSectionContent> trustSection() const;
    bool showsAddSection() const { return !isRegistered() && discovery_; }
    bool offersEventExplanation() const { return assistant_ != nullptr; }

    /// The message of the alert now shown; none once dismissed.
    const std::optional<LocalizedText>& confirmation() const { return confirmation_; }

    // ---- actions ---------------------------------------------------------------------------------
    void remember(const HostMatcher& host, bool allow);
    /// Opens the trust confirmation; its trust button trusts.
    void requestTrust();
    void untrust();
    void addApplication();
    void explainEvent();
    void explainTarget(const std::string& target);
    /// The question the assistant is given for a destination.
    DestinationQuestion destinationQuestion(const std::string& target) const;

    /// Once per change of what the page shows.
    Signal<> changed;

private:
    Task<void> rememberTask(HostMatcher host, bool allow);
    Task<void> trustTask(AppRecord record);
    Task<void> untrustTask(AppIdentity identity);
    Task<void> addTask();
    void confirm(LocalizedText message);

    ActivityAggregator::Group group_;
    ApplicationRegistry& registry_;
    PolicyStore& policyStore_;
    AppDiscovery* discovery_;
    MonitoringExclusions* exclusions_;
    AlertPresenter* alerts_;
    Executor& mainExecutor_;
    ActivityAssistant* assistant_;

    std::optional<LocalizedText> confirmation_;
    std::vector<Subscription> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope tasks_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
