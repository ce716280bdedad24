/*
 * Turns one activity group into the rows a detail page shows and runs the actions offered there.
 * The group is a fixed copy, while registration, trust and policy are read from the services on
 * each call, so a change in them only needs the changed signal to make the page read again.
 * Actions that edit something run as coroutines on the main executor. Those that report back
 * compare the service's last error before and after the edit and end in confirm(), which publishes
 * the message and raises the alert.
 */
#include "Features/Activity/ActivityDetailModel.h"

#include "Features/Activity/ActivityNaming.h"
#include "Features/Activity/AskPromptModel.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

// Forced has one sentence whatever the outcome; the other sources choose by it, and every outcome
// except blocked gets the allowed wording.
std::string_view whyKey(PolicySource source, ActivityEvent::Outcome outcome) {
    const bool blocked = outcome == ActivityEvent::Outcome::blocked;
    switch (source) {
        case PolicySource::global: return blocked ? "activity.why.globalBlocked" : "activity.why.globalAllowed";
        case PolicySource::app: return blocked ? "activity.why.appBlocked" : "activity.why.appAllowed";
        case PolicySource::forced: return "activity.why.forced";
        case PolicySource::external: return blocked ? "activity.why.externalBlocked" : "activity.why.external";
    }
    // Reached only by a value outside the listed sources; it keeps the function returning a valid
    // key.
    return "activity.why.globalAllowed";
}

std::vector<ChainRow> chainRows(const std::vector<std::string>& chain) {
    std::vector<ChainRow> rows;
    // A single entry has no ancestry to show, so it gives no rows at all.
    if (chain.size() < 2) return rows;
    std::size_t number = 0;
    // Walks the chain backwards, so the last entry becomes row 0. For four entries the insets are
    // 0, 0, 14 and 28: the first arrow row starts at the margin and each later one moves 14
    // further in.
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry, ++number) {
        ChainRow row;
        row.number = number;
        row.whole = AskPromptTexts::displaySafe(*entry);
        std::string_view text = *entry;
        while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
        // Trailing slashes are gone by now, so "/Applications/Foo.app/" gives "Foo.app". The loop
        // stops at one character, which leaves "/" intact; nothing follows its slash, so the whole
        // text is used as the name.
        const std::size_t slash = text.rfind('/');
        const std::string_view last = slash == std::string_view::npos || slash + 1 >= text.size() ? text : text.substr(slash + 1);
        row.name = AskPromptTexts::displaySafe(last);
        row.showsArrow = number >= 1;
        // The check also protects the subtraction: number is unsigned, and 0 - 1 would wrap to a
        // huge value.
        row.inset = number >= 1 ? static_cast<int>(number - 1) * 14 : 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

ActivityDetailModel::ActivityDetailModel(ActivityAggregator::Group group, ApplicationRegistry& registry,
                                         PolicyStore& policyStore, AppDiscovery* discovery,
                                         MonitoringExclusions* exclusions, AlertPresenter* alerts,
                                         Executor& mainExecutor, ActivityAssistant* assistant)
    : group_(std::move(group)),
      registry_(registry),
      policyStore_(policyStore),
      discovery_(discovery),
      exclusions_(exclusions),
      alerts_(alerts),
      mainExecutor_(mainExecutor),
      assistant_(assistant) {
    // The three subscriptions pass no data on; they only tell the page to read again. Their
    // callbacks hold a plain this, so they must not outlive the model.
    subscriptions_.push_back(registry_.observeRecords([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(policyStore_.observeCatalog([this](const auto&) { changed.emit(); }));
    if (exclusions_) subscriptions_.push_back(exclusions_->observeExclusions([this](const auto&) { changed.emit(); }));
}

// Callbacks and tasks both use this, so they are stopped while the members are still intact.
ActivityDetailModel::~ActivityDetailModel() {
    *alive_ = false;
    subscriptions_.clear();
    tasks_.cancelAll();
}

// Resolved anew on each call, because registering the application can change what the registry
// answers. The team identifier comes from the group's latest event.
AppIdentity ActivityDetailModel::app() const {
    return registry_.identityForBundle(group_.subjectIdentifier, group_.latest.subjectTeamIdentifier());
}

bool ActivityDetailModel::isRegistered() const {
    return registry_.recordAuthorizedForBundle(group_.subjectIdentifier, group_.latest.subjectTeamIdentifier()).has_value();
}

// Builds the rows in display order: application, program, result, direction, time, count. Program,
// direction and count appear only when they have something to say.
std::vector<ActivityFact> ActivityDetailModel::facts() const {
    std::vector<ActivityFact> facts;
    ActivityFact application;
    application.labelKey = "activity.detail.app";
    application.value = LocalizedText::verbatim(ActivityNaming::originName(group_.latest, &registry_));
    facts.push_back(std::move(application));
    if (auto program = ActivityNaming::programName(group_.latest)) {
        ActivityFact row;
        row.kind = ActivityFact::Kind::program;
        row.labelKey = "activity.detail.program";
        row.value = LocalizedText::verbatim(*program);
        for (const std::string& path : group_.executables) row.lines.push_back(AskPromptTexts::displaySafe(path));
        facts.push_back(std::move(row));
    }
    ActivityFact result;
    result.kind = ActivityFact::Kind::result;
    result.labelKey = "activity.detail.result";
    result.badge = inheritanceBadge(group_.source);
    result.chipKey = std::string(title(group_.outcome));
    result.chipStatus = status(group_.outcome);
    facts.push_back(std::move(result));
    // The direction is that of the latest event, and the row needs at least one network event in
    // the group as well.
    if (group_.latest.direction() && group_.counts.count(ActivityEvent::Kind::network)) {
        ActivityFact direction;
        direction.labelKey = "ask.direction";
        direction.value = LocalizedText(std::string(title(*group_.latest.direction())));
        facts.push_back(std::move(direction));
    }
    ActivityFact when;
    when.kind = ActivityFact::Kind::date;
    when.labelKey = "activity.detail.when";
    when.date = group_.lastAt;
    facts.push_back(std::move(when));
    if (!group_.isSingle()) {
        ActivityFact count;
        count.labelKey = "activity.detail.count";
        count.value = LocalizedText::verbatim(std::to_string(group_.count));
        facts.push_back(std::move(count));
    }
    return facts;
}

// Makes one section per kind in the group. Targets come from the whole group, but file operations
// come from the latest event alone.
std::vector<KindSection> ActivityDetailModel::kindSections() const {
    std::vector<KindSection> sections;
    for (ActivityEvent::Kind kind : group_.kinds()) {
        KindSection section;
        section.kind = kind;
        switch (kind) {
            case ActivityEvent::Kind::network:
                section.headerKey = "activity.detail.targets";
                section.footerKey = "activity.detail.targets.footer";
                break;
            case ActivityEvent::Kind::fileAccess: section.headerKey = "activity.detail.paths"; break;
            case ActivityEvent::Kind::processLaunch: section.headerKey = "activity.detail.programs"; break;
        }
        if (const auto found = group_.targetsByKind.find(kind); found != group_.targetsByKind.end()) {
            for (const std::string& target : found->second) {
                TargetRow row;
                row.text = AskPromptTexts::displaySafe(target);
                if (kind == ActivityEvent::Kind::network) {
                    row.host = HostMatcher::fromUserInput(target);
                    // The target "?" is never offered for explanation; explainTarget() applies the
                    // same test.
                    row.showsExplain = assistant_ && target != "?";
                }
                section.targets.push_back(std::move(row));
            }
        }
        if (kind == ActivityEvent::Kind::fileAccess && group_.latest.operations())
            for (FileOperation operation : group_.latest.operations()->operations())
                section.operationKeys.emplace_back(title(operation));
        sections.push_back(std::move(section));
    }
    return sections;
}

std::vector<ChainRow> ActivityDetailModel::chain() const { return chainRows(group_.latest.chain()); }

std::optional<TrustSectionContent> ActivityDetailModel::trustSection() const {
    if (!exclusions_ || !isRegistered()) return std::nullopt;
    const AppIdentity identity = app();
    if (!registry_.record(identity)) return std::nullopt;
    TrustSectionContent content;
    // Trust and lock are independent: an application already trusted keeps an enabled button to
    // end the trust even when locked. The lock only disables the button that would grant it.
    content.isTrusted = exclusions_->isTrusted(identity);
    content.isLocked = exclusions_->obstacle(identity).has_value();
    if (content.isTrusted) {
        content.buttonKey = "applications.untrust";
        content.footerKey = "activity.detail.trusted.footer";
    } else {
        content.buttonKey = "activity.detail.trust";
        content.isButtonEnabled = !content.isLocked;
        content.footerKey = content.isLocked ? "applications.trust.refused.message" : "activity.detail.trust.footer";
    }
    return content;
}

// ---- actions ----------------------------------------------------------------------------------------

void ActivityDetailModel::confirm(LocalizedText message) {
    // Copied, since the message is moved into the alert below, and set before the signal so that
    // listeners already read the new text.
    confirmation_ = message;
    changed.emit();
    if (!alerts_) return;
    // alive_ is the only strong owner, so lock() fails once the model is gone and an alert
    // dismissed later does not touch it.
    std::weak_ptr<bool> alive = alive_;
    alerts_->present(AlertRequest{std::move(message), LocalizedText(),
                                  {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}},
                     [this, alive](std::size_t) {
                         if (!alive.lock()) return;
                         confirmation_.reset();
                         changed.emit();
                     });
}

void ActivityDetailModel::remember(const HostMatcher& host, bool allow) {
    tasks_.spawn(mainExecutor_, rememberTask(host, allow));
}

// The host is taken by value: the coroutine may resume after the caller's reference has ended.
Task<void> ActivityDetailModel::rememberTask(HostMatcher host, bool allow) {
    // Registration comes before app() is read, so the rule is stored under the identity that
    // registration produced. Its result is ignored, and the rule is remembered either way.
    if (!isRegistered() && discovery_) (void)co_await discovery_->registerBundle(group_.subjectIdentifier);
    const NetworkRule rule(Uuid::random(), std::move(host), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
    const AppIdentity identity = app();
    // A copy, because the comparison needs the state from before the edit. If an old error has id
    // 7 and the store still holds 7 afterwards, the edit succeeded; id 8, or an error where there
    // was none, is a failure.
    const std::optional<UserFacingError> before = policyStore_.lastError();
    co_await policyStore_.rememberNetworkRule(rule, allow, identity);
    // The store reports a failed write only through its error: a new one means nothing was remembered.
    const std::optional<UserFacingError>& after = policyStore_.lastError();
    if (after && (!before || before->id != after->id)) {
        confirm(LocalizedText(after->messageKey));
        co_return;
    }
    confirm(LocalizedText(allow ? "activity.detail.rememberedAllow" : "activity.detail.rememberedBlock"));
}

void ActivityDetailModel::requestTrust() {
    if (!exclusions_ || !alerts_) return;
    const std::optional<TrustSectionContent> section = trustSection();
    // Asks for the state again instead of relying on the button, which may have been drawn before
    // a lock or a trust took effect.
    if (!section || section->isTrusted || !section->isButtonEnabled) return;
    std::optional<AppRecord> record = registry_.record(app());
    if (!record) return;
    const std::string name = AskPromptTexts::displaySafe(record->displayName ? *record->displayName : app().bundleIdentifier());
    std::weak_ptr<bool> alive = alive_;
    alerts_->present(
        AlertRequest{LocalizedText("applications.trust.confirm.title %@", {name}),
                     LocalizedText("applications.trust.confirm.message"),
                     {AlertRequest::Button{LocalizedText("applications.trust"), false, false},
                      AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionCancel)), true, false}}},
        [this, alive, record = std::move(*record)](std::size_t button) {
            // Button 0 is the trust button, by its place in the list above; cancel is 1 and does
            // nothing.
            if (!alive.lock() || button != 0) return;
            tasks_.spawn(mainExecutor_, trustTask(record));
        });
}

Task<void> ActivityDetailModel::trustTask(AppRecord record) {
    const std::optional<UserFacingError> before = policyStore_.lastError();
    // Taken before the record is moved into trust(), as the lock check afterwards still needs it.
    const AppIdentity identity = record.identity();
    const bool trusted = co_await exclusions_->trust(std::move(record));
    if (trusted) {
        confirm(LocalizedText("activity.detail.trusted.done"));
        co_return;
    }
    // A lock that came into force meanwhile refuses quietly; a failed save is told.
    if (exclusions_->obstacle(identity)) co_return;
    const std::optional<UserFacingError>& after = policyStore_.lastError();
    // Without a new error from the store there is no specific reason to show, so the generic text
    // is used.
    confirm(LocalizedText(after && (!before || before->id != after->id) ? after->messageKey : std::string("error.generic")));
}

void ActivityDetailModel::untrust() {
    if (!exclusions_) return;
    // The identity is fixed at the moment of the click, before the task runs. No alert follows;
    // the page hears of the change through the exclusions subscription.
    tasks_.spawn(mainExecutor_, untrustTask(app()));
}

Task<void> ActivityDetailModel::untrustTask(AppIdentity identity) { (void)co_await exclusions_->untrust(std::move(identity)); }

void ActivityDetailModel::addApplication() {
    if (discovery_) tasks_.spawn(mainExecutor_, addTask());
}

// Started only when discovery_ is set, so it is used unchecked here.
Task<void> ActivityDetailModel::addTask() {
    const std::optional<UserFacingError> before = registry_.lastError();
    const std::optional<AppRecord> record = co_await discovery_->registerBundle(group_.subjectIdentifier);
    if (record) {
        confirm(LocalizedText("activity.detail.addApp.added"));
        co_return;
    }
    const std::optional<UserFacingError>& after = registry_.lastError();
    // No record and no new registry error means nothing failed as such: the identifier simply did
    // not lead to an application.
    confirm(LocalizedText(after && (!before || before->id != after->id) ? after->messageKey
                                                                        : std::string("activity.detail.addApp.notAnApp")));
}

void ActivityDetailModel::explainEvent() {
    if (assistant_) assistant_->presentEventExplanation(group_);
}

DestinationQuestion ActivityDetailModel::destinationQuestion(const std::string& target) const {
    const auto record = registry_.recordMatchingBundle(group_.subjectIdentifier, group_.latest.subjectTeamIdentifier());
    // Falls back to the bundle identifier when there is no matching record or the record has no
    // display name.
    const std::string name = record && record->displayName ? *record->displayName : group_.subjectIdentifier;
    return DestinationQuestion{target, group_.latest.port(), name, group_.outcome, group_.count};
}

void ActivityDetailModel::explainTarget(const std::string& target) {
    if (assistant_ && target != "?") assistant_->presentDestinationExplanation(destinationQuestion(target));
}

}  // namespace harrowmet
